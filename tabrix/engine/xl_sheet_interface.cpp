/*
 * Turns the events of one worksheet into cached cell texts and request handling on a worker
 * thread. An event reads the sheet's block, keeps it as the snapshot and posts the worker; the
 * worker copies the snapshot, builds the cache if needed, serves the requests and refreshes the
 * cache. m_lock guards the snapshot, the cache and the pass flags, and comes after the model's
 * lock when both are held. SetMapDSToConnect gives the block its size, so it has to run before the
 * first read. Teardown goes from events to worker to data.
 */
#include "engine/xl_sheet_interface.h"

#include <algorithm>
#include <chrono>

#include "app/config_dialog.h"
#include "app/log.h"
#include "app/platform/system_info.h"
#include "app/post_manager.h"
#include "app/post_records.h"
#include "app/tabrix_dlg.h"
#include "engine/cell_text.h"
#include "engine/host/a1_address.h"

namespace Tabrix {

using Host::AsciiUpper;
using Host::HostError;
using Host::VariantKind;

namespace {

// Not a limit on the wait: after this time DestroyExcelThread logs the delay and goes on waiting.
constexpr uint32_t kThreadEndWaitMs = 3000;

// The text goes in as an argument of "%s", so a percent sign in a sheet name or host description
// is not read as a format.
void LogErrorEvent(const std::string& text) {
    LogFormatted(kLogError, kEventIdEngine, "%s", text.c_str());
}

void LogWarningEvent(const std::string& text) {
    LogFormatted(kLogWarning, kEventIdNone, "%s", text.c_str());
    ReportWarningEventEx(kEventIdEngine, text.c_str());
}

// Gives the code twice, signed and as hexadecimal, because host errors are usually looked up in
// hexadecimal: -2146827284 comes out as [-2146827284] [800a03ec].
std::string HostErrorText(const HostError& e) {
    return FormatText("[%d] [%x] [%s]", e.Code(), static_cast<unsigned>(e.Code()), e.Description().c_str());
}

// Clears the processing flag on every way out of a pass.
class ProcessingScope {
public:
    ProcessingScope(SUMutex& lock, bool& flag) : m_lock(lock), m_flag(flag) {}
    // Taking the lock can throw, and an exception leaving a destructor would end the process, so
    // it is caught and logged here.
    ~ProcessingScope() {
        try {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            m_flag = false;
        } catch (...) {
            LogErrorEvent(
                "Exception handled in CXlSheetInterface::ElabOnCalculate resetting the processing flag");
        }
    }

private:
    SUMutex& m_lock;
    bool& m_flag;
};

}  // namespace

// wParam carries a plain pointer to the sheet interface, so that object must outlive its worker;
// its destructor waits for the thread for this reason. An exception ends the handling of this
// message and not the thread.
void CExcelThread::OnMessage(uint32_t message, uintptr_t wParam, uintptr_t) {
    if (message != WM_CHECK_REQLINK && message != WM_INIT_CACHE)
        return;
    // Done ahead of the work and outside the try, so the manager hears of the message even when
    // the pass then throws. Messages filtered out above are not reported.
    m_posts.ReceivedPostThread(ThreadId());
    try {
        auto* sheet = reinterpret_cast<CXlSheetInterface*>(wParam);
        if (message == WM_CHECK_REQLINK)
            sheet->ElabOnCalculate();
        else
            sheet->InitCache();
    } catch (...) {
        ReportErrorEventEx(kEventIdEngine, "Exception handled in CExcelThread::PreTranslateMessage");
    }
}

// Messages still queued when the thread ends never reach OnMessage, so no ReceivedPostThread call
// comes for them; the manager is told here by the same thread id.
void CExcelThread::ExitInstance() {
    m_posts.EmptyMail(ThreadId());
}

// Starts the worker first, then looks up the sheet. Neither a failed start nor a HostError leaves
// the constructor as an exception: the object exists in both cases, and m_valid is set to true
// only when the worker runs and the sheet was found. The upper-case name matches the keys the book
// interface searches by.
CXlSheetInterface::CXlSheetInterface(CGlobalManager& model, Host::Workbook& workbook,
                                     const std::string& sheetName)
    : m_model(model), m_sheetName(AsciiUpper(sheetName)) {
    if (CreateExcelThread() != 1) {
        LogFormatted(kLogError, kEventIdNone,
                     "Error creating thread for processing data on Excel event for sheet %s",
                     m_sheetName.c_str());
        const std::string text = FormatText("Waiting for connection to workbook %s sheet %s",
                                            m_bookName.c_str(), m_sheetName.c_str());
        LogFormatted(kLogError, kEventIdNone, "%s", text.c_str());
        ReportWarningEventEx(kEventIdEngine, text.c_str());
        GUILogMessage(kGuiWarning, text.c_str());
        return;
    }
    LogFormatted(kLogInfo, kEventIdNone, "Created thread for processing data on Excel event for sheet %s",
                 m_sheetName.c_str());
    try {
        m_bookName = AsciiUpper(workbook.Name());
        m_sheet = workbook.Sheet(m_sheetName);
        m_valid = m_sheet != nullptr;
        if (!m_valid)
            LogErrorEvent(FormatText("Com Error [0] [0] [sheet not found] on book %s sheet %s",
                                     m_bookName.c_str(), m_sheetName.c_str()));
    } catch (const HostError& e) {
        LogErrorEvent(FormatText("Com Error %s on book %s sheet %s", HostErrorText(e).c_str(),
                                 m_bookName.c_str(), m_sheetName.c_str()));
    }
}

CXlSheetInterface::~CXlSheetInterface() {
    // Whatever the owner did before: no callback after this, no worker.
    if (m_sheet)
        m_sheet->Unadvise(this);
    // A WM_CHECK_REQLINK still queued now finds capture off and returns at once. A pass already
    // past that test runs to its end, and the next call waits for it before the snapshot and the
    // cache are freed.
    m_capture.store(false);
    DestroyExcelThread();
    DestroyData();
    FreeMapXlRowToXlColMap();
    LogFormatted(kLogDebug, kEventIdNone, "%s", "(CXlSheetInterface). Fine ~CXlSheetInterface");
}

void CXlSheetInterface::SetMapDSToConnect(const SheetClassMap& classes) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    m_classes = classes;
    UpdateMaxRange();
}

