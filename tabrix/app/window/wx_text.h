// The program's texts (bytes, UTF-8 where they are text at all) as the
// toolkit's strings and back. Bytes that are not UTF-8 (a server's line)
// are shown one character per byte rather than not at all.
#pragma once

#include <wx/string.h>

#include <string>

namespace Tabrix::Window {

inline wxString FromBytes(const std::string& text) {
    const wxString utf8 = wxString::FromUTF8(text);
    return utf8.empty() && !text.empty() ? wxString::From8BitData(text.c_str()) : utf8;
}

inline std::string ToBytes(const wxString& text) {
    return std::string(text.utf8_str());
}

}  // namespace Tabrix::Window
