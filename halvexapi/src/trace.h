// The library's trace: every part of the bus reports through HalvexApi_Trace,
// which hands finished texts to the application's trace callback.
#pragma once

#include <cinttypes>
#include <cstdint>

#include "kordo/export.h"

// The category of texts that name none, and of caught exceptions.
inline constexpr const char* HX_CATEGORY = "HalvexApi";
inline constexpr const char* HX_EXCEPTION = "HalvexApi Exception";

// Objects are named in traces by their address in hexadecimal: "Api[0x"
// HX_PTR "]" with HX_ADDR(pointer) as its argument.
#define HX_PTR "%" PRIxPTR
#define HX_ADDR(p) (reinterpret_cast<uintptr_t>(static_cast<const void*>(p)))

// True when a message of this level reaches the callback: a callback is set,
// tracing is on and the level is not above the trace level. Callers that would
// prepare arguments for a message test it first.
bool HalvexApi_TraceOn(int level);

// Formats the text (at most 30,000 characters; a null format gives the empty
// text) and calls the callback on the calling thread, when the level passes.
void HalvexApi_Trace(int level, const char* category, const char* format, ...) KORDO_PRINTF(3, 4);
