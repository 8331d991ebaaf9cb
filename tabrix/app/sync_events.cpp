/*
 * Wraps the platform event so that failures become return values: a std::exception is caught,
 * logged with the names the caller passed, and turned into null or 0. Creation hands out a shared
 * handle, which setting and resetting borrow and closing empties. Setting and resetting go through
 * one helper that differs only in the call made and the verb logged.
 */
#include "app/sync_events.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "app/log.h"

namespace Tabrix {

namespace {

const char* Flag(bool value) {
    return value ? "TRUE" : "FALSE";
}

// The system error behind a failure that surfaced as an exception.
int ErrorOf(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code().value();
    // Running out of memory carries no system code, so ENOMEM is reported for it; an exception
    // that is neither kind gives 0.
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? ENOMEM : 0;
}

}  // namespace

SyncHandle CreateSyncEvent(bool manualReset, bool initialState, const char* function, const char* name,
                           int32_t eventId) {
    try {
        return std::make_shared<Platform::Event>(manualReset, initialState);
    } catch (const std::exception& e) {
        LogFormatted(kLogError, eventId,
                     "%s(): Error creating %s event. GetLastError()=%d. Manual Reset=%s. Initial State=%s",
                     function, name, ErrorOf(e), Flag(manualReset), Flag(initialState));
        return nullptr;
    }
}

int CloseSyncHandle(SyncHandle& handle, const char* function, const char* name, int32_t eventId) {
    try {
        // Leaves the caller's handle null, so a second close does nothing and a later set or reset
        // is refused as a NULL handle.
        handle.reset();
        return 1;
    } catch (const std::exception& e) {
        LogFormatted(kLogError, eventId, "%s(): Error closing %s handle. GetLastError()=%d", function, name,
                     ErrorOf(e));
        return 0;
    }
}

namespace {

// SetSyncEvent and ResetSyncEvent; verb names the change in the texts.
int ChangeSyncEvent(const SyncHandle& handle, bool set, const char* verb, const char* function,
                    const char* name, int32_t eventId) {
    // Tested before the try block: a call through a null pointer is undefined behaviour, not an
    // exception that could be caught.
    if (handle == nullptr) {
        LogFormatted(kLogError, eventId, "%s(): Error %s %s event. NULL handle", function, verb, name);
        return 0;
    }
    try {
        if (set)
            handle->Set();
        else
            handle->Reset();
        return 1;
    } catch (const std::exception& e) {
        LogFormatted(kLogError, eventId, "%s(): Error %s %s event. GetLastError()=%d", function, verb, name,
                     ErrorOf(e));
        return 0;
    }
}

}  // namespace

int SetSyncEvent(const SyncHandle& handle, const char* function, const char* name, int32_t eventId) {
    return ChangeSyncEvent(handle, true, "setting", function, name, eventId);
}

int ResetSyncEvent(const SyncHandle& handle, const char* function, const char* name, int32_t eventId) {
    return ChangeSyncEvent(handle, false, "resetting", function, name, eventId);
}

}  // namespace Tabrix
