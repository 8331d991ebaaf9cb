// The version query and the trace settings. Like every entry function they
// hold the library mutex for their whole body and let no exception out.
#include <cstdio>

#include "halvexapi/halvexapi.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

constexpr const char* kVersion = "4.3.3.2";
constexpr const char* kDate = "08/03/2013";
constexpr const char* kTime = "13:15";
// Room for each of the three bus texts. The same number is passed on as the size limit, so the
// buffers and the limit change together.
constexpr unsigned kBusTextBytes = 1024;
constexpr const char* kSetTraceLevelCategory = "MIRELAPI_SET_TRACE_LEVEL";

}  // namespace

extern "C" {

MIRELAPI_API int MirelApi_GetVersion(char* version, char* date, char* time, unsigned size) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        // Checked after the initialisation, so a refused call may still have initialised the
        // library. The smallest size accepted is 11, which cuts the version text to its first ten
        // characters, "MirelApi[4".
        if (version == nullptr || date == nullptr || time == nullptr || size <= 10) {
            return 0;
        }
        // The three texts start out empty, so the Bus brackets print empty if the bus call writes
        // nothing.
        char busVersion[kBusTextBytes] = "";
        char busDate[kBusTextBytes] = "";
        char busTime[kBusTextBytes] = "";
        HalvexApi_GetVersion(busVersion, busDate, busTime, kBusTextBytes);
        // Each text is cut to size - 1 characters.
        std::snprintf(version, size, "MirelApi[%s] Bus[%s]", kVersion, busVersion);
        std::snprintf(date, size, "MirelApi[%s] Bus[%s]", kDate, busDate);
        std::snprintf(time, size, "MirelApi[%s] Bus[%s]", kTime, busTime);
        return 1;
    } catch (...) {
        return 0;
    }
}

MIRELAPI_API int MirelApi_SetTraceFunction(MirelApiTraceCallback callback) {
    try {
        {
            // The inner block ends this guard's life, and with it the lock, before the wait below.
            // The new callback is already stored by then.
            Kordo::CMutexGuard guard(MirelApiLibraryMutex());
            MirelApiStoreTraceCallback(callback);
        }
        // Outside the library mutex: a trace function in progress may be
        // waiting for it.
        MirelApiWaitForTraceCalls();
        return 1;
    } catch (...) {
        return 0;
    }
}

MIRELAPI_API int MirelApi_SetTraceLevel(int level) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        static const char* const kLevelNames[] = {"MIRELAPI_TRACE_OFF", "MIRELAPI_TRACE_ERROR",
                                                  "MIRELAPI_TRACE_INFO", "MIRELAPI_TRACE_DEBUG",
                                                  "MIRELAPI_TRACE_DETAILED"};
        // This check also keeps the index into kLevelNames in range, so the names must stay in the
        // order of the level values, with MIRELAPI_TRACE_OFF as entry 0.
        if (level < MIRELAPI_TRACE_OFF || level > MIRELAPI_TRACE_DETAILED) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kSetTraceLevelCategory,
                          "UNKNOWN LEVEL: level[%d] [MirelApi_SetTraceLevel]", level);
            return 0;
        }
        // Stored before the message is issued, so the new level is already in place for it.
        MirelApiStoreTraceLevel(level);
        MirelApiTrace(MIRELAPI_TRACE_INFO, kSetTraceLevelCategory, "%s: level[%d] [MirelApi_SetTraceLevel]",
                      kLevelNames[level], level);
        return 1;
    } catch (...) {
        return 0;
    }
}

MIRELAPI_API int MirelApi_SetBusApiTraceLevel(int level) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        // The level is not range-checked here: -1 is handed on as the largest unsigned value. The
        // 1 returned says only that nothing threw.
        HalvexApi_SetTraceLevel(static_cast<unsigned>(level));
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
