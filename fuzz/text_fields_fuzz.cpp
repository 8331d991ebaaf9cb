// Fuzz target of the text-field utilities. Every function gets exactly the
// room its contract asks for, in a heap block of that size, and the answers
// of the functions that look at the same field must agree.
//
// Input: the assignment character, the separator, the opening and the
// closing mark, the output size for TUExtractFieldValueEx, then the record,
// the field name and the replacement text, separated by NUL bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kordo/text_fields.h"

namespace {

// Count of the leading bytes data[0] to data[4]; an input shorter than this is dropped before any
// of them is read.
constexpr size_t kOptionBytes = 5;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A heap copy of the text with its NUL, in a block of just that size.
std::unique_ptr<char[]> Copy(std::string_view text) {
    // make_unique zeroes the array, so the byte after the text is already its NUL. With no spare
    // byte behind it, a read or write one past the end leaves the block, where a heap checker can
    // see it.
    auto copy = std::make_unique<char[]>(text.size() + 1);
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty()) {
        std::memcpy(copy.get(), text.data(), text.size());
    }
    return copy;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The next NUL-separated part of the rest of the input.
std::string_view NextPart(std::string_view* rest) {
    // Without a NUL, end is npos: the part takes all that remains and the rest becomes empty, so
    // later parts are empty too. No part can contain a NUL, so strlen of its copy equals its size.
    const size_t end = rest->find('\0');
    const std::string_view part = rest->substr(0, end);
    *rest = end == std::string_view::npos ? std::string_view() : rest->substr(end + 1);
    return part;
}

void Trims(std::string_view text) {
    const auto left = Copy(text);
    Check(Kordo::TUTrimLeft(left.get()) == left.get());
    // Holds for an all-blank text as well, since left[0] is then the NUL, which is not a blank.
    Check(!IsBlank(left[0]));
    const auto right = Copy(text);
    Check(Kordo::TUTrimRight(right.get()) == right.get());
    const size_t rightLen = std::strlen(right.get());
    Check(rightLen == 0 || !IsBlank(right[rightLen - 1]));
    const auto both = Copy(text);
    Kordo::TUTrim(both.get());
    const size_t bothLen = std::strlen(both.get());
    // Trimming both ends may not leave more than trimming the right alone: " a " gives 2
    // characters on the right copy and 1 here.
    Check(bothLen <= rightLen && (bothLen == 0 || (!IsBlank(both[0]) && !IsBlank(both[bothLen - 1]))));
}

void DelimMarks(std::string_view text, char open, char close) {
    const auto copy = Copy(text);
    char* result = Kordo::TURemoveDelimMarks(copy.get(), open, close);
    // Null is an accepted answer; any other must be the same buffer, now strictly shorter.
    Check(result == nullptr || (result == copy.get() && std::strlen(result) < text.size()));
}

void Fields(std::string_view record, std::string_view name, std::string_view replacement, char assign,
            char separator, unsigned outSize) {
    const auto rec = Copy(record);
    const auto nam = Copy(name);
    const char* value = nullptr;
    const long found = Kordo::TUSearchFieldValue(rec.get(), nam.get(), &value, assign, separator);
    if (found >= 0) {
        // The value is a stretch inside rec, given by pointer and length, and an empty one must
        // not be reported as found.
        Check(value >= rec.get() && value + found <= rec.get() + record.size() && found > 0);
    }

    const auto extracted = std::make_unique<char[]>(record.size() + 1);
    const bool extractedOK =
        Kordo::TUExtractFieldValue(rec.get(), nam.get(), extracted.get(), assign, separator);
    Check(extractedOK == (found >= 0));
    if (extractedOK) {
        Check(std::string_view(extracted.get()) == std::string_view(value, static_cast<size_t>(found)));
    }

    // A size of 0 still gets a one-byte block, so the pointer is valid while the function is told
    // it has no room.
    const auto bounded = std::make_unique<char[]>(outSize > 0 ? outSize : 1);
    const int fits =
        Kordo::TUExtractFieldValueEx(rec.get(), nam.get(), bounded.get(), outSize, assign, separator);
    if (outSize == 0 || found < 0) {
        Check(fits == -1);
    } else {
        // The NUL needs room too: a value of 5 characters fits outSize 6 (answer 1), while outSize
        // 5 gives 0 and keeps the first 4.
        Check(fits == (static_cast<unsigned long>(found) < outSize ? 1 : 0));
        Check(std::strlen(bounded.get()) == std::min<size_t>(static_cast<size_t>(found), outSize - 1));
    }

    const auto newValue = Copy(replacement);
    // Record of 8, value of 2, replacement of 3: 8 - 2 + 3 + 1 = 10 bytes. When the field is
    // missing, the block has room for a NUL only.
    const size_t replacedSize =
        found >= 0 ? record.size() - static_cast<size_t>(found) + replacement.size() + 1 : 1;
    const auto replaced = std::make_unique<char[]>(replacedSize);
    const bool replacedOK =
        Kordo::TUReplaceFieldValue(replaced.get(), rec.get(), nam.get(), newValue.get(), assign, separator);
    Check(replacedOK == (found >= 0));
    if (replacedOK) {
        Check(std::strlen(replaced.get()) == replacedSize - 1);
    }
}

void Replace(std::string_view source, std::string_view find, std::string_view replacement) {
    size_t hits = 0;
    // An empty search text would match at the same position forever, as the loop advances by its
    // length. Hits do not overlap: "aa" counts once in "aaa".
    if (!find.empty()) {
        for (size_t at = source.find(find); at != std::string_view::npos;
             at = source.find(find, at + find.size())) {
            ++hits;
        }
    }
    // Adding before subtracting keeps the unsigned sum from dipping below zero, as the hits
    // together are never longer than the source.
    const size_t resultSize = source.size() + hits * replacement.size() - hits * find.size() + 1;
    const auto out = std::make_unique<char[]>(resultSize);
    const auto src = Copy(source);
    const auto fnd = Copy(find);
    const auto rep = Copy(replacement);
    Check(Kordo::TUReplace(out.get(), src.get(), fnd.get(), rep.get()) == out.get());
    Check(std::strlen(out.get()) == resultSize - 1);
}

void Scan(std::string_view record, char assign, char separator) {
    const auto counted = Copy(record);
    const int count = Kordo::TUScanFields(counted.get(), nullptr, assign, separator);
    // Counting with a null cursor must leave the record unchanged.
    Check(std::string_view(counted.get()) == record);

    const auto walked = Copy(record);
    char* const begin = walked.get();
    char* const end = begin + record.size();
    Kordo::tagTUScanFieldsData cursor{};
    int steps = 0;
    while (Kordo::TUScanFields(walked.get(), &cursor, assign, separator) == 1) {
        // Stops a walk that never ends at its first step beyond the count; the check after the
        // loop catches one that ends early.
        Check(++steps <= count);
        Check(cursor.name >= begin && cursor.name <= end);
        Check(cursor.value == nullptr || (cursor.value > begin && cursor.value <= end));
        Check(cursor.next == nullptr || (cursor.next > begin && cursor.next <= end));
    }
    Check(steps == count);
}

void Escapes(std::string_view text) {
    const auto source = Copy(text);
    const auto out = std::make_unique<char[]>(text.size() + 1);
    const long written = Kordo::TUCopyTranslatingEsc(out.get(), source.get());
    // The range is tested first, so out[written] is read only inside the block.
    Check(written >= 0 && static_cast<size_t>(written) <= text.size() && out[written] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kOptionBytes) {
        return 0;
    }
    const char assign = static_cast<char>(data[0]);
    const char separator = static_cast<char>(data[1]);
    const char open = static_cast<char>(data[2]);
    const char close = static_cast<char>(data[3]);
    const unsigned outSize = data[4];
    std::string_view rest(reinterpret_cast<const char*>(data + kOptionBytes), size - kOptionBytes);
    const std::string_view record = NextPart(&rest);
    const std::string_view name = NextPart(&rest);
    const std::string_view replacement = NextPart(&rest);

    // The helpers work on their own copies, so none sees another's changes.
    Trims(record);
    DelimMarks(record, open, close);
    Fields(record, name, replacement, assign, separator, outSize);
    Replace(record, name, replacement);
    Scan(record, assign, separator);
    Escapes(record);
    return 0;
}
