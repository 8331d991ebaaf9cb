// Thread creation, waiting and small thread utilities. A thread is named by a
// 32-bit handle from the library's handle table; a stale handle never names a
// newer thread. Results: 0, or an error number.
#pragma once

#include "kordo/export.h"

namespace Kordo {

using ThreadProc = unsigned (*)(void* arg);
using ThreadProc2 = void (*)(void* arg);

// The pseudo-handle of CurrentThreadHandle: every function reads it as the
// calling thread.
inline constexpr unsigned KORDO_CURRENT_THREAD = 0xFFFFFFFEu;

// Starts proc(arg) on a new joinable thread; the handle stays valid until a
// successful WaitForThreadTerm.
KORDO_API long ThreadCreate(ThreadProc proc, void* arg, unsigned* handle);
// As ThreadCreate, returning only once the new thread has begun to run.
KORDO_API long ThreadSyncCreate(ThreadProc proc, void* arg, unsigned* handle);
KORDO_API long ThreadSyncCreate(ThreadProc proc, void* arg, unsigned* handle, unsigned long* threadId);
// A thread whose handle releases itself when it ends.
KORDO_API long ThreadCreate2(ThreadProc2 proc, void* arg, unsigned* handle);
KORDO_API long ThreadSyncCreate2(ThreadProc2 proc, void* arg, unsigned* handle);

// Waits for a ThreadCreate thread: 0 once it ended (the handle is then
// released), 0x102 on time-out with the handle still valid.
KORDO_API long WaitForThreadTerm(unsigned handle, unsigned long ms);
// The same for ThreadCreate2 threads; 0 also when the thread has already
// ended and released its handle.
KORDO_API long WaitForThreadTerm2(unsigned handle, unsigned long ms);

// The calling thread's kernel id.
KORDO_API unsigned long CurrentThreadID();
KORDO_API unsigned CurrentThreadHandle();
KORDO_API unsigned long ProcessID();

// Pins the thread to processor (cpu AND 31).
KORDO_API long SetThreadCPUAffinity(unsigned handle, int cpu);
KORDO_API long GetProcessCPUsNum(int* count);
// Priority levels: -2 idle, -1 time critical, otherwise -15, -2..2 or 15.
KORDO_API long SetThreadSchedPriority(unsigned handle, int priority, int* oldPriority = nullptr);

}  // namespace Kordo
