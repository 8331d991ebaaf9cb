// The spreadsheet host's setting in "Tabrix.cfg":
//
//   [SPREADSHEET_SETTINGS]
//   CALC_PIPE_NAME=<name>
//
// names the local pipe on which a LibreOffice Calc accepts UNO connections
// (started with --accept="pipe,name=<name>;urp;"). A name is 1 to 64
// characters of letters, digits, "_", "-" and "."; any other value is
// refused with a reason, and no host is made of it.
//
// Threads: pure functions, and a read of the file.
#pragma once

#include <string>

namespace Tabrix::Host {

inline constexpr const char* kSpreadsheetSection = "SPREADSHEET_SETTINGS";
inline constexpr const char* kCalcPipeKey = "CALC_PIPE_NAME";
inline constexpr size_t kPipeNameMax = 64;

// True when the text is a pipe name as above; otherwise *why says why.
bool ValidPipeName(const std::string& text, std::string* why);
// The pipe name set in the file: false (with *why) when the key is missing
// or its value refused.
bool ReadCalcPipeName(const std::string& configPath, std::string* name, std::string* why);

}  // namespace Tabrix::Host