// Runs with m_lock held by SetMapDSToConnect. The maxima are taken separately, so ranges ending at
// row 40, column 6 and row 25, column 9 give a block of 40 by 9. They only grow here: a later map
// with smaller ranges keeps the larger block.
void CXlSheetInterface::UpdateMaxRange() {
    for (const auto& [className, ranges] : m_classes)
        for (const auto& [seqNo, range] : ranges) {
            m_maxRow = std::max(m_maxRow, range->lastRow);
            m_maxColumn = std::max(m_maxColumn, range->lastColumn);
        }
    LogFormatted(kLogDebug, kEventIdNone, "Max Row=[%d] Max Col=[%d]", m_maxRow, m_maxColumn);
}

// Asking for the state already in force does nothing and returns 1, so the sink is not connected
// twice. 0 is returned only when the host refuses the connection.
int CXlSheetInterface::ChangeEventCaptureStatus(bool on) {
    const char* book = m_bookName.c_str();
    const char* sheet = m_sheetName.c_str();
    if (m_capture.load() == on)
        return 1;
    if (on) {
        // Capturing before the sink is connected: its first event counts.
        m_capture.store(true);
        try {
            m_sheet->Advise(this);
        } catch (const HostError&) {
            // Takes back the early setting, so that a later call with true tries the connection
            // again instead of stopping at the test above.
            m_capture.store(false);
            LogErrorEvent(
                FormatText("Generic error calling DispEventAdvise in book %s, sheet %s ", book, sheet));
            return 0;
        }
        LogFormatted(kLogDebug, kEventIdNone, "Called DispEventAdvise in book %s, sheet %s ", book, sheet);
        return 1;
    }
    // Disconnected before the flag drops: Unadvise waits for a running callback, and that callback
    // still finds capture on and completes its snapshot.
    if (m_sheet)
        m_sheet->Unadvise(this);
    LogFormatted(kLogDebug, kEventIdNone, "Called DispEventUnadvise in book %s, sheet %s ", book, sheet);
    m_capture.store(false);
    return 1;
}

std::string CXlSheetInterface::GetCellAddress(int32_t row, int32_t column) {
    return Host::FormatA1(row, column);
}

