// The library's process-wide state and objects, its trace, and the entry
// functions that start, stop and configure it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "garbage.h"
#include "halvexapi/halvexapi.h"
#include "kordo/format.h"
#include "kordo/perf_timing.h"
#include "kordo/socket.h"
#include "kordo/threads.h"
#include "process.h"
#include "receiver_factory.h"
#include "sender_factory.h"
#include "trace.h"
#include "wire.h"

namespace {

// Longest trace text in characters. HalvexApi_Trace puts a buffer one byte larger on the stack of
// the calling thread, so a thread that traces needs some 30 KB of stack to spare.
constexpr size_t TRACE_TEXT_LIMIT = 30000;

// Set as the last step of a successful Init and cleared as the last step of Terminate.
std::atomic<bool> g_initialised{false};
// Function and level are separate atomics, so for a moment a thread can pair a new function with
// the old level.
std::atomic<HalvexApi_TraceFunction_t> g_traceFunction{nullptr};
std::atomic<int32_t> g_traceLevel{0};
// In milliseconds. SetTimeBeginPeriod refuses to change it once Init has succeeded.
std::atomic<int> g_timerPeriod{0};
// Re-sends at a sender's full publishing rate (about 1.9 million 100-byte
// messages a second, some 280 MB/s on the wire, measured on loopback) are
// held back at most briefly; the burst covers the store's 200,000 such
// messages.
constexpr unsigned DEFAULT_RESEND_MB_PER_SECOND = 256;
// At 280 MB for 1.9 million messages, one takes about 147 bytes on the wire; 200,000 of them come
// to some 29.5 MB, just under this burst.
constexpr unsigned DEFAULT_RESEND_BURST_MB = 32;
std::atomic<unsigned> g_resendMegabytesPerSecond{DEFAULT_RESEND_MB_PER_SECOND};
std::atomic<unsigned> g_resendBurstMegabytes{DEFAULT_RESEND_BURST_MB};
// Zero until the first Init; Terminate leaves the value in place.
std::atomic<int64_t> g_perfScaleMs{0};
std::atomic<long long> g_processId{0};

// Init and Terminate are meant for start-up and shut-down, one thread at a
// time; this keeps two racing calls from interleaving all the same.
std::mutex g_startLock;
char g_hostName[512];

// A leaf lock: the local address is read by threads holding other locks.
std::mutex g_addressLock;
// Empty until an address is stored. The last writer wins: Init puts the detected address over one
// set earlier, so a chosen interface has to be set after Init.
char g_localAddress[256];

// The objects a loaded library holds, built in this order.
struct ProcessObjects {
    Kordo::CMutex apiMutex;
    CHalvexApi_SenderFactory senderFactory;
    CHalvexApi_ReceiverFactory receiverFactory;
    // Has to stay below senderFactory: members are built in declaration order, and the timer is
    // handed a reference to that factory.
    CHalvexApi_TimerHandler joinRequestTimer{senderFactory};
    CHalvexApi_GarbageCollector garbageCollector;
};

// Built once and never destroyed: at process exit, static destructors run
// while the application's and the library's threads may still use them.
ProcessObjects& Objects() {
    // The first caller builds the objects and the language makes racing callers wait for it, so
    // this works before Init and from several threads.
    static ProcessObjects* const objects = new ProcessObjects;
    return *objects;
}

// The timers alone are stopped when the library is unloaded or the process
// exits, so that no tick runs into code or objects that are going away.
struct TimerStop {
    // Builds the objects while the library loads, so that the destructor finds them in place even
    // if no API function was ever called.
    TimerStop() { Objects(); }
    ~TimerStop() {
        // Reached whether or not Init ever ran, and also after Terminate has stopped both, so
        // stop() must accept a timer that is not running.
        Objects().joinRequestTimer.stop();
        Objects().garbageCollector.stop();
    }
} g_timerStop;

void SetLocalAddress(const char* address) {
    std::lock_guard<std::mutex> guard(g_addressLock);
    // Copies at most 255 characters. strncpy writes no terminator when the source fills that
    // space, hence the next line.
    strncpy(g_localAddress, address, sizeof g_localAddress - 1);
    g_localAddress[sizeof g_localAddress - 1] = '\0';
}

// True when address (dotted IPv4) belongs to one of this host's interfaces.
bool IsLocalIPv4(const char* address) {
    in_addr wanted{};
    // Anything but 1 means the text is no IPv4 address. On success wanted is in network byte
    // order, as are the interface addresses, so the two compare without conversion.
    if (inet_pton(AF_INET, address, &wanted) != 1) {
        return false;
    }
    ifaddrs* list = nullptr;
    // Without an interface list nothing can be confirmed, so the address counts as not local and
    // SetTcpInterface refuses it.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    // The loop ends through found instead of returning, so that the list is freed on this path
    // too.
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface may have no address at all, and the cast below is valid only for the IPv4
        // family.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
        }
    }
    freeifaddrs(list);
    return found;
}

