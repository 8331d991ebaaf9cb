// Bounded formatting: every trace and log text of the system is formatted
// through these two functions.
//
// Result: the length of the text when it fits with its NUL; -1 when it does
// not (truncated, or exactly filling the buffer with no room for the NUL),
// in which case the buffer holds as much as fits and a NUL in its last
// place. A size of 0 writes nothing and returns -1. A null format writes
// nothing and returns 0.
//
// Bad arguments never write out of bounds: a null buffer, or a size above
// INT_MAX (a negative size converted to size_t), writes nothing and
// returns -1.
//
// Always call these qualified, Kordo::snprintf. The size is a size_t so that
// an unqualified call under `using namespace Kordo` is ambiguous with the C
// library's ::snprintf and fails to compile, rather than silently choosing
// the C library's function and its different result.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "kordo/export.h"

namespace Kordo {

KORDO_API int snprintf(char* buf, std::size_t size, const char* format, ...) KORDO_PRINTF(3, 4);
KORDO_API int vsnprintf(char* buf, std::size_t size, const char* format, va_list args) KORDO_PRINTF(3, 0);

}  // namespace Kordo
