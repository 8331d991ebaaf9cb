// What the Tabrix demo programs share: the field records that the program
// and its servers exchange, made and shown; the demo's class, workbook and
// instrument; and the end of a program on SIGINT or SIGTERM.
//
// A field record is a run of fields, each "\x1b" name "\x19" value, closed
// by "\x1b". The demo only ever makes records and shows them; it never
// takes one apart.
#pragma once

#include <signal.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace demo {

// The one class of the demo user: its configuration name, the class its
// consumers subscribe to, and the workbook, sheet and rows that serve it.
inline constexpr const char* kClassName = "PRICES";
inline constexpr const char* kSubscribeClassName = "Demo.Prices";
inline constexpr const char* kWorkbookFile = "prices.ods";
inline constexpr const char* kSheetName = "prices";
// The instrument the service server subscribes to and the writer moves: the
// first row below the header, and its Bid column.
inline constexpr const char* kInstrument = "ACME";
inline constexpr int kInstrumentRow = 2;
inline constexpr int kBidColumn = 2;

inline std::string Record(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out(1, '\x1b');
    for (const auto& [name, value] : fields) {
        out.append(name).append(1, '\x19').append(value).append(1, '\x1b');
    }
    return out;
}

// A record as one line of text: each field as name=value, one space apart
// (the separators mapped, byte for byte; other control bytes shown as '.').
inline std::string Shown(const char* data, int bytes) {
    std::string out;
    for (int i = 0; data != nullptr && i < bytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == 0x1b) {
            out += ' ';
        } else if (c == 0x19) {
            out += '=';
        } else {
            out += c < 0x20 || c == 0x7f ? '.' : static_cast<char>(c);
        }
    }
    const size_t first = out.find_first_not_of(' ');
    const size_t last = out.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

// SIGINT and SIGTERM blocked in this thread and every thread it starts
// later, so that only WaitForStop sees them: call first thing in main.
inline sigset_t BlockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return stops;
}

// Waits up to the given milliseconds: true when a stop signal came.
inline bool WaitForStop(const sigset_t& stops, long milliseconds) {
    const timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    return sigtimedwait(&stops, nullptr, &wait) > 0;
}

}  // namespace demo