// Reads from cell (1,1) to the furthest configured row and column, so array positions equal sheet
// positions and need no offset. Returns null when the block is over the cell limit or the host
// gives something other than an array; a HostError passes through to the caller.
std::unique_ptr<Host::Array2D> CXlSheetInterface::ReadBlock() {
    // Multiplied in 64 bits because the product can pass the 32-bit range: 1048576 rows by 16384
    // columns is 17179869184 cells.
    if (static_cast<int64_t>(m_maxRow) * m_maxColumn > kMaxSheetBlockCells)
        return nullptr;
    Host::RangeValue value = m_sheet->Range(GetCellAddress(1, 1), GetCellAddress(m_maxRow, m_maxColumn));
    if (auto* array = std::get_if<Host::Array2D>(&value))
        return std::make_unique<Host::Array2D>(std::move(*array));
    return nullptr;
}

// First read of the sheet. The host is called on the caller's thread, while the slower work of
// turning cells into text is left to the worker. Once the cache is built the call returns 1
// without touching the host, so it can be repeated.
int CXlSheetInterface::InitializeDSConnection() {
    const char* book = m_bookName.c_str();
    const char* sheet = m_sheetName.c_str();
    try {
        LogFormatted(kLogInfo, kEventIdNone,
                     "CXlSheetInterface::InitializeDSConnection() Initializing cache for book=%s sheet=%s",
                     book, sheet);
        if (m_cacheBuilt.load())
            return 1;
        std::unique_ptr<Host::Array2D> block = ReadBlock();
        if (!block) {
            LogFormatted(kLogError, kEventIdNone, "Error reading data from Excel for book=%s sheet=%s ", book,
                         sheet);
            return 0;
        }
        // The snapshot has to be in place before WM_INIT_CACHE is posted, since the worker may run
        // InitCache at once and takes its copy from m_snapshot.
        if (UpdateData(std::move(*block)) == 0) {
            LogErrorEvent(FormatText("Error Initializing safearray for book=%s sheet=%s", book, sheet));
            return 0;
        }
        PostToWorker(WM_INIT_CACHE,
                     "CXlSheetInterface::InitializeDSConnection(): PostThreadMessage(WM_INIT_CACHE) failed");
        return 1;
    } catch (const HostError& e) {
        LogErrorEvent(
            FormatText("Com Error %s in CXlSheetInterface::InitializeDSConnection on book %s sheet %s",
                       HostErrorText(e).c_str(), book, sheet));
        return 0;
    } catch (...) {
        LogErrorEvent("Exception handled in CXlSheetInterface::InitializeDSConnection");
        return 0;
    }
}

// Returns 0 and logs the caller's text when there is no worker or the post is refused. It does not
// start a worker itself.
int CXlSheetInterface::PostToWorker(uint32_t message, const char* failure) {
    const uint32_t thread = m_thread ? m_thread->ThreadId() : 0;
    if (thread == 0 ||
        m_model.PostManager().SendPostThread(thread, message, reinterpret_cast<uintptr_t>(this), 0) == 0) {
        LogFormatted(kLogError, kEventIdEngine, "%s", failure);
        return 0;
    }
    return 1;
}

// Takes the array by value and moves it in, so the lock is held briefly. On an exception the
// earlier snapshot stays in place and 0 is returned.
int CXlSheetInterface::UpdateData(Host::Array2D array) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        m_snapshot = std::make_unique<Host::Array2D>(std::move(array));
        return 1;
    } catch (...) {
        LogErrorEvent(FormatText("CXlSheetInterface::UpdateData SafeArrayCopy failed hr=%d; %s %s", 0,
                                 m_bookName.c_str(), m_sheetName.c_str()));
        return 0;
    }
}

// Hands out a separate copy, so a pass can work through it without m_lock while an event replaces
// the snapshot. Null means either that nothing has been read yet or that the copy failed.
std::unique_ptr<Host::Array2D> CXlSheetInterface::GetData() {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        return m_snapshot ? std::make_unique<Host::Array2D>(*m_snapshot) : nullptr;
    } catch (...) {
        LogErrorEvent(FormatText("CXlSheetInterface::GetData Failed; hr: <%d>; <%s>; <%s>; <%s>", 0,
                                 "E_OUTOFMEMORY", m_bookName.c_str(), m_sheetName.c_str()));
        return nullptr;
    }
}

// Called from the destructor, so an exception from the lock has to stop here.
void CXlSheetInterface::DestroyData() {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        m_snapshot.reset();
    } catch (...) {
        LogErrorEvent(FormatText("CXlSheetInterface::DestroyData failed hr %d; %s %s", 0, m_bookName.c_str(),
                                 m_sheetName.c_str()));
    }
}

