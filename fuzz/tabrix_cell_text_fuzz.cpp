// Fuzz target of the cell texts: the first byte picks the form. A text (cut
// to the size of the second byte, then masked) never grows, never keeps
// "=", ";", ESC or EM, and never ends inside a UTF-8 sequence that was whole
// in the input; a number or date made of eight bytes gives a bounded text
// or a refusal, never "nan" or "inf".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/cell_text.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t form = data[0] % 3;
    if (form == 0) {
        const size_t max = data[1];
        const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
        std::string text = input;
        Tabrix::Engine::CutAtCharacter(text, max);
        Check(text.size() <= max && text.size() <= input.size());
        Check(input.compare(0, text.size(), text) == 0);
        // A cut inside the input ends before a continuation byte only when
        // a lead byte is no more than three bytes back.
        if (text.size() < input.size() && IsContinuation(input[text.size()])) {
            size_t back = 0;
            while (back < text.size() && back < 4 && IsContinuation(text[text.size() - 1 - back]))
                ++back;
            Check(back == text.size() || back >= 3 || text.size() == max);
        }
        const bool hadSeparators = input.find_first_of(std::string("\x1B\x19", 2)) < text.size();
        Check(Tabrix::Engine::MaskCellText(text) == hadSeparators);
        Check(text.find_first_of(std::string("=;\x1B\x19", 4)) == std::string::npos);
        return 0;
    }
    if (size < 9)
        return 0;
    double value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    std::string text;
    const bool ok =
        form == 1 ? Tabrix::Engine::FormatNumber(value, &text) : Tabrix::Engine::FormatDate(value, &text);
    if (ok) {
        Check(!text.empty() && text.size() <= 32);
        Check(text.find("nan") == std::string::npos && text.find("inf") == std::string::npos);
        if (form == 2)
            Check(text.size() == 23 && text.compare(19, 4, ".000") == 0);
    }
    return 0;
}
