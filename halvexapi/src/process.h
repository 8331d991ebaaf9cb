// The library's process-wide state, shared by the entry functions and the bus
// objects. The objects themselves are built when the library is loaded and
// live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kordo/locks.h"

class CHalvexApi_SenderFactory;
class CHalvexApi_ReceiverFactory;
class CHalvexApi_GarbageCollector;

// Set by HalvexApi_Init, cleared by HalvexApi_Terminate.
bool HalvexApi_IsInitialised();

// The performance-counter factor for milliseconds: every elapsed time of the
// bus is measured with it.
int64_t HalvexApi_PerfScaleMs();

// The local address: this host's dotted IPv4 address, or the one given to
// HalvexApi_SetTcpInterface. Copied out whole, NUL-terminated.
void HalvexApi_CopyLocalAddress(char* out, size_t size);

// The re-send budget a new retrieval channel takes (HalvexApi_SetResendBudget).
struct HalvexApi_ResendBudget {
    double bytesPerSecond;
    double burstBytes;
};
HalvexApi_ResendBudget HalvexApi_CurrentResendBudget();

// The process id printed in member names.
long long HalvexApi_ProcessId();

// Serialises the creation and destruction of bus objects and
// HalvexApi_SetTcpInterface.
Kordo::CMutex& HalvexApi_ApiMutex();
CHalvexApi_SenderFactory& HalvexApi_SenderFactoryObject();
CHalvexApi_ReceiverFactory& HalvexApi_ReceiverFactoryObject();
CHalvexApi_GarbageCollector& HalvexApi_GarbageCollectorObject();