// Turns one cell of the block into the text that is cached. It returns 1 whenever text holds a
// usable result, and that includes kDataSourceError for a cell that cannot be read or formatted; 0
// comes only from an exception, with text left empty.
int CXlSheetInterface::GetCellValue(const Host::Array2D* array, int32_t row, int32_t column,
                                    std::string* text) {
    const char* book = m_bookName.c_str();
    const char* sheet = m_sheetName.c_str();
    try {
        text->clear();
        // A position outside the configured block counts as an empty cell and not as an error:
        // with a block of 40 by 9, row 41 gives an empty text and 1.
        if (row < 1 || row > m_maxRow || column < 1 || column > m_maxColumn)
            return 1;
        const Host::Variant* value = array != nullptr ? array->At(row, column) : nullptr;
        if (value == nullptr) {
            LogErrorEvent(
                FormatText("CXlSheetInterface::GetCellValue failed: could not read cell (%d,%d) from book %s",
                           row, column, book));
            *text = Engine::kDataSourceError;
            return 1;
        }
        // Marks the kinds whose text comes from the sheet or a conversion and still needs cutting
        // and masking. Empty, error, date and number cells return from inside the switch and skip
        // both steps.
        bool isText = false;
        switch (value->Kind()) {
            case VariantKind::Empty:
                return 1;
            case VariantKind::Error:
                LogFormatted(
                    kLogError, kEventIdNone,
                    "CXlSheetInterface::GetCellValue failed: varValue.vt == VT_ERROR (%d,%d) from book %s %s",
                    row, column, book, sheet);
                *text = Engine::kDataSourceError;
                return 1;
            case VariantKind::Date:
                if (!Engine::FormatDate(value->NumberValue(), text)) {
                    LogFormatted(kLogError, kEventIdNone,
                                 "CXlSheetInterface::GetCellValue failed: varValue.vt == VT_DATE (%d,%d) "
                                 "from book %s %s",
                                 row, column, book, sheet);
                    *text = Engine::kDataSourceError;
                }
                return 1;
            case VariantKind::Number:
                if (!Engine::FormatNumber(value->NumberValue(), text))
                    *text = Engine::kDataSourceError;
                return 1;
            case VariantKind::Text:
                *text = value->TextValue();
                isText = true;
                break;
            case VariantKind::Logical:
                *text = Engine::LogicalText(value->LogicalValue());
                isText = true;
                break;
            case VariantKind::Other:
                if (!value->OtherConvertible()) {
                    *text = Engine::kDataSourceError;
                    return 1;
                }
                *text = value->TextValue();
                isText = true;
                break;
        }
        if (isText) {
            // The kept length is one below the configured size, so 256 leaves 255. The floor at 0
            // matters for a size of 0: -1 cast to size_t would be a huge number and nothing would
            // be cut.
            const size_t keep = static_cast<size_t>(std::max<int32_t>(CacheMaxBufSize() - 1, 0));
            if (text->size() >= keep) {
                Engine::CutAtCharacter(*text, keep);
                LogWarningEvent(
                    FormatText("CXlSheetInterface::GetCellValue in book %s %s. Cell size exceed maximum "
                               "cache cell size read in configuration file",
                               book, sheet));
            }
            if (Engine::MaskCellText(*text)) {
                // InitializeSheetCache and UpdateSheetCacheEx call this with m_lock already held,
                // so the lock must allow the same thread to enter again.
                SUMutexGuard held(m_lock, kGuardTimeoutMs);
                // The text is masked at each read, but insert reports true only the first time a
                // cell enters the set, so recalculations do not repeat the warning.
                if (m_maskedCells.insert({row, column}).second)
                    LogFormatted(
                        kLogWarning, kEventIdNone,
                        "CXlSheetInterface::GetCellValue in book %s %s. Cell (%d,%d) holds field separators "
                        "(ESC or EM): replaced by '%c'",
                        book, sheet, row, column, Engine::kSeparatorSubstitute);
            }
        }
        return 1;
    } catch (...) {
        LogErrorEvent(
            FormatText("Exception handled in CXlSheetInterface::GetCellValue row <%d>; col <%d>; <%s %s>",
                       row, column, book, sheet));
        text->clear();
        return 0;
    }
}

