// INI files as the program's configuration file needs them: the reader and
// writer of "private profile" files, with the behaviour that file relies on.
//
// File form: "[section]" lines open sections; "key=value" lines inside a
// section set keys; lines whose first non-blank character is ";" are
// comments; lines ending in CR LF read as lines ending in LF; other lines,
// and keys before the first section, are passed over. Section and key names
// are compared without regard to ASCII letter case; blanks (spaces and tabs)
// around names and values are stripped, and a value enclosed in matching
// quotes (" or ') loses them. When a key is set more than once, the first
// one counts. A NUL byte in the file ends a value.
//
// Threads: any thread; a reader never sees a half-written file, since the
// writer replaces the file whole.
#pragma once

#include <cstddef>

namespace Tabrix::Platform {

// Copies the value of the key (defaultValue when the file, the section or
// the key is missing; null reads as "") into dest, cut to size - 1
// characters and terminated; returns the characters copied. A size of 0
// copies nothing and returns 0.
size_t ReadProfileString(const char* path, const char* section, const char* key, const char* defaultValue,
                         char* dest, size_t size);

// Sets the key in the section to the value: replaces the key's first line,
// adds the key at the end of the section's lines, or adds the section (and
// the file) when missing; every other line stays as it was. The file is
// replaced atomically and keeps its mode (a new file gets mode 0600, since
// the program stores login data in it). False when a name or the value
// holds a line break (it would add lines of its own), the key holds "=",
// the section "]", the key starts with ";" or "[" (it would read back as a
// comment or a section), or the file cannot be read or written.
bool WriteProfileString(const char* path, const char* section, const char* key, const char* value);

}  // namespace Tabrix::Platform
