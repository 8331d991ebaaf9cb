/*
 * Turns configuration records into a table of classes and binds those classes to the workbooks
 * that are open. Records must arrive in the order class, range, field; ReadConfiguration then
 * builds per-file indexes with raw pointers into the classes, so an indexed class takes no more
 * records until FreeGMMaps has emptied the model. Each tick compares the open documents with those
 * already known, resets the flag of a closed file and tries to bind files whose flag is 0.
 * Interfaces dropped under the model lock wait in m_retired until FreeRetired destroys them, since
 * their destruction joins worker threads.
 */
#include "engine/global_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/config_dialog.h"
#include "app/log.h"
#include "app/tabrix_dlg.h"
#include "engine/host/a1_address.h"
#include "engine/xl_book_interface.h"

namespace Tabrix {

using Host::AsciiUpper;
using Host::HostError;

namespace {

// Steady clock, so a change of the wall clock never moves the value; its origin is arbitrary, and
// only differences between two readings mean something.
uint64_t MonotonicMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The text goes in as an argument of "%s": a percent sign in a class or file name is printed, not
// taken as a format.
void LogError(const std::string& text) {
    LogFormatted(kLogError, kEventIdEngine, "%s", text.c_str());
}

// The code appears twice, signed decimal and then its bits in hexadecimal: -1 is logged as [-1]
// [ffffffff].
void LogHostError(const HostError& e, const char* operation) {
    LogError(FormatText("Com Error [%d] [%x] [%s] in CGlobalManager::%s", e.Code(),
                        static_cast<unsigned>(e.Code()), e.Description().c_str(), operation));
}

}  // namespace

// The wait is clamped first because it divides the limit for the attempts; at 1 or more it cannot
// divide by zero. With the limit 5, a wait of 3 and 4 attempts become 3 and 1 (5 / 3 is 1), and a
// wait of 10 with 2 attempts becomes 5 and 1.
bool EngineSettings::Clamp() {
    const EngineSettings before = *this;
    waitConnexcTime = std::clamp(waitConnexcTime, 1, kMaxLinkPauseSeconds);
    maxNumAttempConnexc = std::clamp(maxNumAttempConnexc, 0, kMaxLinkPauseSeconds / waitConnexcTime);
    return before.waitConnexcTime != waitConnexcTime || before.maxNumAttempConnexc != maxNumAttempConnexc;
}

// "/HOME/A/BOOK.ODS" gives "BOOK.ODS"; a name that ends in a separator gives an empty file name.
// The body reads m_displayName because the parameter has already been moved from.
CWorkbookFile::CWorkbookFile(std::string displayName) : m_displayName(std::move(displayName)) {
    const size_t cut = m_displayName.find_last_of("/\\");
    m_fileName = cut == std::string::npos ? m_displayName : m_displayName.substr(cut + 1);
}

CGlobalManager::CGlobalManager(Host::RunningTable& host, CPostManager& posts, EngineSettings settings)
    : m_host(host), m_posts(posts), m_settings(settings) {
    // Copied before Clamp changes the values, so that the warning can show both the given and the
    // used ones.
    const EngineSettings given = m_settings;
    if (m_settings.Clamp())
        LogFormatted(
            kLogWarning, kEventIdNone,
            "WAIT_CONNEXC_TIME %d and MAX_NUM_ATTEMP_CONNEXC %d exceed the linking limits. Values %d and %d "
            "will be used",
            given.waitConnexcTime, given.maxNumAttempConnexc, m_settings.waitConnexcTime,
            m_settings.maxNumAttempConnexc);
}

// FreeGMMaps does not touch m_requestsByClass; the requests are freed by the second call, once the
// interfaces and their workers are gone.
CGlobalManager::~CGlobalManager() {
    FreeGMMaps();
    FreeMapClNameRequests();
}

// Compares addresses, not names: the question is whether this very object is pointed to by the
// file index. The caller holds the model lock.
bool CGlobalManager::IsIndexed(const ClassInfo& info) const {
    for (const auto& [file, classes] : m_classesByFile)
        for (const auto& [name, indexed] : classes)
            if (indexed == &info)
                return true;
    return false;
}

// A second record for a class that is not yet indexed replaces the first, and ranges and fields
// already added to it are lost.
int CGlobalManager::CreateClassInfo(const std::string& className, const std::string& subscribeClassName,
                                    const std::string& fileName) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        if (className.empty() || subscribeClassName.empty() || fileName.empty()) {
            LogError(
                FormatText("CGlobalManager::CreateClassInfo: class [%s] refused: empty ClassName, "
                           "SubscribeClassName or FileName",
                           className.c_str()));
            return 0;
        }
        auto it = m_classes.find(className);
        if (it != m_classes.end() && IsIndexed(*it->second)) {
            // Bound sheets point into the linked class; the next reload replaces it.
            LogError(
                FormatText("CGlobalManager::CreateClassInfo: class [%s] is linked already, record refused",
                           className.c_str()));
            return 0;
        }
        auto info = std::make_unique<ClassInfo>();
        info->className = className;
        info->subscribeClassName = subscribeClassName;
        info->fileName = fileName;
        m_classes[className] = std::move(info);  // a replaced class goes with its ranges
        return 1;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::CreateClassInfo");
        return 0;
    }
}

