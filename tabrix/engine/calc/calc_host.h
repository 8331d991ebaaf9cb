// CalcHost: the spreadsheet host over a running LibreOffice Calc, reached
// through C++ UNO over a local pipe ("pipe,name=<name>;urp;", never the
// office's TCP acceptor, which has no authentication).
//
// Connection: the first enumeration connects; the bridge is kept and its
// disposal listened for; once it has gone (the office ended), every object
// of it throws and the next enumeration connects again, so a new office is
// found. While no office answers, the running table is empty. The local UNO
// environment is bootstrapped from the office's own "fundamentalrc" (the
// office's type registry is needed before the first remote call).
//
// What the host maps: the running table is the desktop's components that are
// spreadsheet documents, file documents under the local path of their URL;
// a workbook's Name is its file name; sheets are found by name without
// regard to letter case; the active sheet and activation go through the
// document's controller. A range's value is one getDataArray of the block
// plus a bounded number of calls that find the error cells and the cells
// formatted as dates or logicals (one query of the formula cells with an
// error result, and one look-up of the number format type per distinct
// format of the block), never one call per cell.
//
// Events: SheetActivate from the controller's activation listener; Change(n)
// from the document's changes listener (edits made through the view), n the
// cell count of the changed range; Calculate from the document's modify
// listener, raised for every connected sheet of that document (the office
// has no recalculation event; a modify event follows writes and
// recalculations). Every listener only queues the event for the host's
// event thread and returns: a listener that blocks freezes the office. The
// office's calls never give the busy codes.
//
// Signals: a host sets SIGPIPE to be ignored for the process, since the
// writes on the office's pipe raise it once the office has gone.
//
// Threads: every function may be called from any thread; no lock of the
// host is held across a call into the office. Lifetime: the destructor stops
// the event thread and lets the bridge go; the office keeps running.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/host.h"

namespace Tabrix::Host {

struct CalcState;

class CalcHost : public RunningTable {
public:
    explicit CalcHost(std::string pipeName);
    ~CalcHost() override;
    CalcHost(const CalcHost&) = delete;
    CalcHost& operator=(const CalcHost&) = delete;

    std::vector<std::shared_ptr<Moniker>> Enumerate() override;

    // Whether the bridge to an office is up now.
    bool Connected();
    // The program's id of the event thread.
    uint32_t EventThreadId();

private:
    std::shared_ptr<CalcState> m_state;
    std::thread m_thread;
};

}  // namespace Tabrix::Host
