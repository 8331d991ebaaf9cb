/*
 * Edits blanks out of the caller's own writable buffer without allocating, and converts decimal
 * text to a bounded 32-bit number.
 */
#include "app/text_utils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace Tabrix {

char* TrimRightSpaces(char* text) {
    if (text == nullptr)
        return text;
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ')
        --length;
    text[length] = '\0';
    return text;
}

char* TrimLeftSpaces(char* text) {
    if (text == nullptr)
        return text;
    size_t blanks = 0;
    while (text[blanks] == ' ')
        ++blanks;
    // For "  ab" blanks is 2 and three bytes move, the terminator included; source and target
    // overlap, which memmove allows and memcpy does not.
    if (blanks > 0)
        std::memmove(text, text + blanks, std::strlen(text + blanks) + 1);
    return text;
}

char* TrimSpaces(char* text) {
    // Cutting the right end first leaves fewer bytes to shift left.
    return TrimLeftSpaces(TrimRightSpaces(text));
}

int32_t DecimalToInt32(const char* text) {
    if (text == nullptr)
        return 0;
    // strtol saturates at the bounds of long instead of overflowing; the
    // clamp carries that on to the 32-bit range.
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace Tabrix
