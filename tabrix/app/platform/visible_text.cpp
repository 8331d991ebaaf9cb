/*
 * Copies text with each byte below 0x20 written as a backslash, "x" and two hex digits, so line
 * breaks and escape sequences print as plain characters.
 */
#include "app/platform/visible_text.h"

namespace Tabrix::Platform {

void AppendVisible(std::string& out, const char* text) {
    if (text == nullptr)
        return;
    static const char kHex[] = "0123456789abcdef";
    const char* run = text;  // start of the bytes still to copy as they are
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20)
            continue;
        // Flushes the plain run before the escape: for a, newline, b it appends "a", then \x0a,
        // and "b" after the loop.
        out.append(run, static_cast<size_t>(p - run));
        const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
        run = p + 1;
    }
    out.append(run);
}

std::string VisibleText(const char* text) {
    std::string out;
    AppendVisible(out, text);
    return out;
}

}  // namespace Tabrix::Platform
