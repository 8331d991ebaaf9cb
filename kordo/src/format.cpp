// Bounded formatting on the C library's vsnprintf, which reports the length
// the whole text would need; that length is turned into the fit-or-minus-one
// result callers test.
#include "kordo/format.h"

#include <climits>
#include <cstdio>

namespace Kordo {

int vsnprintf(char* buf, std::size_t size, const char* format, va_list args) {
    if (format == nullptr) {
        return 0;
    }
    if (buf == nullptr || size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return -1;
    }
    const int needed = std::vsnprintf(buf, size, format, args);
    if (needed < 0) {
        // The C library could not format the text at all: leave it empty.
        buf[0] = '\0';
        return -1;
    }
    if (static_cast<std::size_t>(needed) >= size) {
        buf[size - 1] = '\0';
        return -1;
    }
    return needed;
}

int snprintf(char* buf, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = Kordo::vsnprintf(buf, size, format, args);
    va_end(args);
    return result;
}

}  // namespace Kordo
