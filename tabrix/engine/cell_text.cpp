#include "engine/cell_text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace Tabrix::Engine {

namespace {

constexpr double kFirstDay = -657434.0;     // 0100-01-01
constexpr double kPastLastDay = 2958466.0;  // 10000-01-01
constexpr long long kSecondsPerDay = 86400;

}  // namespace

bool FormatNumber(double value, std::string* text) {
    if (!std::isfinite(value))
        return false;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    if (result.ec != std::errc())
        return false;
    text->assign(buffer, result.ptr);
    return true;
}

bool FormatDate(double days, std::string* text) {
    if (!std::isfinite(days) || days < kFirstDay || days >= kPastLastDay)
        return false;
    // The whole part counts days from the epoch; the fraction is the time of
    // that day, counted forwards even when the day is before the epoch.
    double whole = std::trunc(days);
    long long seconds = std::llround(std::fabs(days - whole) * kSecondsPerDay);
    long long day = static_cast<long long>(whole);
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++day;
    }
    using namespace std::chrono;
    const year_month_day date{sys_days{year{1899} / December / 30} + std::chrono::days{day}};
    const int y = static_cast<int>(date.year());
    if (y < 100 || y > 9999)
        return false;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d/%02u/%02u %02lld:%02lld:%02lld.000", y,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    text->assign(buffer);
    return true;
}

const char* LogicalText(bool value) {
    return value ? "TRUE" : "FALSE";
}

void CutAtCharacter(std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return;
    size_t cut = maxBytes;
    // Back off over continuation bytes to the start of the cut sequence; a
    // run longer than a sequence can be is no UTF-8 and is cut where it is.
    for (size_t back = 0; cut > 0 && back < 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
         ++back)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut = maxBytes;
    text.resize(cut);
}

bool MaskCellText(std::string& text) {
    bool separators = false;
    for (char& c : text) {
        switch (c) {
            case '=':
                c = '\x0E';
                break;
            case ';':
                c = '\x0F';
                break;
            case '\x1B':
            case '\x19':
                c = kSeparatorSubstitute;
                separators = true;
                break;
            default:
                break;
        }
    }
    return separators;
}

}  // namespace Tabrix::Engine
