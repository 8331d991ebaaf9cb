// A1-style cell addresses ("B7", "AB5"): one to three capital letters for
// the column (bijective base 26, A = 1, up to XFD = 16384 and beyond to ZZZ)
// and a row number from 1.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace Tabrix::Host {

// The address of (row, column): empty for a row below 1 or a column outside
// 1..18278.
std::string FormatA1(int32_t row, int32_t column);
// The row and column of an address (letters in either case): false for any
// other text, or a row above 2^31 - 1.
bool ParseA1(const std::string& address, int32_t* row, int32_t* column);
// Upper-cases the ASCII letters of a text; every other byte stays.
std::string AsciiUpper(std::string text);
// Whether two texts are equal without regard to ASCII letter case.
bool EqualNoCase(const std::string& a, const std::string& b);

}  // namespace Tabrix::Host
