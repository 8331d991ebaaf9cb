// The texts the engine makes of cell values: numbers as "%.15g" in the C
// locale whatever the process's locale, dates as "YYYY/MM/DD HH:MM:SS.000"
// rounded to the whole second, logicals as "TRUE" and "FALSE", and the
// masking and cutting of texts that come from a sheet.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace Tabrix::Engine {

// The text of a cell that cannot be read.
inline constexpr const char* kDataSourceError = "Data Source Error";
// What ESC and EM in a cell text become (they delimit the fields of a record).
inline constexpr char kSeparatorSubstitute = '?';

// False for NaN and the infinities.
bool FormatNumber(double value, std::string* text);
// A date in days since 1899-12-30 (the fraction is the time of day, also
// for days before that date); false outside the years 100 to 9999 and for
// NaN and the infinities.
bool FormatDate(double days, std::string* text);
const char* LogicalText(bool value);

// Cuts the text to at most maxBytes bytes, never inside a UTF-8 sequence.
void CutAtCharacter(std::string& text, size_t maxBytes);
// "=" becomes 0x0E and ";" 0x0F, as the records require; ESC and EM become
// kSeparatorSubstitute. True when the text held ESC or EM.
bool MaskCellText(std::string& text);

}  // namespace Tabrix::Engine