// The class keeps ownership of the result. The caller holds the model lock and uses the pointer
// only under it, since a later record with the same number destroys the range.
ClassRangeInfo* CGlobalManager::FindRange(const std::string& className, int32_t rangeSeqNo) {
    auto c = m_classes.find(className);
    if (c == m_classes.end())
        return nullptr;
    auto r = c->second->ranges.find(rangeSeqNo);
    return r == c->second->ranges.end() ? nullptr : r->second.get();
}

// Returns 0 without a log line when the class is unknown or already indexed; out-of-bounds values
// are logged. A repeated rangeSeqNo replaces the earlier range together with its fields.
int CGlobalManager::CreateClassRangeInfo(const std::string& className, int32_t rangeSeqNo,
                                         const std::string& sheetName, int32_t firstRow, int32_t lastRow,
                                         int32_t firstColumn, int32_t lastColumn) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto c = m_classes.find(className);
        if (c == m_classes.end() || IsIndexed(*c->second))
            return 0;
        const bool rowsOk = firstRow >= 1 && firstRow <= lastRow && lastRow <= kMaxSheetRow;
        const bool columnsOk = lastColumn >= 1 && lastColumn <= kMaxSheetColumn;
        // The block is counted from row 1 and column 1, whatever firstRow is. At 4194304 cells, a
        // range down to row 1048576 may reach column 4, and one out to column 16384 may reach row
        // 256. The product is taken in 64 bits because 1048576 * 16384 does not fit in 32.
        if (sheetName.empty() || !rowsOk || !columnsOk ||
            static_cast<int64_t>(lastRow) * lastColumn > kMaxSheetBlockCells) {
            LogError(
                FormatText("CGlobalManager::CreateClassRangeInfo: range %d of class [%s] refused: sheet [%s] "
                           "rows %d..%d last column %d",
                           rangeSeqNo, className.c_str(), sheetName.c_str(), firstRow, lastRow, lastColumn));
            return 0;
        }
        auto range = std::make_unique<ClassRangeInfo>();
        range->sheetName = sheetName;
        range->rangeSeqNo = rangeSeqNo;
        range->firstRow = firstRow;
        range->lastRow = lastRow;
        range->firstColumn = firstColumn;
        range->lastColumn = lastColumn;
        c->second->ranges[rangeSeqNo] = std::move(range);
        return 1;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::CreateClassRangeInfo");
        return 0;
    }
}

