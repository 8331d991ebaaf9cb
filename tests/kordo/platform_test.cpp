// The platform layer: version, monotonic ticks, trace ids, error translation.
#include "kordo/platform.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Platform, VersionAndTicks) {
    EXPECT_EQ(Kordo::GetKordoVersion(), 21403);
    // The elapsed time is taken as an unsigned 32-bit difference, which stays right if the count
    // wraps between the two reads: 0xFFFFFFFF before and 1 after still give 2.
    uint32_t before = Kordo::TickCountMs();
    Kordo::SleepMs(2);
    EXPECT_GE(static_cast<uint32_t>(Kordo::TickCountMs() - before), 2u);
    // The upper half of the address must survive. Going through an unsigned 32-bit value would
    // give 0x80000000 instead.
    EXPECT_EQ(Kordo::PtrToTraceId(reinterpret_cast<void*>(uintptr_t{0xFFFFFFFF80000000ULL})),
              static_cast<long long>(0xFFFFFFFF80000000ULL));
}

// The same errno gets a different number from each translation, and one without an entry passes
// through unchanged, as EINPROGRESS does for pipes and system calls.
TEST(Platform, ErrnoBecomesTheSystemsNumbers) {
    struct Case {
        int err;
        long socket, pipe, system;
    } cases[] = {
        {EAGAIN, 10035, 232, 33},
        {EINPROGRESS, 10035, EINPROGRESS, EINPROGRESS},
        {ECONNRESET, 10054, 109, ECONNRESET},
        {EPIPE, 10054, 109, 109},
        {ECONNABORTED, 10053, ECONNABORTED, ECONNABORTED},
        {ECONNREFUSED, 10061, 2, ECONNREFUSED},
        {EMSGSIZE, 10040, 234, EMSGSIZE},
        {ENOENT, ENOENT, 2, 2},
        {EACCES, 10013, 5, 5},
        {EEXIST, EEXIST, 183, 183},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Kordo::TranslateSocketErrno(c.err), c.socket) << c.err;
        EXPECT_EQ(Kordo::TranslatePipeErrno(c.err), c.pipe) << c.err;
        EXPECT_EQ(Kordo::TranslateSystemErrno(c.err), c.system) << c.err;
    }
}
