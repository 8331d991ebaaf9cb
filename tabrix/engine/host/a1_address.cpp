/*
 * Converts between cell positions and their letter-and-digit addresses, and compares names by
 * ASCII case folding alone, so locale plays no part.
 */
#include "engine/host/a1_address.h"

namespace Tabrix::Host {

namespace {
constexpr int32_t kMaxColumn = 18278;  // ZZZ
}

std::string FormatA1(int32_t row, int32_t column) {
    if (row < 1 || column < 1 || column > kMaxColumn)
        return {};
    std::string letters;
    // The n - 1 shifts the digits to 0..25, since no letter stands for zero: 28 gives 'B', then 27
    // / 26 = 1 gives 'A', so "AB".
    for (int32_t n = column; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters + std::to_string(row);
}

bool ParseA1(const std::string& address, int32_t* row, int32_t* column) {
    size_t at = 0;
    int32_t col = 0;
    // A fourth letter is still consumed, so that at > 3 below can refuse it.
    while (at < address.size() && at < 4) {
        char c = address[at];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            break;
        col = col * 26 + (c - 'A' + 1);
        ++at;
    }
    if (at == 0 || at > 3 || at == address.size())
        return false;
    int64_t r = 0;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        if (c < '0' || c > '9' || (r == 0 && c == '0'))
            return false;
        r = r * 10 + (c - '0');
        // Testing after each digit keeps the 64-bit r from overflowing.
        if (r > INT32_MAX)
            return false;
    }
    *row = static_cast<int32_t>(r);
    *column = col;
    return true;
}

std::string AsciiUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && AsciiUpper(a) == AsciiUpper(b);
}

}  // namespace Tabrix::Host
