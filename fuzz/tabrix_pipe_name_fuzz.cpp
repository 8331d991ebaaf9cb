// Fuzz target of the Calc pipe-name setting of "Tabrix.cfg": an accepted
// name is 1 to 64 bytes of letters, digits, "_", "-" and ".", so it can add
// no parameter to the connection's description; a refusal gives a reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/host/host_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const bool ok = Tabrix::Host::ValidPipeName(text, &why);
    if (ok) {
        if (text.empty() || text.size() > Tabrix::Host::kPipeNameMax ||
            text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") !=
                std::string::npos)
            std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