void WarnOnceIfLoopback(const char* address) {
    static std::atomic<bool> warned{false};
    // The prefix is tested first, so that an ordinary address does not use up the one warning;
    // exchange() then lets a single thread through.
    if (strncmp(address, "127.", 4) == 0 && !warned.exchange(true)) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "Local IP address[%s] is a loopback address: senders on other hosts cannot reach this "
            "process; set the TCP interface [HalvexApi_Init()]",
            address);
    }
}

}  // namespace

bool HalvexApi_IsInitialised() {
    return g_initialised.load();
}

int64_t HalvexApi_PerfScaleMs() {
    return g_perfScaleMs.load(std::memory_order_relaxed);
}

void HalvexApi_CopyLocalAddress(char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    // Copying under the lock keeps a concurrent SetLocalAddress from leaving the caller with half
    // of each address. A longer address is cut to size - 1 characters: 16 bytes hold the longest
    // dotted quad, and size 1 yields an empty string.
    std::lock_guard<std::mutex> guard(g_addressLock);
    strncpy(out, g_localAddress, size - 1);
    out[size - 1] = '\0';
}

long long HalvexApi_ProcessId() {
    return g_processId.load(std::memory_order_relaxed);
}

Kordo::CMutex& HalvexApi_ApiMutex() {
    return Objects().apiMutex;
}
CHalvexApi_SenderFactory& HalvexApi_SenderFactoryObject() {
    return Objects().senderFactory;
}
CHalvexApi_ReceiverFactory& HalvexApi_ReceiverFactoryObject() {
    return Objects().receiverFactory;
}
CHalvexApi_GarbageCollector& HalvexApi_GarbageCollectorObject() {
    return Objects().garbageCollector;
}

// The same test HalvexApi_Trace makes, for code that wants to know before it prepares arguments.
// With level 2 set, messages of level 1 and 2 pass and level 3 is held back; level 0 stops them
// all.
bool HalvexApi_TraceOn(int level) {
    const int32_t traceLevel = g_traceLevel.load(std::memory_order_relaxed);
    return traceLevel != 0 && level <= traceLevel &&
           g_traceFunction.load(std::memory_order_relaxed) != nullptr;
}

