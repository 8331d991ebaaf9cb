// Helpers of the bus message format.
#include "wire.h"

namespace HalvexWire {

bool ParseDottedQuad(const char* text, int parts[4]) {
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // A part with a leading zero reads as octal elsewhere: refuse it.
            if (digits == 1 && value == 0) {
                return false;
            }
            value = value * 10 + (*p - '0');
            if (++digits > 3 || value > 255) {
                return false;
            }
            ++p;
        }
        if (digits == 0) {
            return false;
        }
        if (parts != nullptr) {
            parts[i] = value;
        }
    }
    return *p == '\0';
}

}  // namespace HalvexWire
