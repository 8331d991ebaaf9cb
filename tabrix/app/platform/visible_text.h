// Texts from peers, files and sheets end up in line-oriented sinks (the log
// file, the event log, the on-screen log). Every byte below 0x20 (CR, LF,
// the field separators ESC and EM included) is written there as a visible
// escape "\xNN" in lower-case hexadecimal, so a text can neither start a
// new line nor send control sequences; every other byte stays as it is.
#pragma once

#include <cstddef>
#include <string>

namespace Tabrix::Platform {

// Appends the visible form of text (null: nothing) to out.
void AppendVisible(std::string& out, const char* text);
// The visible form of text.
std::string VisibleText(const char* text);

}  // namespace Tabrix::Platform
