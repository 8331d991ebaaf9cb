/*
 * Plays a spreadsheet program in memory behind the host interfaces, with extra calls that open
 * documents, fill cells, fire events and inject busy errors. The objects handed out hold the
 * shared state plus a document id and, except for the application, a generation; they look the
 * document up again under the one lock on each call that needs it. Events are queued, and a single
 * thread owned by the host takes them off in order and runs the sinks with the lock released.
 * Closing and reopening a document raises its generation, which cuts off objects from before.
 */
#include "engine/host/sim_host.h"

#include <algorithm>
#include <chrono>

#include "app/platform/event.h"
#include "app/platform/system_info.h"
#include "engine/host/a1_address.h"

namespace Tabrix::Host {

struct SimSheet {
    std::string name;
    // Keyed by (row, column), so iteration runs row by row, which Range relies on. A cell that was
    // never set has no entry and reads as Empty.
    std::map<std::pair<int32_t, int32_t>, Variant> cells;
    std::vector<SheetEvents*> sinks;
};

struct SimDocument {
    std::string displayName;
    MonikerKind kind = MonikerKind::File;
    // A closed document keeps its entry in docs, so its id stays valid for ReopenWorkbook.
    bool open = true;
    int generation = 0;  // a reopened document is a new one to old objects
    std::vector<SimSheet> sheets;
    size_t active = 0;
    std::vector<WorkbookEvents*> sinks;
};

// Names its target by id and sheet index rather than by pointer, since the document may be closed
// before delivery. cellCount matters for Change alone.
struct SimEvent {
    enum class Type { Calculate, Change, Activate } type;
    int doc;
    size_t sheet;
    int64_t cellCount;
};

// Held through shared pointers by the host and the objects it gives out, so an object that
// outlives the host still finds a valid lock and an alive flag that tells it to throw.
struct SimState {
    std::mutex lock;
    // Serves three kinds of waiter: the event thread, Unadvise and WaitIdle. Hence notify_all,
    // since waking just one could pick a waiter whose condition has not changed.
    std::condition_variable changed;
    std::map<int, SimDocument> docs;
    int nextId = 1;
    bool alive = true;
    int busyLeft = 0;
    int32_t busyCode = kRetryLater;
    SimOp busyOp = SimOp::Any;
    std::deque<SimEvent> queue;
    // An event leaves the queue before its callbacks run, so an empty queue alone does not mean
    // idle; this flag covers the time between.
    bool delivering = false;
    const void* sinkInCall = nullptr;  // the sink whose callback runs now
    std::thread::id eventThread;
    uint32_t eventThreadId = 0;
    std::vector<std::string> activations;

    // Under the lock: the open document of that generation, or a throw.
    SimDocument& Enter(SimOp op, int doc, int generation) {
        if (!alive)
            throw HostError(kDisconnected, "The spreadsheet host has gone");
        // Busy comes before the closed check, so a matching call on a closed document also uses up
        // a failure. After MakeBusy(2, kRetryLater, SimOp::Range), two Range calls throw and the
        // third goes through, while a Name call in between neither throws nor counts.
        if (busyLeft > 0 && (busyOp == SimOp::Any || busyOp == op)) {
            --busyLeft;
            throw HostError(busyCode, "The application is busy");
        }
        auto it = docs.find(doc);
        // The generation test is what stops an object from before a close from working on the
        // reopened document of the same id.
        if (it == docs.end() || !it->second.open || it->second.generation != generation)
            throw HostError(kDisconnected, "The document has been closed");
        return it->second;
    }