void CXlSheetInterface::OnCalculate() {
    // Read before SetStartTickCount below overwrites it. It serves only the logged difference,
    // where 0 stands for no earlier time and the value is capped to fit an int.
    const uint64_t last = m_model.GetStartTickCount();
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
    LogFormatted(kLogDebug, kEventIdNone, "OnCalculate on sheet %s book %s diff=%d", m_sheetName.c_str(),
                 m_bookName.c_str(),
                 last == 0 ? 0 : static_cast<int>(std::min<uint64_t>(now - last, INT32_MAX)));
    m_model.SetStartTickCount();
    TakeSnapshot();
}

void CXlSheetInterface::OnChange(int64_t cellCount) {
    LogFormatted(kLogDebug, kEventIdNone, "Onchange on sheet %s", m_sheetName.c_str());
    m_model.SetStartTickCount();
    // 256 and 65536 cells are a whole row and a whole column on a sheet of 65536 rows by 256
    // columns. The count only chooses a warning; the snapshot is taken for a change of any size.
    if (cellCount == 256)
        LogWarningEvent(FormatText("Removed row on sheet %s ", m_sheetName.c_str()));
    else if (cellCount == 65536)
        LogWarningEvent(FormatText("Removed column on sheet %s ", m_sheetName.c_str()));
    TakeSnapshot();
}

// Shared end of both events: read, store, then post, in that order, so the worker finds the new
// block. When ReadBlock gives null the earlier snapshot stays and the worker is posted all the
// same.
void CXlSheetInterface::TakeSnapshot() {
    const char* book = m_bookName.c_str();
    const char* sheet = m_sheetName.c_str();
    try {
        if (!m_capture.load()) {
            LogFormatted(kLogWarning, kEventIdNone, "Event capture disabled for sheet %s book %s", sheet,
                         book);
            return;
        }
        if (std::unique_ptr<Host::Array2D> block = ReadBlock()) {
            if (UpdateData(std::move(*block)) == 0) {
                LogErrorEvent(FormatText("Error reading data from sheet %s book %s", sheet, book));
                return;
            }
        }
        LogFormatted(kLogDebug, kEventIdNone, "UpdateData on sheet %s book %s", sheet, book);
        {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            // A running pass may have copied the older snapshot, so it is told to post another
            // pass when it ends. With no pass running this sets false, as the message posted below
            // is enough.
            m_pending = m_processing;
        }
        PostToWorker(WM_CHECK_REQLINK,
                     "CXlSheetInterface::OnCalculate(): PostThreadMessage(WM_CHECK_REQLINK) failed");
    } catch (const HostError& e) {
        LogErrorEvent(FormatText("Com Error %s in CXlSheetInterface::OnCalculate on book %s sheet %s",
                                 HostErrorText(e).c_str(), book, sheet));
    } catch (...) {
        LogErrorEvent("Exception handled in CXlSheetInterface::OnCalculate");
    }
}

// Creates a cache entry for each configured field in each row of each range: rows 5 to 7 with 3
// fields make 9 cells. Returns 1 at once when the cache exists, and 0 without a snapshot or after
// an exception, leaving m_cacheBuilt false so that a later pass tries again.
int CXlSheetInterface::InitializeSheetCache(const Host::Array2D* snapshot) {
    const char* sheet = m_sheetName.c_str();
    try {
        LogFormatted(kLogDebug, kEventIdNone, "Initializing Cache on sheet %s", sheet);
        LogFormatted(kLogInfo, kEventIdEngine, "Initializing Cache on sheet %s", sheet);
        if (m_cacheBuilt.load())
            return 1;
        m_model.SetStartTickCount();
        if (snapshot == nullptr) {
            LogFormatted(kLogError, kEventIdNone, "%s",
                         "Error CXlSheetInterface::InitializeSheetCache: no data available");
            return 0;
        }
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        std::string text;
        for (const auto& [className, ranges] : m_classes)
            for (const auto& [seqNo, range] : ranges)
                for (int32_t row = range->firstRow; row <= range->lastRow; ++row)
                    for (const auto& [field, column] : range->fields) {
                        auto cached = m_cache.find(row);
                        // Ranges may share cells, and an attempt broken off by an exception may
                        // have left some behind; an entry already present is kept and not read
                        // again.
                        if (cached != m_cache.end() && cached->second.count(column) != 0)
                            continue;
                        if (GetCellValue(snapshot, row, column, &text) != 1)
                            continue;
                        auto cell = std::make_unique<CCacheCell>();
                        cell->text.Set(text.c_str());
                        m_cache[row][column] = std::move(cell);
                    }
        // Set only after the loops are through, so other methods never take a half-filled cache
        // for a complete one.
        m_cacheBuilt.store(true);
        return 1;
    } catch (...) {
        LogErrorEvent(
            FormatText("Exception handled in CXlSheetInterface::InitializeSheetCache on sheet %s", sheet));
        return 0;
    }
}

