// SimHost: an in-process spreadsheet host for tests and benchmarks. It holds
// workbooks of typed cells that the test opens, fills and closes, and it
// delivers their events (Calculate, Change, SheetActivate) on a thread of
// its own, in the order they were raised, with the contract of host.h.
//
// Scripting: OpenWorkbook adds a document to the running table (a file
// document, or one of another kind); CloseWorkbook takes it out, and every
// object of it throws from then on (a reopened workbook is a new document
// to the objects that the engine holds). MakeBusy makes the next n calls of
// one operation (or of every document-level operation) throw a busy code;
// the running table's enumeration and a moniker's binding are never busy.
// ActivateSheet calls are recorded in order, and their SheetActivate event
// is queued for the event thread.
//
// Threads: every function may be called from any thread. One lock guards the
// state; it is never held while a callback runs. Lifetime: the destructor
// stops and joins the event thread; objects handed out stay safe to call
// (they throw once the host is gone).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/host/host.h"

namespace Tabrix::Host {

enum class SimOp {
    Any,  // every operation below
    GetApplication,
    OpenWorkbook,
    WorkbookName,
    Sheet,
    ActiveSheet,
    WorksheetCount,
    ActivateSheet,
    AdviseWorkbook,
    SheetName,
    Range,
    AdviseSheet,
};

struct SimState;

class SimHost : public RunningTable {
public:
    SimHost();
    ~SimHost() override;
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    std::vector<std::shared_ptr<Moniker>> Enumerate() override;

    // A new open document with the sheets named; the first sheet is active.
    // Returns its id.
    int OpenWorkbook(const std::string& displayName, const std::vector<std::string>& sheets,
                     MonikerKind kind = MonikerKind::File);
    // Closes the document: its sinks are forgotten, its queued events dropped.
    void CloseWorkbook(int id);
    // Opens a closed document again, with the cells it had.
    void ReopenWorkbook(int id);

    void SetCell(int id, const std::string& sheet, int32_t row, int32_t column, const Variant& value);
    // Changes the active sheet without an event (what the user found open).
    void SetActiveSheet(int id, const std::string& sheet);
    std::string ActiveSheetName(int id);

    void FireCalculate(int id, const std::string& sheet);
    void FireChange(int id, const std::string& sheet, int64_t cellCount);

    void MakeBusy(int count, int32_t code, SimOp op = SimOp::Any);
    int BusyLeft();

    // "<workbook file name>!<sheet name>" of every ActivateSheet call, in order.
    std::vector<std::string> Activations();
    // The number of sinks connected to the document (its workbook and sheets).
    int SinkCount(int id);
    // The program's id of the event thread.
    uint32_t EventThreadId();
    // Waits until no event is queued or being delivered: false after ms.
    bool WaitIdle(int ms);

private:
    void Deliver();

    std::shared_ptr<SimState> m_state;
    std::thread m_thread;
};

}  // namespace Tabrix::Host