void HalvexApi_Trace(int level, const char* category, const char* format, ...) {
    // Loaded once into a local: another thread may set the function to null between the check and
    // the call.
    const HalvexApi_TraceFunction_t function = g_traceFunction.load(std::memory_order_relaxed);
    const int32_t traceLevel = g_traceLevel.load(std::memory_order_relaxed);
    if (function == nullptr || traceLevel == 0 || level > traceLevel) {
        return;
    }
    char text[TRACE_TEXT_LIMIT + 1];
    // Leaves an empty text when format is null; the rest of the buffer is not initialised.
    text[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        Kordo::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    // Ends the text whatever the formatter did with one that was too long.
    text[TRACE_TEXT_LIMIT] = '\0';
    // Runs on the calling thread, under whatever locks that thread holds, and text is gone when it
    // returns: the function must copy what it wants to keep.
    function(level, category != nullptr ? category : "", text);
}

CHalvexApi_EventHandler::~CHalvexApi_EventHandler() = default;
CHalvexApi_SenderEventHandler::~CHalvexApi_SenderEventHandler() = default;
CHalvexApi_ReceiverEventHandler::~CHalvexApi_ReceiverEventHandler() = default;
CHalvexApi_Interface::~CHalvexApi_Interface() = default;
CHalvexApi_SenderInterface::~CHalvexApi_SenderInterface() = default;
CHalvexApi_ReceiverInterface::~CHalvexApi_ReceiverInterface() = default;

HalvexApi_ResendBudget HalvexApi_CurrentResendBudget() {
    constexpr double MEGABYTE = 1024.0 * 1024.0;
    // Converts megabytes to bytes: the defaults give 268,435,456 bytes a second and a burst of
    // 33,554,432 bytes. The two loads are separate, so a concurrent change may be seen half done.
    return {g_resendMegabytesPerSecond.load() * MEGABYTE, g_resendBurstMegabytes.load() * MEGABYTE};
}

extern "C" {

HALVEXAPI_API int HalvexApi_Init() {
    // An exception must not cross the C boundary, so it is traced and turned into the failure
    // result 0.
    try {
        std::lock_guard<std::mutex> start(g_startLock);
        if (g_initialised.load()) {
            HalvexApi_Trace(1, HX_CATEGORY, "API has already been initialized. [HalvexApi_Init()]");
            // A repeated Init succeeds without starting anything. Calls are not counted, so a
            // single Terminate ends them all.
            return 1;
        }
        const int period = g_timerPeriod.load();
        // This platform's sleeps and timers are fine-grained already: the
        // period is only traced, and no resolution is requested.
        if (period > 0) {
            HalvexApi_Trace(2, "HalvexApi timeBeginPeriod()",
                            "timeBeginPeriod() called. period[%d] [HalvexApi_Init()]", period);
        }
        // Undoes what was started when Init fails half-way.
        auto undo = [period] {
            Kordo::CSocket::TermLib();
            if (period > 0) {
                HalvexApi_Trace(2, "HalvexApi timeEndPeriod()",
                                "timeEndPeriod() called. period[%d] [HalvexApi_Init()]", period);
            }
        };

        int64_t scale = 0;
        // Stored before the timers start, as are the address and the process ID below, so that the
        // first tick finds all of them set.
        Kordo::PMInitScaleFactor(&scale, Kordo::PM_MILLISECONDS);
        g_perfScaleMs.store(scale, std::memory_order_relaxed);
        Kordo::CSocket::InitLib();
        Kordo::CSocket::GetHostName(g_hostName, sizeof g_hostName);
        char address[256] = {};
        // Zero means success. On failure Init gives up before the stored address is touched.
        const int result = Kordo::CSocket::GetLocalIPAddress(address, sizeof address);
        if (result != 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Failed to get local IP address Kordo::CSocket::GetLocalIPAddress() error[%d]. "
                            "[HalvexApi_Init()]",
                            result);
            undo();
            return 0;
        }
        SetLocalAddress(address);
        WarnOnceIfLoopback(address);
        g_processId.store(static_cast<long long>(Kordo::ProcessID()), std::memory_order_relaxed);

        ProcessObjects& objects = Objects();
        // When the collector fails to start, the second start() is skipped; both are stopped all
        // the same, so stop() also meets a timer that was never started.
        if (!objects.garbageCollector.start() || !objects.joinRequestTimer.start()) {
            HalvexApi_Trace(1, HX_CATEGORY, "Failed to start the library's timers. [HalvexApi_Init()]");
            objects.joinRequestTimer.stop();
            objects.garbageCollector.stop();
            undo();
            return 0;
        }
        g_initialised.store(true);
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_Init");
        return 0;
    }
}

HALVEXAPI_API int HalvexApi_Terminate() {
    try {
        std::lock_guard<std::mutex> start(g_startLock);
        if (!g_initialised.load()) {
            HalvexApi_Trace(1, HX_CATEGORY, "API has not been initialized yet. [HalvexApi_Terminate()]");
            return 0;
        }
        const int period = g_timerPeriod.load();
        if (period > 0) {
            HalvexApi_Trace(2, "HalvexApi timeEndPeriod()",
                            "timeEndPeriod() called. period[%d] [HalvexApi_Terminate()]", period);
        }
        ProcessObjects& objects = Objects();
        // The join request timer stops before the socket library is shut down, so that its ticks
        // do not overlap with that. The objects themselves stay, and a later Init starts the same
        // timers again.
        objects.joinRequestTimer.stop();
        Kordo::CSocket::TermLib();
        objects.garbageCollector.stop();
        g_initialised.store(false);
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_Terminate");
        return 0;
    }
}

HALVEXAPI_API int HalvexApi_GetVersion(char* version, char* date, char* time, unsigned size) {
    static constexpr char VERSION[] = "2.2.9.0";
    static constexpr char DATE[] = "January 9, 2013";
    static constexpr char TIME[] = "09:30 am";
    static_assert(sizeof DATE == 16, "the smallest buffer size holds the longest text");
    // One size stands for all three buffers. The date needs 16 bytes with its terminator, the
    // version 8 and the time 9, so this single check covers the three copies below.
    if (version == nullptr || date == nullptr || time == nullptr || size < sizeof DATE) {
        return 0;
    }
    memcpy(version, VERSION, sizeof VERSION);
    memcpy(date, DATE, sizeof DATE);
    memcpy(time, TIME, sizeof TIME);
    return 1;
}

HALVEXAPI_API int HalvexApi_SetTraceFunction(HalvexApi_TraceFunction_t function) {
    // Null is accepted and turns the trace off.
    g_traceFunction.store(function, std::memory_order_relaxed);
    return 1;
}

HALVEXAPI_API int HalvexApi_SetTraceLevel(unsigned level) {
    constexpr const char* CATEGORY = "HalvexApi TraceLevel";
    const int shown = static_cast<int>(level);
    // The call returns 0, yet tracing is fully on afterwards. For example, -1 passed by a C caller
    // arrives as 4294967295, is stored as INT32_MAX and is shown as -1.
    if (level > 4) {
        // Every level passes, also for values that read negative as int.
        g_traceLevel.store(INT32_MAX, std::memory_order_relaxed);
        HalvexApi_Trace(1, CATEGORY, "UNKNOWN LEVEL: level[%d] [HalvexApi_SetTraceLevel]", shown);
        return 0;
    }
    g_traceLevel.store(static_cast<int32_t>(level), std::memory_order_relaxed);
    switch (level) {
        case 0:
            HalvexApi_Trace(2, CATEGORY, "Vesk_API_TRACE_OFF: level[%d] [HalvexApi_SetTraceLevel]", shown);
            break;
        case 1:
            HalvexApi_Trace(2, CATEGORY, "HalvexApi_TraceError: level[%d] [HalvexApi_SetTraceLevel]", shown);
            break;
        case 2:
            HalvexApi_Trace(2, CATEGORY, "HalvexApi_TraceInfo: level[%d] [HalvexApi_SetTraceLevel]", shown);
            break;
        case 3:
            HalvexApi_Trace(2, CATEGORY, "HalvexApi_TraceDebug: level[%d] [HalvexApi_SetTraceLevel]", shown);
            break;
        default:
            HalvexApi_Trace(2, CATEGORY, "HalvexApi_TraceAll: level[%d] [HalvexApi_SetTraceLevel]", shown);
            break;
    }
    return 1;
}

HALVEXAPI_API int HalvexApi_SetTimeBeginPeriod(int periodMs) {
    // Refused while initialised, so that Init and Terminate trace the same period. Zero and
    // negative values are taken and make both skip that trace.
    if (g_initialised.load()) {
        HalvexApi_Trace(1, HX_CATEGORY, "This function must be called before calling HalvexApi_Init()!");
        return 0;
    }
    HalvexApi_Trace(2, "HalvexApi SetTimeBeginPeriod", "period[%d] [HalvexApi_SetTimeBeginPeriod]", periodMs);
    g_timerPeriod.store(periodMs);
    return 1;
}

HALVEXAPI_API int HalvexApi_SetTcpInterface(const char* address) {
    try {
        Kordo::CMutexGuard guard(HalvexApi_ApiMutex());
        // The address goes into member names and into join requests that every
        // receiver connects to: only an address of this host is taken.
        if (address == nullptr || !HalvexWire::ParseDottedQuad(address, nullptr) || !IsLocalIPv4(address)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Invalid TCP interface[%.255s]: not a dotted IPv4 address of this host "
                            "[HalvexApi_SetTcpInterface]",
                            address != nullptr ? address : "(null)");
            return 0;
        }
        SetLocalAddress(address);
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_SetTcpInterface");
        return 0;
    }
}

HALVEXAPI_API int HalvexApi_SetResendBudget(unsigned megabytesPerSecond, unsigned burstMegabytes) {
    constexpr unsigned LIMIT = 1u << 20;  // a megabyte count that a double holds exactly in bytes
    // Both values are checked before either is stored, so a refused call leaves the budget as it
    // was.
    if (megabytesPerSecond < 1 || burstMegabytes < 1 || megabytesPerSecond > LIMIT ||
        burstMegabytes > LIMIT) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid re-send budget: [%u] MB/s, burst [%u] MB: 1 to %u each "
                        "[HalvexApi_SetResendBudget]",
                        megabytesPerSecond, burstMegabytes, LIMIT);
        return 0;
    }
    HalvexApi_Trace(2, HX_CATEGORY, "Re-send budget: [%u] MB/s, burst [%u] MB [HalvexApi_SetResendBudget]",
                    megabytesPerSecond, burstMegabytes);
    g_resendMegabytesPerSecond.store(megabytesPerSecond);
    g_resendBurstMegabytes.store(burstMegabytes);
    return 1;
}

}  // extern "C"
