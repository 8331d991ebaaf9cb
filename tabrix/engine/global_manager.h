// CGlobalManager: the spreadsheet engine's model. It holds the user's classes
// with their sheet ranges and field-to-column mappings as the configuration
// server describes them, the indexes built from them by workbook file, the
// workbooks that the spreadsheet host has open as of the last scan, and the
// workbook interfaces of the bound workbooks.
//
// The scan (ScanTick, every 1000 ms on the scan timer's ticker):
// LeggiListaFileDallaROT lists the open documents whose upper-cased name
// holds ".XLS" or ".ODS" and reconciles them with the known ones (a closed
// bound workbook loses its interface and its flag); then every configured,
// unbound, open file is bound with ConnectFile, which links its configured
// sheets (CXlBookInterface). Names from the configuration only ever select
// among open documents; nothing is opened by name.
//
// Settings: WAIT_CONNEXC_TIME and MAX_NUM_ATTEMP_CONNEXC are clamped so that
// a linking with its retries stays far below the lock limit: each at least 1
// (attempts at least 0) and their product at most kMaxLinkPauseSeconds. A
// busy host is asked again at most kBusyRetriesPerTick times per binding;
// the next tick tries again.
//
// Threads: the scan runs on the ticker, creation and FreeGMMaps on the main
// thread, the creation operations on the spread manager thread,
// SetStartTickCount on the host's event thread and the sheet workers. The
// model lock (an SUMutex, 10000 ms) guards every map; the locks are taken in
// the order dialog, model, workbook interface, worksheet interface. No host
// call waits for a busy host with the model lock held, and interfaces are
// destroyed (their workers joined) only after the model lock is released.
// Lifetime: the owner deletes the model after the scan's ticker has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/su_mutex.h"
#include "engine/host/host.h"
#include "engine/request_registry.h"

namespace Tabrix {

class CInquireRequestRecord;
class CPostManager;
class CXlBookInterface;
class CXlSheetInterface;

// Bounds of a configured range: the rows and columns an A1 address can name
// in the host's sheets, and at most this many cells in one sheet's block.
inline constexpr int32_t kMaxSheetRow = 1048576;
inline constexpr int32_t kMaxSheetColumn = 16384;
inline constexpr int64_t kMaxSheetBlockCells = 4 * 1024 * 1024;
inline constexpr int32_t kMaxLinkPauseSeconds = 5;
inline constexpr int kBusyRetriesPerTick = 5;
inline constexpr int32_t kBusyPauseMs = 1000;

// The engine's settings from "Tabrix.cfg".
struct EngineSettings {
    int32_t waitConnexcTime = 1;      // seconds between two linkings of a busy workbook
    int32_t maxNumAttempConnexc = 1;  // linkings after the first
    int32_t multiProcessor = 1;       // 0: yield between the steps of a pass
    // The values clamped as said above; true when one changed.
    bool Clamp();
};

// One sheet range of a class.
struct ClassRangeInfo {
    std::string sheetName;  // upper-cased when the indexes are built
    int32_t rangeSeqNo = 0;
    int32_t firstRow = 0;
    int32_t lastRow = 0;
    int32_t firstColumn = 0;
    int32_t lastColumn = 0;
    std::map<std::string, int32_t> fields;  // ClassFieldName → column
    int32_t sent = 0;
};

// One user class; it owns its ranges.
struct ClassInfo {
    std::string className;
    std::string subscribeClassName;
    std::string fileName;  // upper-cased when the indexes are built
    std::map<int32_t, std::unique_ptr<ClassRangeInfo>> ranges;
    std::vector<std::string> keyFields;
};

// The ranges of one sheet: class name → RangeSeqNo → range.
using SheetClassMap = std::map<std::string, std::map<int32_t, ClassRangeInfo*>>;
// The ranges of one file: sheet name → its classes.
using FileSheetMap = std::map<std::string, SheetClassMap>;

// An open workbook as the scan found it.
class CWorkbookFile {
public:
    explicit CWorkbookFile(std::string displayName);
    const std::string& DisplayName() const { return m_displayName; }
    // The text after the last "/" or "\" (the whole name when it has none).
    std::string GetFileName() const { return m_fileName; }

private:
    std::string m_displayName;
    std::string m_fileName;
};

class CGlobalManager {
public:
    CGlobalManager(Host::RunningTable& host, CPostManager& posts, EngineSettings settings);
    virtual ~CGlobalManager();
    CGlobalManager(const CGlobalManager&) = delete;
    CGlobalManager& operator=(const CGlobalManager&) = delete;

    // Creation from the configuration records: 1, or 0 for a record that is
    // refused (logged with the reason).
    int CreateClassInfo(const std::string& className, const std::string& subscribeClassName,
                        const std::string& fileName);
    int CreateClassRangeInfo(const std::string& className, int32_t rangeSeqNo, const std::string& sheetName,
                             int32_t firstRow, int32_t lastRow, int32_t firstColumn, int32_t lastColumn);
    int CreateFieldInfo(const std::string& className, int32_t rangeSeqNo, const std::string& classFieldName,
                        int32_t xlsColumn, int32_t classFieldKey);
    int ReadConfiguration();
    // The ClassNames of the user classes, in byte order.
    std::vector<std::string> ClassNames();
    int UpdateListaDSExcelToConnect(ClassInfo& info);
    int FreeGMMaps();

