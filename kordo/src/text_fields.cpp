// Text-field utilities over plain C strings. Bytes are compared as unsigned
// char: char is signed here, and the escape byte 0xA7 is negative as a char.
#include "kordo/text_fields.h"

#include <cstring>

namespace Kordo {
namespace {

// Reads and rewrites fields made of a name, an assign mark, a value and a separator, and trims,
// unwraps and unescapes plain strings. The search, extract and replace calls share FindField, so
// they agree on what a field is and pass over empty values. TUScanFields instead cuts the record
// up in place, keeping its position in the caller's cursor. Nothing here allocates: results point
// into the input or go to buffers the caller sizes.
constexpr unsigned char kEscape = 0xA7;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* SkipBlanks(const char* p) {
    while (IsBlank(*p))
        ++p;
    return p;
}

// The value of the first field called `name` that has a non-empty value:
// its start and length; false when there is none.
bool FindField(const char* record, const char* name, char assign, char separator, const char** value,
               size_t* length) {
    // A NUL assign would match the record's terminator, and the value would then be read from
    // beyond it.
    if (!record || !name || !*record || !*name || assign == '\0')
        return false;
    const size_t nameLen = strlen(name);
    const char* pos = record;
    for (;;) {
        pos = SkipBlanks(pos);
        const char* occ = strstr(pos, name);
        if (!occ)
            return false;
        // A name inside a longer one must not match. For "A" in "XA=1;A=2", the hit at offset 1
        // follows 'X' and is skipped; the one at 5 follows ';' and gives "2".
        if (occ != record && occ[-1] != separator && !IsBlank(occ[-1])) {
            pos = occ + nameLen;
            continue;
        }
        const char* p = SkipBlanks(occ + nameLen);
        if (*p != assign) {
            pos = p;
            continue;
        }
        const char* start = SkipBlanks(p + 1);
        const char* end = separator != '\0' ? strchr(start, separator) : nullptr;
        if (!end)
            end = start + strlen(start);
        // An empty value does not end the search: in "A=;A=2" the second A supplies the value.
        if (end == start) {
            pos = end;
            continue;
        }
        *value = start;
        *length = static_cast<size_t>(end - start);
        return true;
    }
}

bool IsAllBlank(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p)
        if (!IsBlank(*p))
            return false;
    return true;
}

// The end of the segment that starts at p: its separator, or its NUL.
char* SegmentEnd(char* p, char separator) {
    char* end = separator != '\0' ? strchr(p, separator) : nullptr;
    return end ? end : p + strlen(p);
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

char* TUTrimLeft(char* s) {
    if (!s)
        return nullptr;
    const char* first = SkipBlanks(s);
    // The ranges overlap, hence memmove; the extra byte carries the NUL. The text moves so that s
    // stays the start of the caller's buffer.
    if (first != s)
        memmove(s, first, strlen(first) + 1);
    return s;
}

char* TUTrimRight(char* s) {
    if (!s)
        return nullptr;
    size_t len = strlen(s);
    while (len > 0 && IsBlank(s[len - 1]))
        --len;
    s[len] = '\0';
    return s;
}

char* TUTrim(char* s) {
    return TUTrimLeft(TUTrimRight(s));
}

char* TURemoveDelimMarks(char* s, char open, char close) {
    if (!s || open == '\0' || close == '\0')
        return nullptr;
    char* first = const_cast<char*>(SkipBlanks(s));
    if (*first != open)
        return nullptr;
    // The closing mark is searched only after the opening one: a text with a
    // single mark that serves as both has no text between them.
    char* last = strrchr(first + 1, close);
    // Only blanks may follow the closing mark. In " (a)b) " the last ')' is taken, which gives
    // "a)b"; on a mismatch s is left unchanged.
    if (!last || *SkipBlanks(last + 1) != '\0')
        return nullptr;
    const size_t len = static_cast<size_t>(last - (first + 1));
    memmove(s, first + 1, len);
    s[len] = '\0';
    return s;
}

// The value stays inside the record without a NUL of its own, so callers need the returned length.
// It is never 0, and on -1 *value is not written.
long TUSearchFieldValue(const char* record, const char* name, const char** value, char assign,
                        char separator) {
    const char* start = nullptr;
    size_t len = 0;
    if (!value || !FindField(record, name, assign, separator, &start, &len))
        return -1;
    *value = start;
    return static_cast<long>(len);
}

// The size of out is not passed: it must hold the value plus a NUL and must not overlap the
// record.
bool TUExtractFieldValue(const char* record, const char* name, char* out, char assign, char separator) {
    if (!out)
        return false;
    const char* start = nullptr;
    size_t len = 0;
    if (!FindField(record, name, assign, separator, &start, &len)) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, start, len);
    out[len] = '\0';
    return true;
}

int TUExtractFieldValueEx(const char* record, const char* name, char* out, unsigned outSize, char assign,
                          char separator) {
    if (!out || outSize == 0)
        return -1;
    const char* start = nullptr;
    size_t len = 0;
    if (!FindField(record, name, assign, separator, &start, &len)) {
        out[0] = '\0';
        return -1;
    }
    // The NUL needs a byte too: with outSize 4, "abc" fits and returns 1, while "abcd" is cut to
    // "abc" and returns 0.
    const bool fits = len < outSize;
    if (!fits)
        len = outSize - 1;
    memcpy(out, start, len);
    out[len] = '\0';
    return fits ? 1 : 0;
}

bool TUReplaceFieldValue(char* out, const char* record, const char* name, const char* newValue, char assign,
                         char separator) {
    if (!out || !newValue)
        return false;
    const char* start = nullptr;
    size_t len = 0;
    if (!FindField(record, name, assign, separator, &start, &len))
        return false;
    // Replacing B by "x" in "A=1;B=22;C=3" gives before = 6 and len = 2, so the output is
    // "A=1;B=x;C=3".
    const size_t before = static_cast<size_t>(start - record);
    const size_t newLen = strlen(newValue);
    const char* after = start + len;
    memcpy(out, record, before);
    memcpy(out + before, newValue, newLen);
    memcpy(out + before + newLen, after, strlen(after) + 1);
    return true;
}

char* TUReplace(char* out, const char* source, const char* find, const char* replacement) {
    if (!out || !source)
        return nullptr;
    if (!find || !*find) {
        memmove(out, source, strlen(source) + 1);
        return out;
    }
    if (!replacement)
        replacement = "";
    const size_t findLen = strlen(find);
    const size_t replLen = strlen(replacement);
    char* w = out;
    const char* r = source;
    // The search goes on in source behind each hit, so inserted text is not searched again and
    // hits do not overlap: "aa" to "b" turns "aaa" into "ba".
    for (const char* hit; (hit = strstr(r, find)) != nullptr; r = hit + findLen) {
        memcpy(w, r, static_cast<size_t>(hit - r));
        w += hit - r;
        memcpy(w, replacement, replLen);
        w += replLen;
    }
    memcpy(w, r, strlen(r) + 1);
    return out;
}

int TUScanFields(char* record, tagTUScanFieldsData* cursor, char assign, char separator) {
    if (!record)
        return 0;
    if (!cursor) {
        int count = 0;
        for (char* p = record;;) {
            char* end = SegmentEnd(p, separator);
            if (!IsAllBlank(p, end))
                ++count;
            if (*end == '\0')
                return count;
            p = end + 1;
        }
    }
    // A null name marks a fresh cursor, so the caller must clear it before the first call.
    char* p = cursor->name ? cursor->next : record;
    cursor->value = nullptr;
    while (p) {
        char* end = SegmentEnd(p, separator);
        // Must be worked out before the separator is overwritten with NUL, which would make each
        // segment look like the last.
        char* next = *end != '\0' ? end + 1 : nullptr;
        if (IsAllBlank(p, end)) {
            p = next;
            continue;
        }
        *end = '\0';
        cursor->name = p;
        cursor->next = next;
        if (assign != '\0') {
            char* a = strchr(p, assign);
            if (a) {
                *a = '\0';
                cursor->value = a + 1;
            }
        }
        return 1;
    }
    // Once a field has been found, name stays set, and this null makes further calls return 0 too.
    cursor->next = nullptr;
    return 0;
}

// Every step writes one byte and reads at least one, so the output never overtakes the input and
// out may equal source. The returned length counts a byte decoded as 0, where strlen would stop.
long TUCopyTranslatingEsc(char* out, char* source) {
    if (!out || !source)
        return -1;
    const unsigned char* r = reinterpret_cast<const unsigned char*>(source);
    unsigned char* w = reinterpret_cast<unsigned char*>(out);
    while (*r) {
        if (*r != kEscape) {
            *w++ = *r++;
            continue;
        }
        ++r;
        if (*r == '\0')
            break;
        // The bytes 0xA7 'X' '4' '1' become 4 * 16 + 1 = 65, 'A'. HexDigit gives -1 for NUL, so
        // r[2] is not read when the text ends at r[1].
        if ((*r == 'X' || *r == 'x') && HexDigit(r[1]) >= 0 && HexDigit(r[2]) >= 0) {
            *w++ = static_cast<unsigned char>(HexDigit(r[1]) * 16 + HexDigit(r[2]));
            r += 3;
            continue;
        }
        // Also 0xA7 0xA7, and an 'X' without two hexadecimal digits.
        *w++ = *r++;
    }
    *w = '\0';
    return static_cast<long>(w - reinterpret_cast<unsigned char*>(out));
}

}  // namespace Kordo
