// The system's event log of the program: syslog under the ident "Tabrix",
// or, when the environment variable TABRIX_EVENT_LOG_FILE names a file, one
// line per entry appended to that file (for hosts without a syslog daemon,
// and for tests). The variable is read for every entry, because the first
// entries (the start notice, the configuration reports) are written before
// the program has read any setting of its own.
//
// An entry is "[<event id>] <text>"; in the file it is preceded by the local
// time and the entry type ("ERROR", "WARNING" or "INFORMATION"). Control
// bytes of the text are written as visible escapes (see VisibleText), so
// no text can add a line or garble one. Failures to write are ignored.
//
// Threads: any thread; entries to the file are written whole, one write
// each.
#pragma once

#include <cstdint>

namespace Tabrix::Platform {

inline constexpr const char* kEventLogFileVariable = "TABRIX_EVENT_LOG_FILE";

enum class EventType { Error, Warning, Information };

void WriteEventLog(EventType type, int32_t eventId, const char* text);

}  // namespace Tabrix::Platform
