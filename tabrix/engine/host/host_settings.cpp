/*
 * Reads the pipe name from the configuration file and lets it through only when its length and
 * characters pass the check; a refusal leaves the reason in *why and *name untouched.
 */
#include "engine/host/host_settings.h"

#include "app/platform/ini_file.h"

namespace Tabrix::Host {

bool ValidPipeName(const std::string& text, std::string* why) {
    if (text.empty() || text.size() > kPipeNameMax) {
        *why = "a pipe name has 1 to 64 characters";
        return false;
    }
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
        if (!allowed) {
            // ',' and ';' would add parameters to the connection's description.
            *why = "a pipe name has only letters, digits, '_', '-' and '.'";
            return false;
        }
    }
    return true;
}

bool ReadCalcPipeName(const std::string& configPath, std::string* name, std::string* why) {
    // Room for 65 characters and the terminator: a value one over the limit still arrives as too
    // long, where a 65-byte buffer could cut it to an acceptable 64.
    char value[kPipeNameMax + 2] = {};
    Platform::ReadProfileString(configPath.c_str(), kSpreadsheetSection, kCalcPipeKey, "", value,
                                sizeof value);
    const std::string text = value;
    if (text.empty()) {
        *why = std::string(kCalcPipeKey) + " is not set in section " + kSpreadsheetSection;
        return false;
    }
    if (!ValidPipeName(text, why))
        return false;
    *name = text;
    return true;
}

}  // namespace Tabrix::Host
