// The program's event functions: create, close, set and reset an event,
// logging at ERROR, with the caller's function name, the event's name and
// an event id, when that fails.
//
// Handles are shared pointers: a thread that still waits on an event keeps
// it alive after its owner closed its handle.
#pragma once

#include <cstdint>
#include <memory>

#include "app/platform/event.h"

namespace Tabrix {

using SyncHandle = std::shared_ptr<Platform::Event>;

// A new event, or null (logged).
SyncHandle CreateSyncEvent(bool manualReset, bool initialState, const char* function, const char* name,
                           int32_t eventId);
// Releases the handle; a null handle is success without action. Non-zero on
// success.
int CloseSyncHandle(SyncHandle& handle, const char* function, const char* name, int32_t eventId);
// Non-zero on success; 0 (logged) for a null handle.
int SetSyncEvent(const SyncHandle& handle, const char* function, const char* name, int32_t eventId);
int ResetSyncEvent(const SyncHandle& handle, const char* function, const char* name, int32_t eventId);

}  // namespace Tabrix