// Needs the class and its range to exist already. A repeated field name overwrites the column of
// the earlier one.
int CGlobalManager::CreateFieldInfo(const std::string& className, int32_t rangeSeqNo,
                                    const std::string& classFieldName, int32_t xlsColumn,
                                    int32_t classFieldKey) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        ClassRangeInfo* range = FindRange(className, rangeSeqNo);
        // FindRange has just found the class, so operator[] cannot insert an empty entry here; the
        // null test must stay first for that to hold.
        if (range == nullptr || IsIndexed(*m_classes[className]))
            return 0;
        if (classFieldName.empty() || xlsColumn < 1 || xlsColumn > range->lastColumn) {
            LogError(FormatText(
                "CGlobalManager::CreateFieldInfo: field [%s] of class [%s] range %d refused: "
                "column %d outside 1..%d",
                classFieldName.c_str(), className.c_str(), rangeSeqNo, xlsColumn, range->lastColumn));
            return 0;
        }
        range->fields[classFieldName] = xlsColumn;
        std::vector<std::string>& keys = m_classes[className]->keyFields;
        // Key value 2 marks a key field. Keys belong to the class and not to the range, so a field
        // mapped in several ranges is listed once, at the place of its first arrival.
        if (classFieldKey == 2 && std::find(keys.begin(), keys.end(), classFieldName) == keys.end())
            keys.push_back(classFieldName);
        return 1;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::CreateFieldInfo");
        return 0;
    }
}

// Returns copies, which stay valid after the lock is released and the classes are replaced.
std::vector<std::string> CGlobalManager::ClassNames() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    std::vector<std::string> names;
    for (const auto& [name, info] : m_classes)
        names.push_back(name);
    return names;
}

// Stops at the first class that cannot be indexed and returns 0; the classes handled before it
// stay indexed.
int CGlobalManager::ReadConfiguration() {
    try {
        {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            for (auto& [name, info] : m_classes)
                if (UpdateListaDSExcelToConnect(*info) == 0)
                    return 0;
        }
        // Done after the model lock is released: the dialog's lock comes before the model's in the
        // lock order, so calling the dialog with the model held could deadlock.
        if (CTabrixDlg* dialog = TheDialog())
            dialog->EnableLoginMenu(true);
        return 1;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::ReadConfiguration");
        return 0;
    }
}

// Puts one class into the indexes. From then on IsIndexed is true for it and the creation
// operations refuse its records. A class without ranges enters m_classesByFile but adds nothing to
// m_rangesByFile, which InitializeClassLink later reports as nothing to link.
int CGlobalManager::UpdateListaDSExcelToConnect(ClassInfo& info) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        // The scan upper-cases the names of open documents too, so the two sides can be compared
        // as plain map keys.
        info.fileName = AsciiUpper(info.fileName);
        // emplace keeps an existing entry: a further class of the same file does not reset a flag
        // that is already 1. Likewise, the first class to use a subscribeClassName keeps it.
        m_connectionFlags.emplace(info.fileName, 0);
        m_subscriptionClasses.emplace(info.subscribeClassName, info.className);
        m_classesByFile[info.fileName][info.className] = &info;
        for (auto& [seqNo, range] : info.ranges) {
            // Sheet names that differ only in letter case, such as "Data" and "DATA", end up under
            // one key with their ranges side by side.
            range->sheetName = AsciiUpper(range->sheetName);
            m_rangesByFile[info.fileName][range->sheetName][info.className][seqNo] = range.get();
        }
        return 1;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::UpdateListaDSExcelToConnect");
        return 0;
    }
}

// Works in three steps: empty the model under the lock, stop the workers without it, then destroy
// what was taken out. The two local maps stand outside the try block so that the handler can still
// release them in the right order. The result is 0 on failure too.
int CGlobalManager::FreeGMMaps() {
    std::map<std::string, std::unique_ptr<CXlBookInterface>> books;
    std::map<std::string, std::unique_ptr<ClassInfo>> classes;
    try {
        {
            // Nothing can be bound or linked once the indexes are empty; the
            // interfaces and classes leave the model here and go below.
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            books.swap(m_bookInterfaces);
            m_workbooksInRot.clear();
            m_connectionFlags.clear();
            m_rangesByFile.clear();
            m_classesByFile.clear();
            m_subscriptionClasses.clear();
            classes.swap(m_classes);
        }
        // Capture is switched off in every book before the first one's threads are stopped, in a
        // separate loop.
        for (auto& [name, book] : books)
            book->ChangeEventCaptureStatus(false);
        // The workers may be mid-pass: they end without the model lock.
        for (auto& [name, book] : books)
            book->StopSheetThreads();
        FreeRetired();
        {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            books.clear();  // the interfaces point into the classes' ranges
            classes.clear();
        }
        LogFormatted(kLogInfo, kEventIdNone, "%s", "(CGlobalManager). Eseguita FreeGMMaps");
        // Back to 0, the value that stands for no event yet.
        m_lastEvent.store(0);
        return 0;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::FreeGMMaps");
        // Books before classes here too; left to the end of scope, the maps would be destroyed the
        // other way round.
        books.clear();
        classes.clear();
        return 0;
    }
}