// Handles WM_INIT_CACHE. If a calculate pass has already built the cache, the first call does
// nothing and the second brings the cells up to the latest snapshot. Both use one copy, so they
// see the same data.
int CXlSheetInterface::InitCache() {
    std::unique_ptr<Host::Array2D> copy = GetData();
    InitializeSheetCache(copy.get());
    UpdateSheetCacheEx(copy.get());
    return 1;
}

// Refreshes the cells that are already cached and adds none. In a pass it has to follow the
// request steps, which run while the cache still holds the texts from before this snapshot.
int CXlSheetInterface::UpdateSheetCacheEx(const Host::Array2D* snapshot) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        std::string text;
        for (auto& [row, cells] : m_cache)
            for (auto& [column, cell] : cells) {
                // A marked cell is skipped for this one refresh and loses its mark; the next
                // refresh compares it with the snapshot again.
                if (cell->changed != 0) {
                    cell->changed = 0;
                    continue;
                }
                if (GetCellValue(snapshot, row, column, &text) == 1 &&
                    !Host::EqualNoCase(text, cell->text.Get()))
                    cell->text.Set(text.c_str());
            }
        return 1;
    } catch (...) {
        LogErrorEvent("Exception handled in CXlSheetInterface::UpdateSheetCacheEx");
        return 1;
    }
}

// One pass over the latest snapshot, run by the worker for WM_CHECK_REQLINK. It returns 0 when the
// cache cannot be built or an exception is caught, else 1, also when capture is off and nothing is
// done.
int CXlSheetInterface::ElabOnCalculate() {
    const char* book = m_bookName.c_str();
    const char* sheet = m_sheetName.c_str();
    try {
        LogFormatted(kLogDebug, kEventIdNone, "CXlSheetInterface::ElabOnCalculate Inizio on sheet %s book %s",
                     sheet, book);
        if (!m_capture.load()) {
            LogFormatted(kLogWarning, kEventIdNone, "Event capture disabled for sheet %s book %s", sheet,
                         book);
            return 1;
        }
        bool run = false;
        {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            // Test and set happen under one lock, so two callers cannot both start a pass.
            run = !m_processing;
            m_processing = true;
        }
        if (run) {
            // Declared before the model guard, so it is destroyed after it: the model's lock is
            // already released when the flag is cleared under m_lock. It also covers the early
            // return below.
            ProcessingScope processing(m_lock, m_processing);
            LogFormatted(kLogDebug, kEventIdNone, "Processing update on sheet %s book %s INIZIO", sheet,
                         book);
            std::unique_ptr<Host::Array2D> copy = GetData();
            // Normally InitCache has built the cache by now; an event handled before WM_INIT_CACHE
            // makes this pass do it.
            const bool buildsCache = !m_cacheBuilt.load();
            if (buildsCache && InitializeSheetCache(copy.get()) == 0)
                return 0;
            // The model's lock comes before the sheet's, as everywhere; a
            // sheet whose workbook interface has left the model serves no
            // request.
            SUMutexGuard model(m_model.ModelLock(), kGuardTimeoutMs);
            // Asked under the model's lock, which stays held until the pass ends, so the answer is
            // not outdated while requests are served. A sheet that is no longer live still
            // refreshes its own cache.
            const bool serves = m_model.IsLiveSheet(*this);
            if (serves) {
                CheckReqSolvedEx(copy.get());
                LogFormatted(kLogDebug, kEventIdNone,
                             "Processing update on sheet %s book %s dopo CheckReqSolvedEx", sheet, book);
                GetReqSolvedValue(copy.get());
                LogFormatted(kLogDebug, kEventIdNone,
                             "Processing update on sheet %s book %s dopo GetReqSolvedValueEx", sheet, book);
            }
            // A pass that built the cache leaves no cell marked changed.
            UpdateSheetCacheEx(copy.get());
            if (serves) {
                m_model.SolveAllRequestOnFile(m_bookName);
                LogFormatted(kLogDebug, kEventIdNone,
                             "Processing update on sheet %s book %s dopo SolveAllRequestOnFile", sheet, book);
            }
            LogFormatted(kLogDebug, kEventIdNone, "Processing update on sheet %s book %s FINE", sheet, book);
        }
        bool again = false;
        {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            // Read and cleared under one lock, so a snapshot arriving in between is not lost. For
            // example, if block B is stored while a pass works on A, the flag is true here and the
            // post below brings a pass that copies B.
            again = m_pending;
            m_pending = false;
        }
        if (again) {
            LogFormatted(kLogInfo, kEventIdNone, "Processing pending update on sheet %s book %s", sheet,
                         book);
            PostToWorker(WM_CHECK_REQLINK,
                         "CXlSheetInterface::ElabOnCalculate(): PostThreadMessage(WM_CHECK_REQLINK) failed");
        }
        return 1;
    } catch (...) {
        LogErrorEvent("Exception handled in CXlSheetInterface::ElabOnCalculate");
        return 0;
    }
}

