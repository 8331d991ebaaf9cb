// The platform layer of Kordo: error numbers, time, sleeps and object ids in
// traces. Everything above it speaks in these terms, never in errno or in
// clock_gettime directly.
#pragma once

#include <cstdint>

#include "kordo/export.h"

namespace Kordo {

// The library version 2.14.3 as major * 10000 + minor * 100 + patch.
KORDO_API int GetKordoVersion();

// A time-out of this value, or any larger one, waits for ever.
inline constexpr unsigned long INFINITE = 0xFFFFFFFFUL;
inline constexpr bool IsInfinite(unsigned long long ms) {
    return ms >= INFINITE;
}

// Numeric results keep the values the rest of the system compares against.
enum KordoErrorCode : long {
    KORDO_ERROR_FILE_NOT_FOUND = 2,
    KORDO_ERROR_PATH_NOT_FOUND = 3,
    KORDO_ERROR_TOO_MANY_OPEN_FILES = 4,
    KORDO_ERROR_ACCESS_DENIED = 5,
    KORDO_ERROR_INVALID_HANDLE = 6,
    KORDO_ERROR_NOT_ENOUGH_MEMORY = 8,
    KORDO_ERROR_INVALID_DATA = 13,
    KORDO_ERROR_WRITE_FAULT = 29,
    KORDO_ERROR_READ_FAULT = 30,
    KORDO_ERROR_LOCK_VIOLATION = 33,
    KORDO_ERROR_INVALID_PARAMETER = 87,
    KORDO_ERROR_BROKEN_PIPE = 109,
    KORDO_ERROR_DISK_FULL = 112,
    KORDO_ERROR_ALREADY_EXISTS = 183,
    KORDO_ERROR_NO_DATA = 232,
    KORDO_ERROR_MORE_DATA = 234,
    KORDO_ERROR_PIPE_LISTENING = 536,
    KORDO_WAIT_ABANDONED = 0x80,
    KORDO_WAIT_TIMEOUT = 0x102,
    KORDO_WSAEINTR = 10004,
    KORDO_WSAEBADF = 10009,
    KORDO_WSAEACCES = 10013,
    KORDO_WSAEFAULT = 10014,
    KORDO_WSAEINVAL = 10022,
    KORDO_WSAEMFILE = 10024,
    KORDO_WSAEWOULDBLOCK = 10035,
    KORDO_WSAENOTSOCK = 10038,
    KORDO_WSAEDESTADDRREQ = 10039,
    KORDO_WSAEMSGSIZE = 10040,
    KORDO_WSAEPROTOTYPE = 10041,
    KORDO_WSAENOPROTOOPT = 10042,
    KORDO_WSAEPROTONOSUPPORT = 10043,
    KORDO_WSAESOCKTNOSUPPORT = 10044,
    KORDO_WSAEOPNOTSUPP = 10045,
    KORDO_WSAEAFNOSUPPORT = 10047,
    KORDO_WSAEADDRINUSE = 10048,
    KORDO_WSAEADDRNOTAVAIL = 10049,
    KORDO_WSAENETDOWN = 10050,
    KORDO_WSAENETUNREACH = 10051,
    KORDO_WSAECONNABORTED = 10053,
    KORDO_WSAECONNRESET = 10054,
    KORDO_WSAENOBUFS = 10055,
    KORDO_WSAEISCONN = 10056,
    KORDO_WSAENOTCONN = 10057,
    KORDO_WSAESHUTDOWN = 10058,
    KORDO_WSAETIMEDOUT = 10060,
    KORDO_WSAECONNREFUSED = 10061,
    KORDO_WSAEHOSTDOWN = 10064,
    KORDO_WSAEHOSTUNREACH = 10065,
    KORDO_WSAHOST_NOT_FOUND = 11001,
};

// errno at the point of failure, translated once for each kind of object.
// A number the table does not know passes through unchanged.
KORDO_API long TranslateSocketErrno(int err);
KORDO_API long TranslatePipeErrno(int err);
KORDO_API long TranslateSystemErrno(int err);

// Monotonic milliseconds since an arbitrary start, as a 32-bit tick count:
// compare two ticks by unsigned subtraction.
KORDO_API uint32_t TickCountMs();
// Monotonic time in milliseconds and nanoseconds, never wrapping.
KORDO_API int64_t MonotonicMs();
KORDO_API int64_t MonotonicNs();

// Sleeps at least ms milliseconds, resuming after signals.
KORDO_API void SleepMs(unsigned ms);

// One step of a short busy wait: tells the processor that this thread spins,
// so that its sibling thread gets the core and the wait costs less power.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The value traces print for an object ("api[%lld]"): its full address as a
// signed decimal.
inline long long PtrToTraceId(const void* p) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(p));
}

}  // namespace Kordo