// At least 1, because 0 is reserved for no event. The value is atomic, so the event thread and the
// workers need not wait for the model lock.
void CGlobalManager::SetStartTickCount() {
    m_lastEvent.store(std::max<uint64_t>(MonotonicMs(), 1));
}

// FilesToConnect returns a copy, so the binding runs without the model lock. A file that fails
// keeps flag 0 and is tried again on the next tick. The scan's result is not tested: after a
// failed scan the earlier list of open workbooks is used.
void CGlobalManager::ScanTick() {
    LeggiListaFileDallaROT();
    for (const std::string& file : FilesToConnect())
        if (ConnectFile(file) == 0)
            SetConnectionFlag(file, 1);
}

// Returns 0, -3 when the host cannot be enumerated, or -1 for another exception. A failed
// enumeration leaves the known workbooks as they are, whereas an empty but successful one counts
// as all of them closed.
int CGlobalManager::LeggiListaFileDallaROT() {
    int result = 0;
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        m_pTmpListaFileExcelInROT.clear();
        std::vector<std::shared_ptr<Host::Moniker>> monikers;
        try {
            monikers = m_host.Enumerate();
        } catch (const HostError& e) {
            LogError("EnumRunning()");
            ReportErrorEventEx(kEventIdEngine, "EnumRunning()");
            return -3;
        }
        for (const auto& moniker : monikers) {
            std::string name;
            // Handled per document, so one that fails to give its name is skipped and the rest are
            // still listed.
            try {
                if (moniker->Kind() != Host::MonikerKind::File)
                    continue;
                name = moniker->DisplayName();
            } catch (const HostError&) {
                LogError("GetDisplayName failed!");
                continue;
            }
            name = AsciiUpper(name);
            // A search for the substring, so ".XLS" also accepts ".XLSX" and ".XLSM".
            if (name.find(".XLS") != std::string::npos || name.find(".ODS") != std::string::npos)
                m_pTmpListaFileExcelInROT.push_back(name);
        }
        LogFormatted(kLogDebug, kEventIdNone, "There are %d files in m_pTmpListaFileExcelInROT list",
                     static_cast<int>(m_pTmpListaFileExcelInROT.size()));
        AggiornaListaFileMoniker();
    } catch (...) {
        LogError("Exception handled in CGlobalManager::LeggiListaFileDallaROT");
        result = -1;
    }
    // Placed after the try block because the lock guard ends with it; the interfaces put aside by
    // AggiornaListaFileMoniker must be destroyed without the lock.
    FreeRetired();
    return result;
}