    // Waits, unless called from a callback, until no callback of sink runs.
    void WaitOutCallback(std::unique_lock<std::mutex>& held, const void* sink) {
        // A callback waiting here would wait for its own end. There is one event thread, so being
        // on it means being inside a callback.
        if (sink == nullptr || std::this_thread::get_id() == eventThread)
            return;
        // The wait gives up the lock, which Deliver needs in order to return from the callback and
        // clear sinkInCall.
        changed.wait(held, [&] { return sinkInCall != sink; });
    }
};

namespace {

// Returns the number of sheets when no name matches, so a caller must compare before indexing or
// use at().
size_t SheetIndex(const SimDocument& doc, const std::string& name) {
    for (size_t i = 0; i < doc.sheets.size(); ++i)
        if (EqualNoCase(doc.sheets[i].name, name))
            return i;
    return doc.sheets.size();
}

std::string FileNameOf(const std::string& displayName) {
    const size_t cut = displayName.find_last_of("/\\");
    return cut == std::string::npos ? displayName : displayName.substr(cut + 1);
}

template <class Sink>
void Forget(std::vector<Sink*>& sinks, Sink* sink) {
    // Removes all entries of the sink, so one Unadvise undoes repeated Advise calls; a sink that
    // is not listed changes nothing.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

class SimWorksheet : public Worksheet {
public:
    SimWorksheet(std::shared_ptr<SimState> state, int doc, int generation, size_t sheet)
        : m_state(std::move(state)), m_doc(doc), m_generation(generation), m_sheet(sheet) {}

    size_t Index() const { return m_sheet; }
    int Doc() const { return m_doc; }

    std::string Name() override {
        std::lock_guard held(m_state->lock);
        return m_state->Enter(SimOp::SheetName, m_doc, m_generation).sheets[m_sheet].name;
    }

    RangeValue Range(const std::string& from, const std::string& to) override {
        int32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
        // The addresses are checked before Enter, so a malformed or reversed range does not use up
        // a busy failure.
        if (!ParseA1(from, &r1, &c1) || !ParseA1(to, &r2, &c2) || r2 < r1 || c2 < c1)
            throw HostError(kHostFailure, "Invalid range address");
        std::lock_guard held(m_state->lock);
        const SimSheet& sheet = m_state->Enter(SimOp::Range, m_doc, m_generation).sheets[m_sheet];
        auto value = [&](int32_t r, int32_t c) {
            auto it = sheet.cells.find({r, c});
            return it == sheet.cells.end() ? Variant() : it->second;
        };
        // A single cell gives a bare Variant, not a 1 × 1 array, as RangeValue promises.
        if (r1 == r2 && c1 == c2)
            return value(r1, c1);
        Array2D block(r2 - r1 + 1, c2 - c1 + 1);
        // Visits stored cells only; the rest of the block keeps its default Empty. For B2:C3 the
        // scan starts at (2, 2) and ends after row 3; D2, key (2, 4), lies between but is dropped
        // by the column test, and B3 lands at place (2, 1).
        for (auto it = sheet.cells.lower_bound({r1, c1}); it != sheet.cells.end() && it->first.first <= r2;
             ++it) {
            const auto [r, c] = it->first;
            if (c >= c1 && c <= c2)
                *block.At(r - r1 + 1, c - c1 + 1) = it->second;
        }
        return block;
    }

    void Advise(SheetEvents* sink) override {
        std::lock_guard held(m_state->lock);
        m_state->Enter(SimOp::AdviseSheet, m_doc, m_generation).sheets[m_sheet].sinks.push_back(sink);
    }

    void Unadvise(SheetEvents* sink) override {
        std::unique_lock held(m_state->lock);
        // Looks the document up directly instead of through Enter, which could throw or use up a
        // busy failure. The generation test leaves the sinks of a reopened document alone.
        auto it = m_state->docs.find(m_doc);
        if (it != m_state->docs.end() && it->second.generation == m_generation)
            Forget(it->second.sheets[m_sheet].sinks, sink);
        // Needed even when the sink was no longer listed: closing the workbook clears the lists
        // but does not wait for a callback in progress.
        m_state->WaitOutCallback(held, sink);
    }

private:
    std::shared_ptr<SimState> m_state;
    int m_doc;
    int m_generation;
    size_t m_sheet;
};

class SimWorkbook : public Workbook {
public:
    SimWorkbook(std::shared_ptr<SimState> state, int doc, int generation)
        : m_state(std::move(state)), m_doc(doc), m_generation(generation) {}

    std::string Name() override {
        std::lock_guard held(m_state->lock);
        return FileNameOf(m_state->Enter(SimOp::WorkbookName, m_doc, m_generation).displayName);
    }

    std::shared_ptr<Worksheet> Sheet(const std::string& name) override {
        std::lock_guard held(m_state->lock);
        const SimDocument& doc = m_state->Enter(SimOp::Sheet, m_doc, m_generation);
        const size_t index = SheetIndex(doc, name);
        if (index == doc.sheets.size())
            return nullptr;
        return std::make_shared<SimWorksheet>(m_state, m_doc, m_generation, index);
    }

    std::shared_ptr<Worksheet> ActiveSheet() override {
        std::lock_guard held(m_state->lock);
        const SimDocument& doc = m_state->Enter(SimOp::ActiveSheet, m_doc, m_generation);
        return std::make_shared<SimWorksheet>(m_state, m_doc, m_generation, doc.active);
    }

    int32_t WorksheetCount() override {
        std::lock_guard held(m_state->lock);
        return static_cast<int32_t>(m_state->Enter(SimOp::WorksheetCount, m_doc, m_generation).sheets.size());
    }

    void ActivateSheet(Worksheet& sheet) override {
        auto* own = dynamic_cast<SimWorksheet*>(&sheet);
        std::lock_guard held(m_state->lock);
        SimDocument& doc = m_state->Enter(SimOp::ActivateSheet, m_doc, m_generation);
        // Tested after Enter, so a busy or closed error takes precedence over a foreign sheet.
        // Comparing ids suffices for the index to be used below, since reopening keeps the sheet
        // list.
        if (own == nullptr || own->Doc() != m_doc)
            throw HostError(kHostFailure, "The sheet is not of this workbook");
        // Recorded before the test for an already active sheet, so Activations also shows requests
        // that cause no event.
        m_state->activations.push_back(FileNameOf(doc.displayName) + "!" + doc.sheets[own->Index()].name);
        if (doc.active == own->Index())
            return;
        doc.active = own->Index();
        // Only queued here; the sinks run later on the event thread, after the lock is released.
        m_state->queue.push_back({SimEvent::Type::Activate, m_doc, own->Index(), 0});
        m_state->changed.notify_all();
    }

    void Advise(WorkbookEvents* sink) override {
        std::lock_guard held(m_state->lock);
        m_state->Enter(SimOp::AdviseWorkbook, m_doc, m_generation).sinks.push_back(sink);
    }

    void Unadvise(WorkbookEvents* sink) override {
        std::unique_lock held(m_state->lock);
        auto it = m_state->docs.find(m_doc);
        if (it != m_state->docs.end() && it->second.generation == m_generation)
            Forget(it->second.sinks, sink);
        m_state->WaitOutCallback(held, sink);
    }

private:
    std::shared_ptr<SimState> m_state;
    int m_doc;
    int m_generation;
};

// One application serves every open document, as a spreadsheet program does.
class SimApplication : public Application {
public:
    explicit SimApplication(std::shared_ptr<SimState> state) : m_state(std::move(state)) {}

    std::shared_ptr<Workbook> OpenWorkbook(const std::string& name) override {
        std::lock_guard held(m_state->lock);
        // Repeats the first two checks of Enter, which cannot be called because no document is
        // known yet.
        if (!m_state->alive)
            throw HostError(kDisconnected, "The spreadsheet host has gone");
        if (m_state->busyLeft > 0 &&
            (m_state->busyOp == SimOp::Any || m_state->busyOp == SimOp::OpenWorkbook)) {
            --m_state->busyLeft;
            throw HostError(m_state->busyCode, "The application is busy");
        }
        // The map runs in order of id, so among open documents with the same file name the one
        // opened first wins.
        for (const auto& [id, doc] : m_state->docs)
            if (doc.open && EqualNoCase(FileNameOf(doc.displayName), name))
                return std::make_shared<SimWorkbook>(m_state, id, doc.generation);
        throw HostError(kHostFailure, "No open workbook of that name");
    }

private:
    std::shared_ptr<SimState> m_state;
};

class SimDocumentObject : public Document {
public:
    SimDocumentObject(std::shared_ptr<SimState> state, int doc, int generation)
        : m_state(std::move(state)), m_doc(doc), m_generation(generation) {}

    std::shared_ptr<Application> GetApplication() override {
        std::lock_guard held(m_state->lock);
        // Called for its checks alone; the application itself is tied to no document.
        m_state->Enter(SimOp::GetApplication, m_doc, m_generation);
        return std::make_shared<SimApplication>(m_state);
    }

private:
    std::shared_ptr<SimState> m_state;
    int m_doc;
    int m_generation;
};

// Kind and name are copies taken at enumeration, so they can be read without the lock and still
// answer after the document is closed. Bind checks that the document is the same one, but takes no
// part in the busy count.
class SimMoniker : public Moniker {
public:
    SimMoniker(std::shared_ptr<SimState> state, int doc, int generation, MonikerKind kind, std::string name)
        : m_state(std::move(state)),
          m_doc(doc),
          m_generation(generation),
          m_kind(kind),
          m_name(std::move(name)) {}

    MonikerKind Kind() override { return m_kind; }
    std::string DisplayName() override { return m_name; }
    std::shared_ptr<Document> Bind() override {
        std::lock_guard held(m_state->lock);
        auto it = m_state->docs.find(m_doc);
        if (!m_state->alive || it == m_state->docs.end() || !it->second.open ||
            it->second.generation != m_generation)
            throw HostError(kDisconnected, "The document has been closed");
        return std::make_shared<SimDocumentObject>(m_state, m_doc, m_generation);
    }

private:
    std::shared_ptr<SimState> m_state;
    int m_doc;
    int m_generation;
    MonikerKind m_kind;
    std::string m_name;
};

}  // namespace

SimHost::SimHost() : m_state(std::make_shared<SimState>()) {
    Platform::Event started(true, false);
    m_thread = std::thread([this, &started] {
        {
            std::lock_guard held(m_state->lock);
            m_state->eventThread = std::this_thread::get_id();
            m_state->eventThreadId = Platform::CurrentThreadId();
        }
        started.Set();
        Deliver();
    });
    // The thread uses the local event by reference, so the constructor must not return before it
    // is set. The wait also ensures that the event thread's ids are filled in before a caller can
    // ask for them.
    started.Wait(0xFFFFFFFF);
}

SimHost::~SimHost() {
    {
        std::lock_guard held(m_state->lock);
        // Changed under the lock, so the event thread cannot miss the wake-up between testing
        // alive and going to sleep.
        m_state->alive = false;
        m_state->changed.notify_all();
    }
    // Waits for a callback in progress, so the host must not be destroyed from inside one: a
    // thread cannot join itself.
    m_thread.join();
}

void SimHost::Deliver() {
    SimState& s = *m_state;
    std::unique_lock held(s.lock);
    for (;;) {
        s.changed.wait(held, [&] { return !s.alive || !s.queue.empty(); });
        // Tested before the queue is read, so events still waiting at shutdown are dropped.
        if (!s.alive)
            return;
        const SimEvent event = s.queue.front();
        s.queue.pop_front();
        s.delivering = true;
        auto doc = s.docs.find(event.doc);
        if (doc != s.docs.end() && doc->second.open) {
            const int generation = doc->second.generation;
            if (event.type == SimEvent::Type::Activate) {
                SimWorksheet sheet(m_state, event.doc, generation, event.sheet);
                // A copy, because callbacks may advise or unadvise while the lock is released,
                // which would invalidate iteration over the live list. A sink added meanwhile gets
                // its first call with a later event.
                const std::vector<WorkbookEvents*> sinks = doc->second.sinks;
                for (WorkbookEvents* sink : sinks) {
                    auto& now = s.docs[event.doc].sinks;
                    if (std::find(now.begin(), now.end(), sink) == now.end())
                        continue;  // disconnected by an earlier callback
                    // Set before the lock is released, so an Unadvise that gets in during the
                    // callback sees that it has to wait.
                    s.sinkInCall = sink;
                    // The callback may call back into host objects, and these take the same
                    // non-recursive mutex.
                    held.unlock();
                    sink->SheetActivate(sheet);
                    held.lock();
                    s.sinkInCall = nullptr;
                    // Wakes an Unadvise that is waiting for this sink; it need not wait for the
                    // remaining sinks of the event.
                    s.changed.notify_all();
                }
            } else {
                const std::vector<SheetEvents*> sinks = doc->second.sheets[event.sheet].sinks;
                for (SheetEvents* sink : sinks) {
                    // Looked up afresh for each sink, since the previous callback ran without the
                    // lock and the workbook may have been closed, which empties the list.
                    auto& now = s.docs[event.doc].sheets[event.sheet].sinks;
                    if (std::find(now.begin(), now.end(), sink) == now.end())
                        continue;
                    s.sinkInCall = sink;
                    held.unlock();
                    if (event.type == SimEvent::Type::Calculate)
                        sink->Calculate();
                    else
                        sink->Change(event.cellCount);
                    held.lock();
                    s.sinkInCall = nullptr;
                    s.changed.notify_all();
                }
            }
        }
        s.delivering = false;
        s.changed.notify_all();
    }
}

std::vector<std::shared_ptr<Moniker>> SimHost::Enumerate() {
    std::lock_guard held(m_state->lock);
    std::vector<std::shared_ptr<Moniker>> monikers;
    for (const auto& [id, doc] : m_state->docs)
        if (doc.open)
            monikers.push_back(
                std::make_shared<SimMoniker>(m_state, id, doc.generation, doc.kind, doc.displayName));
    return monikers;
}

int SimHost::OpenWorkbook(const std::string& displayName, const std::vector<std::string>& sheets,
                          MonikerKind kind) {
    std::lock_guard held(m_state->lock);
    // Ids count up from 1 and are not reused, so an old id cannot come to mean another document.
    const int id = m_state->nextId++;
    SimDocument& doc = m_state->docs[id];
    doc.displayName = displayName;
    doc.kind = kind;
    for (const std::string& name : sheets)
        doc.sheets.push_back(SimSheet{name, {}, {}});
    return id;
}

// Does not wait for a callback in progress; that is left to Unadvise. An unknown id is ignored.
void SimHost::CloseWorkbook(int id) {
    std::unique_lock held(m_state->lock);
    auto it = m_state->docs.find(id);
    if (it == m_state->docs.end())
        return;
    it->second.open = false;
    it->second.sinks.clear();
    for (SimSheet& sheet : it->second.sheets)
        sheet.sinks.clear();
    auto& queue = m_state->queue;
    // Without this, an event fired before the close could reach the sinks of the document once it
    // is reopened.
    queue.erase(std::remove_if(queue.begin(), queue.end(), [id](const SimEvent& e) { return e.doc == id; }),
                queue.end());
}

void SimHost::ReopenWorkbook(int id) {
    std::lock_guard held(m_state->lock);
    auto it = m_state->docs.find(id);
    if (it == m_state->docs.end() || it->second.open)
        return;
    it->second.open = true;
    // Cells, sheets and the active sheet survive; sinks do not, since closing cleared them.
    // Objects from before keep throwing, and new ones come through Enumerate or the application's
    // OpenWorkbook.
    ++it->second.generation;
}

void SimHost::SetCell(int id, const std::string& sheet, int32_t row, int32_t column, const Variant& value) {
    std::lock_guard held(m_state->lock);
    SimDocument& doc = m_state->docs.at(id);
    // Writes the value without firing an event; call FireChange or FireCalculate for that. An
    // unknown id or sheet throws std::out_of_range from at().
    doc.sheets.at(SheetIndex(doc, sheet)).cells[{row, column}] = value;
}

// Moves the active sheet silently: no SheetActivate event and no entry in Activations, unlike
// ActivateSheet. An unknown sheet name changes nothing.
void SimHost::SetActiveSheet(int id, const std::string& sheet) {
    std::lock_guard held(m_state->lock);
    SimDocument& doc = m_state->docs.at(id);
    const size_t index = SheetIndex(doc, sheet);
    if (index < doc.sheets.size())
        doc.active = index;
}

std::string SimHost::ActiveSheetName(int id) {
    std::lock_guard held(m_state->lock);
    const SimDocument& doc = m_state->docs.at(id);
    return doc.sheets.at(doc.active).name;
}

// Returns before the sinks have run; WaitIdle waits for them. The sinks are those advised at
// delivery, not at this call.
void SimHost::FireCalculate(int id, const std::string& sheet) {
    std::lock_guard held(m_state->lock);
    const SimDocument& doc = m_state->docs.at(id);
    if (!doc.open)
        return;
    m_state->queue.push_back({SimEvent::Type::Calculate, id, SheetIndex(doc, sheet), 0});
    m_state->changed.notify_all();
}

void SimHost::FireChange(int id, const std::string& sheet, int64_t cellCount) {
    std::lock_guard held(m_state->lock);
    const SimDocument& doc = m_state->docs.at(id);
    if (!doc.open)
        return;
    m_state->queue.push_back({SimEvent::Type::Change, id, SheetIndex(doc, sheet), cellCount});
    m_state->changed.notify_all();
}

// Replaces an earlier setting instead of adding to it, so a count of 0 ends the busy state.
void SimHost::MakeBusy(int count, int32_t code, SimOp op) {
    std::lock_guard held(m_state->lock);
    m_state->busyLeft = count;
    m_state->busyCode = code;
    m_state->busyOp = op;
}

int SimHost::BusyLeft() {
    std::lock_guard held(m_state->lock);
    return m_state->busyLeft;
}

std::vector<std::string> SimHost::Activations() {
    std::lock_guard held(m_state->lock);
    return m_state->activations;
}

int SimHost::SinkCount(int id) {
    std::lock_guard held(m_state->lock);
    const SimDocument& doc = m_state->docs.at(id);
    size_t n = doc.sinks.size();
    for (const SimSheet& sheet : doc.sheets)
        n += sheet.sinks.size();
    return static_cast<int>(n);
}

uint32_t SimHost::EventThreadId() {
    std::lock_guard held(m_state->lock);
    return m_state->eventThreadId;
}

// False means that the time ran out first. Called from a callback it cannot succeed, since
// delivering stays true until that callback has returned.
bool SimHost::WaitIdle(int ms) {
    std::unique_lock held(m_state->lock);
    return m_state->changed.wait_for(held, std::chrono::milliseconds(ms),
                                     [&] { return m_state->queue.empty() && !m_state->delivering; });
}

}  // namespace Tabrix::Host
