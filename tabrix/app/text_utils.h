// Small text helpers: trimming of blanks (the character 0x20 only; tabs
// stay) in place, and the decimal conversion of numbers read from records
// and files.
#pragma once

#include <cstdint>

namespace Tabrix {

// Each returns its argument; null is left alone.
char* TrimRightSpaces(char* text);
char* TrimLeftSpaces(char* text);
char* TrimSpaces(char* text);  // right, then left

// The leading decimal number of text (blanks before it and a sign allowed),
// clamped to the 32-bit range; 0 for null or a text that is not a number.
int32_t DecimalToInt32(const char* text);

}  // namespace Tabrix