// Reconciles both ways and uses up the scan's list. With A and B known and B and C found, B is
// struck from the list and stays, A is dropped with its requests and interface, and C, left over
// in the list, is added as new.
int CGlobalManager::AggiornaListaFileMoniker() {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        std::vector<std::string>& found = m_pTmpListaFileExcelInROT;
        for (auto it = m_workbooksInRot.begin(); it != m_workbooksInRot.end();) {
            if (!it->second) {
                it = m_workbooksInRot.erase(it);
                continue;
            }
            auto known = std::find(found.begin(), found.end(), it->first);
            if (known != found.end()) {
                found.erase(known);
                ++it;
                continue;
            }
            // m_workbooksInRot is keyed by the full display name, while flags and interfaces are
            // keyed by the file name alone. It is a copy, and the requests are deleted while the
            // interface is still in its map.
            const std::string fileName = it->second->GetFileName();
            DeleteRequestOnFile(fileName);
            auto book = m_bookInterfaces.find(fileName);
            if (book != m_bookInterfaces.end()) {
                const std::string text = FormatText("Workbook %s not available", it->first.c_str());
                LogFormatted(kLogWarning, kEventIdNone, "%s", text.c_str());
                ReportWarningEventEx(kEventIdEngine, text.c_str());
                GUILogMessage(kGuiInformation, text.c_str());
                book->second->SetCaptureAllowed(false);
                // Only moved aside, as the model lock is held here. The move leaves a null pointer
                // in the map, so the entry must be erased at once.
                m_retired.push_back(std::move(book->second));
                m_bookInterfaces.erase(book);
            }
            // Flag 0 makes the file a candidate for binding again as soon as an open document has
            // that name.
            auto flag = m_connectionFlags.find(fileName);
            if (flag != m_connectionFlags.end())
                flag->second = 0;
            it = m_workbooksInRot.erase(it);
        }
        for (const std::string& name : found) {
            m_workbooksInRot[name] = std::make_unique<CWorkbookFile>(name);
            LogFormatted(kLogInfo, kEventIdNone, "Workbook %s found in ROT", name.c_str());
        }
        return 0;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::AggiornaListaFileMoniker");
        return 0;
    }
}

// Files without a flag entry are not configured and are passed over.
std::vector<std::string> CGlobalManager::FilesToConnect() {
    std::vector<std::string> files;
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    for (const auto& [name, file] : m_workbooksInRot) {
        auto flag = m_connectionFlags.find(file->GetFileName());
        // Two open documents of one file name are one binding to try.
        if (flag != m_connectionFlags.end() && flag->second == 0 &&
            std::find(files.begin(), files.end(), flag->first) == files.end())
            files.push_back(flag->first);
    }
    return files;
}

// Expects the upper-case name used as the key. It never inserts, so a binding that finishes after
// FreeGMMaps does not bring an entry back.
void CGlobalManager::SetConnectionFlag(const std::string& fileName, int32_t flag) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto it = m_connectionFlags.find(fileName);
    if (it != m_connectionFlags.end())
        it->second = flag;
}

int32_t CGlobalManager::ConnectionFlag(const std::string& fileName) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto it = m_connectionFlags.find(fileName);
    return it == m_connectionFlags.end() ? -1 : it->second;
}

size_t CGlobalManager::BookInterfaceCount() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    return m_bookInterfaces.size();
}

// Enumerates again because the scan keeps names and not monikers. Returns 0 when bound, -4 when no
// open document of that name could be linked, and -3 when the enumeration fails or an exception
// escapes. No model lock is held while the host is called here.
int CGlobalManager::ConnectFile(const std::string& fileName) {
    try {
        std::vector<std::shared_ptr<Host::Moniker>> monikers;
        try {
            monikers = m_host.Enumerate();
        } catch (const HostError&) {
            LogError("EnumRunning()");
            ReportErrorEventEx(kEventIdEngine, "EnumRunning()");
            return -3;
        }
        bool bound = false;
        for (const auto& moniker : monikers) {
            if (moniker->Kind() != Host::MonikerKind::File)
                continue;
            // The file name itself, not a part of some other name or folder.
            if (!Host::EqualNoCase(CWorkbookFile(moniker->DisplayName()).GetFileName(), fileName))
                continue;
            std::shared_ptr<Host::Document> document;
            // A failed Bind moves on to the next moniker, since another open document may have the
            // same file name.
            try {
                document = moniker->Bind();
            } catch (const HostError&) {
                LogError("BindToObject failed!");
                continue;
            }
            if (ConnectExcelSource(fileName, *document) == 1) {
                bound = true;
                break;
            }
        }
        // The number logged is that of the workbooks the last scan found open, bound or not.
        size_t open = 0;
        {
            SUMutexGuard held(m_lock, kGuardTimeoutMs);
            open = m_workbooksInRot.size();
        }
        LogFormatted(kLogInfo, kEventIdNone, "Ci sono %d file excel connessi al listener",
                     static_cast<int>(open));
        return bound ? 0 : -4;
    } catch (...) {
        LogError("ConnectFile() failed");
        FreeRetired();
        return -3;
    }
}

