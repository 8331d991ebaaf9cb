// The one trace function of the library. Every text goes through MirelApiTrace,
// which hands it to the application's callback when its level passes the
// library's trace level. Texts from peers or files are only ever arguments
// of "%s", never a format.
#pragma once

#include <cstddef>
#include <type_traits>

#include "kordo/export.h"
#include "mirelapi/mirelapi.h"

// Category of ordinary traces, and of caught exceptions (whose text is the
// name of the operation that caught it).
inline constexpr const char* MIRELAPI_CATEGORY = "MIRELAPI";
inline constexpr const char* MIRELAPI_EXCEPTION_CATEGORY = "MIRELAPI_EXCEPTION";

// A trace text is cut to this many characters.
inline constexpr size_t MIRELAPI_TRACE_MAX_CHARS = 30000;

// Formats on the caller's stack and calls the callback without a lock; only
// MirelApiWaitForTraceCalls waits for the call to end. Nothing happens without a callback, at trace level 0,
// or when level is above the trace level.
void MirelApiTrace(int level, const char* category, const char* format, ...) KORDO_PRINTF(3, 4);

// Whether a trace of this level would reach the callback: callers test it
// before they prepare costly arguments.
bool MirelApiTraceEnabled(int level);

void MirelApiStoreTraceCallback(MirelApiTraceCallback callback);
void MirelApiStoreTraceLevel(int level);

// Returns once no call of a callback stored before it is running: after a
// change of callback, the old one is no longer in use. From inside a
// callback it returns at once (it would wait for itself).
void MirelApiWaitForTraceCalls();

// Given to the bus library: its finished texts pass through MirelApiTrace
// unformatted, under the bus's level and category.
int busTraceCallback(int level, const char* category, const char* text);

// Runs body and stops any exception here, at the library's border: one that
// is caught is traced under MIRELAPI_EXCEPTION_CATEGORY with the operation's
// name, and a body that answers then answers false.
template <class Body>
auto MirelApiGuarded(const char* operation, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation);
        if constexpr (!std::is_void_v<decltype(body())>) {
            return {};
        }
    }
}
