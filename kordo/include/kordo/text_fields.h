// Text-field utilities: small records of named fields, "name<assign>value"
// pairs joined by a separator, both characters chosen by the caller
// ("a=1;b=2" with '=' and ';'). Every function works on NUL-terminated
// 8-bit texts, in place or into a caller's buffer, and allocates nothing.
//
// Blank, wherever these functions speak of blanks: space, tab, LF and CR.
//
// A field, for the search functions: its name at the start of the record or
// right after a separator or a blank, optional blanks, the assignment
// character, optional blanks, then the value up to the next separator or the
// end of the record. Blanks inside or after the value belong to it. So in
// "a=1;ab=2" a search for "ab" finds "2" and a search for "b" finds nothing.
//
// A null argument gives the function's failure result (null, false, -1 or
// 0 fields), never a crash. Where a function writes into `out` without a
// size, the caller guarantees the room stated; use TUExtractFieldValueEx for
// records that come from outside.
#pragma once

#include "kordo/export.h"

namespace Kordo {

// The cursor of TUScanFields. Set name to null before the first call.
struct tagTUScanFieldsData {
    char* name;   // the current field's name; null before the first call
    char* value;  // the current field's value; null when it has no assignment character
    char* next;   // where the next call continues; null after the last field
};

// Remove leading, trailing, or both kinds of blanks in place; return s.
KORDO_API char* TUTrimLeft(char* s);
KORDO_API char* TUTrimRight(char* s);
KORDO_API char* TUTrim(char* s);

// When s, after leading blanks, starts with `open` and its last `close`
// (strictly after that opening mark) is followed only by blanks, moves the
// text between the two marks to the start of s and returns s; otherwise
// returns null and leaves s unchanged. open and close may be the same
// character, as for quotation marks.
KORDO_API char* TURemoveDelimMarks(char* s, char open, char close);

// Finds the first field called `name` with a non-empty value: *value points
// at the value's first character inside record, and the result is its
// length. -1 when an argument is null, name or record is empty, or no such
// field has a value.
KORDO_API long TUSearchFieldValue(const char* record, const char* name, const char** value, char assign,
                                  char separator);

// Copies the value of field `name` into out, terminated. False, with out
// empty, when the field is not found; false when out is null. out must have
// room for the value and its NUL.
KORDO_API bool TUExtractFieldValue(const char* record, const char* name, char* out, char assign,
                                   char separator);

// As TUExtractFieldValue into a buffer of outSize bytes: 1 when the value
// fits, 0 when it was cut to outSize - 1 characters, -1 when out is null,
// outSize is 0 or the field is not found (out then empty).
KORDO_API int TUExtractFieldValueEx(const char* record, const char* name, char* out, unsigned outSize,
                                    char assign, char separator);

// Writes into out the record with the value of field `name` replaced by
// newValue. False when an argument is null, name or record is empty, or the
// field is not found. out must not overlap record and must have room for
// the result.
KORDO_API bool TUReplaceFieldValue(char* out, const char* record, const char* name, const char* newValue,
                                   char assign, char separator);

// Copies source into out with every occurrence of find, left to right and
// not overlapping, replaced by replacement (a null replacement counts as
// empty). An empty or null find copies source unchanged. Returns out, or
// null when out or source is null. out must not overlap source and must
// have room for the result.
KORDO_API char* TUReplace(char* out, const char* source, const char* find, const char* replacement);

// Walks the fields of record, which it changes: each call with a cursor
// writes a NUL over the separator that ends the next field that is neither
// empty nor all blank, and over the field's first assignment character
// (when assign is not NUL), sets name and value, and returns 1; 0 when no
// field is left. With a null cursor it changes nothing and returns the
// number of such fields. Names and values keep their blanks.
KORDO_API int TUScanFields(char* record, tagTUScanFieldsData* cursor, char assign, char separator);

// Copies source into out translating the escapes introduced by the byte
// 0xA7: 0xA7 0xA7 gives one 0xA7; 0xA7 'X' (or 'x') followed by two
// upper-case hexadecimal digits (0-9, A-F) gives the byte of that value;
// 0xA7 followed by any other character gives that character (so an 'X'
// without two such digits is copied as 'X'); a 0xA7 at the end gives
// nothing. Returns the number of bytes written before the terminating NUL
// (an escaped 0x00 counts), or -1 when an argument is null. out must have
// room for source.
KORDO_API long TUCopyTranslatingEsc(char* out, char* source);

}  // namespace Kordo