// Returns 1 when a worker exists or was started, -1 when the start fails. m_thread is set only
// after Start succeeds, so a non-null m_thread means a started worker.
int CXlSheetInterface::CreateExcelThread() {
    if (m_thread)
        return 1;
    auto thread = std::make_unique<CExcelThread>(m_model.PostManager());
    if (!thread->Start()) {
        LogErrorEvent("CXlSheetInterface::CreateExcelThread. AfxBeginThread failed");
        return -1;
    }
    m_thread = std::move(thread);
    LogFormatted(kLogInfo, kEventIdNone, "CreateExcelThread thread_id=%d",
                 static_cast<int>(m_thread->ThreadId()));
    return 1;
}

// More than a getter: without a worker it starts one, so a call after DestroyExcelThread brings up
// a new thread that has to be ended again. 0 means the start failed.
uint32_t CXlSheetInterface::GetExcelThreadID() {
    if (!m_thread && CreateExcelThread() != 1)
        return 0;
    return m_thread->ThreadId();
}

// Can be called repeatedly; without a worker it returns 1 at once. A pass under way may still need
// the model's lock and m_lock to finish, so a caller holding either one delays the end.
int CXlSheetInterface::DestroyExcelThread() {
    if (!m_thread)
        return 1;
    const uint32_t id = m_thread->ThreadId();
    if (Platform::PostThreadMessage(id, Platform::WM_QUIT, 0, 0) != 0)
        LogFormatted(kLogError, kEventIdEngine,
                     "CXlSheetInterface::DestroyExcelThread: PostThreadMessage(WM_QUIT) to "
                     "thread %d failed",
                     static_cast<int>(id));
    if (m_thread->WaitForEnd(kThreadEndWaitMs) != Platform::WAIT_OBJECT_0) {
        LogFormatted(kLogError, kEventIdEngine,
                     "CXlSheetInterface::DestroyExcelThread: thread %d of sheet %s has not ended within %u "
                     "ms; waiting "
                     "for it",
                     static_cast<int>(id), m_sheetName.c_str(), kThreadEndWaitMs);
        // Waits without limit, because a worker left running would go on using this object through
        // its plain pointer after it is gone.
        m_thread->WaitForEnd(0xFFFFFFFF);
    }
    m_thread.reset();
    return 1;
}

// Meant for teardown: it empties the cache but leaves m_cacheBuilt as it is, so
// InitializeSheetCache would not fill it again afterwards.
void CXlSheetInterface::FreeMapXlRowToXlColMap() {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        m_cache.clear();
    } catch (...) {
        LogErrorEvent("Exception handled in CXlSheetInterface::FreeMapXlRowToXlColMap");
    }
    LogFormatted(kLogDebug, kEventIdNone,
                 "(CXlSheetInterface). Eseguita FreeMapXlRowToXlColMap on sheet %s book %s",
                 m_sheetName.c_str(), m_bookName.c_str());
}

// Copies the text out under the lock, since the worker may replace it at any moment. For a cell
// that is not cached it returns false and leaves text untouched.
bool CXlSheetInterface::CachedText(int32_t row, int32_t column, std::string* text) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto r = m_cache.find(row);
    if (r == m_cache.end())
        return false;
    auto c = r->second.find(column);
    if (c == r->second.end())
        return false;
    *text = c->second->text.Get();
    return true;
}

}  // namespace Tabrix
