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

bool IsUnicastAddress(const char* text) {
    int parts[4];
    if (!ParseDottedQuad(text, parts)) {
        return false;
    }
    const bool any = parts[0] == 0 && parts[1] == 0 && parts[2] == 0 && parts[3] == 0;
    // 224.0.0.0 and above: multicast, reserved and the broadcast address.
    return !any && parts[0] < 224;
}

}  // namespace HalvexWire