// Returns 1 when the file needs no further attempt and 0 when the next tick should try again. The
// model lock is not held during the busy pauses, so other threads can go on using the model.
int CGlobalManager::ConnectExcelSource(const std::string& fileName, Host::Document& document) {
    try {
        std::shared_ptr<Host::Application> application;
        for (int retries = 0;; ++retries) {
            try {
                application = document.GetApplication();
                break;
            } catch (const HostError& e) {
                if (!e.IsBusy())
                    return 0;
                ReportWarningEventEx(kEventIdEngine, "Applicazione occupata");
                LogFormatted(kLogWarning, kEventIdNone, "%s", "Applicazione occupata");
                // The first call plus 5 retries make at most 6 calls with 5 pauses of 1000 ms,
                // about 5 seconds on the scan's thread. An error other than busy ends the loop at
                // once.
                if (retries == kBusyRetriesPerTick)
                    return 0;  // the next tick asks again
                std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
            }
        }
        std::shared_ptr<Host::Workbook> workbook = application->OpenWorkbook(fileName);
        bool hadRanges = false;
        const int linked = InitializeClassLink(workbook, fileName, &hadRanges);
        // Called on success as well, because a book that linked no sheet is put aside although the
        // link counts as done.
        FreeRetired();
        if (linked == 0) {
            LogFormatted(kLogDebug, kEventIdNone, "%s", "InitializeClassLink failed: pParent->Release()");
            return 0;
        }
        if (hadRanges)
            GUILogMessage(kGuiInformation, FormatText("Connected to workbook: %s", fileName.c_str()).c_str());
        return 1;
    } catch (const HostError& e) {
        LogError(FormatText("Error %d  in CGlobalManager::ConnectExcelSource", e.Code()));
        LogHostError(e, "ConnectExcelSource");
        FreeRetired();
        return 0;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::ConnectExcelSource");
        FreeRetired();
        return 0;
    }
}

// The return value decides whether the scan tries again: 1 also covers a file without ranges and a
// workbook that already has an interface, so neither is attempted on every tick.
int CGlobalManager::InitializeClassLink(const std::shared_ptr<Host::Workbook>& workbook,
                                        const std::string& fileName, bool* hadRanges) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto sheets = m_rangesByFile.find(AsciiUpper(fileName));
        *hadRanges = sheets != m_rangesByFile.end();
        if (!*hadRanges)
            return 1;
        // The interface is stored under the workbook's own upper-cased name, and
        // AggiornaListaFileMoniker looks it up by file name when the document closes.
        const std::string name = AsciiUpper(workbook->Name());
        if (m_bookInterfaces.count(name) != 0)
            return 1;
        auto book = std::make_unique<CXlBookInterface>(*this, workbook);
        if (book->InitializeClassLinkEX(sheets->second) == 0) {
            LogFormatted(kLogDebug, kEventIdNone, "%s",
                         "CGlobalManager::InitializeClassLink Before delete pBookInterf");
            m_retired.push_back(std::move(book));
            return 0;
        }
        // None of the configured sheets was linked: the book is dropped but 1 is returned, so the
        // file is not tried again until its document has been closed and reopened.
        if (book->SheetCount() == 0)
            m_retired.push_back(std::move(book));
        else
            m_bookInterfaces[name] = std::move(book);
        return 1;
    } catch (const HostError& e) {
        LogHostError(e, "InitializeClassLink");
        return 0;
    } catch (...) {
        LogError("Exception handled in CGlobalManager::InitializeClassLink");
        return 0;
    }
}

// Must be called without the model lock. The lock is re-entrant, so a caller that already held it
// would still hold it during the destruction below, and joining a worker that waits for the lock
// would block. The swap takes the whole list under the lock; books put aside meanwhile wait for
// the next call.
void CGlobalManager::FreeRetired() {
    std::vector<std::unique_ptr<CXlBookInterface>> retired;
    {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        retired.swap(m_retired);
    }
    retired.clear();
}

}  // namespace Tabrix