    void SetStartTickCount();
    // Monotonic milliseconds of the last host event; 0 for none.
    uint64_t GetStartTickCount() const { return m_lastEvent.load(); }

    // One tick of the scan: the scan, then ConnectFile for each configured,
    // unbound, open file, whose flag becomes 1 when it is bound.
    void ScanTick();
    int LeggiListaFileDallaROT();
    int AggiornaListaFileMoniker();
    int ConnectFile(const std::string& fileName);
    int ConnectExcelSource(const std::string& fileName, Host::Document& document);
    // 1 linked (or nothing to link: *hadRanges false), 0 not.
    int InitializeClassLink(const std::shared_ptr<Host::Workbook>& workbook, const std::string& fileName,
                            bool* hadRanges);

    // The configured, unbound files that the last scan found open.
    std::vector<std::string> FilesToConnect();
    // Sets the flag of a configured file (nothing for another one).
    void SetConnectionFlag(const std::string& fileName, int32_t flag);
    // -1 for a file that is not configured.
    int32_t ConnectionFlag(const std::string& fileName);
    // Runs f on the workbook interface of that name (upper case) under the
    // model lock: false when there is none.
    template <class F>
    bool WithBookInterface(const std::string& name, F f) {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto it = m_bookInterfaces.find(name);
        if (it == m_bookInterfaces.end())
            return false;
        f(*it->second);
        return true;
    }
    size_t BookInterfaceCount();

    CPostManager& PostManager() { return m_posts; }
    const EngineSettings& Settings() const { return m_settings; }

    // The request registry (request_registry.cpp). Each takes the model
    // lock for its whole run; the results are those of its operation.
    int CreateRequest(int32_t connectionId, const std::string& className, int32_t subscriptionId,
                      const std::string& requestData);
    // Rejected (0): the request is deleted and *status says why.
    int UpdateListaReqToSolve(std::unique_ptr<RequestInfo>& request, int32_t* status);
    // 1 when a primary with the request's key values exists: the request is
    // then linked to it (*status 1) or still to be rejected (*status -10).
    int CheckReqCardinality(std::unique_ptr<RequestInfo>& request, ClassRequests& requests, int32_t* status);
    int DeleteRequestLink(const std::string& key);
    int DeleteConnectionRequests(int32_t connectionId);
    int DeleteRequestOnFile(const std::string& fileName);
    int UpdateRequestStatus();
    int SolveAllRequestOnFile(const std::string& fileName);
    int ChangeSubscriptionStatus(RequestInfo& request, int32_t status);
    int DeleteRequest(std::unique_ptr<RequestInfo> request);
    void FreeMapClNameRequests();
    // The instruments inquiry: 0 with *text the refusal's text.
    int ManageInquire(CInquireRequestRecord& record, std::string* text);

    // For the workbook and worksheet interfaces, with the model lock held
    // by the caller or taken here (it is re-entrant).
    SUMutex& ModelLock() { return m_lock; }
    // The ClassName of a SubscribeClassName; false when there is none.
    bool ClassNameOf(const std::string& subscribeClassName, std::string* className);
    // The class's key-field names, in order; false for an unknown class.
    bool KeyFieldsOf(const std::string& className, std::vector<std::string>* keyFields);
    // The class when the file's classes include it, else null.
    ClassInfo* ClassOfFile(const std::string& fileName, const std::string& className);
    // The unresolved primaries (row -1) of the file's classes.
    std::vector<RequestInfo*> UnresolvedRequestsOfFile(const std::string& fileName);
    // True while the sheet belongs to a workbook interface of the model.
    bool IsLiveSheet(const CXlSheetInterface& sheet);
    // The number of primaries and linked requests in the registry.
    size_t RequestCount();

private:
    // The first file whose classes include the ClassName; empty for none.
    std::string FileOfClass(const std::string& className);
    CXlBookInterface* BookOfClass(const std::string& className);
    // Replaces primary p of the class by its first linked request, on the
    // sheets too, and deletes p.
    void RemovePrimary(ClassRequests& requests, ClassRequests::iterator p, CXlBookInterface* book);
    // Destroys the interfaces put aside under the model lock, without it.
    void FreeRetired();
    ClassRangeInfo* FindRange(const std::string& className, int32_t rangeSeqNo);
    bool IsIndexed(const ClassInfo& info) const;

    Host::RunningTable& m_host;
    CPostManager& m_posts;
    EngineSettings m_settings;

    std::map<std::string, std::string> m_subscriptionClasses;  // SubscribeClassName → ClassName
    std::map<std::string, int32_t> m_connectionFlags;          // FileName → 1 bound, 0 not
    std::map<std::string, std::unique_ptr<CWorkbookFile>> m_workbooksInRot;
    std::map<std::string, FileSheetMap> m_rangesByFile;
    std::map<std::string, std::map<std::string, ClassInfo*>> m_classesByFile;
    std::map<std::string, std::unique_ptr<ClassInfo>> m_classes;
    std::vector<std::string> m_pTmpListaFileExcelInROT;
    std::map<std::string, std::unique_ptr<CXlBookInterface>> m_bookInterfaces;
    std::vector<std::unique_ptr<CXlBookInterface>> m_retired;
    std::map<std::string, ClassRequests> m_requestsByClass;  // ClassName → request key → primary
    std::atomic<uint64_t> m_lastEvent{0};
    SUMutex m_lock;
};

}  // namespace Tabrix
