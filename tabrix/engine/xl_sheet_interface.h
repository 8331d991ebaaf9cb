// CXlSheetInterface: one configured worksheet of a bound workbook. The host's
// event thread only reads the sheet's used block into a snapshot (one host
// call per event) and posts a message; everything else runs on the sheet's
// own worker (CExcelThread): the cell cache of the configured cells is built
// from a private copy of the snapshot and refreshed after every event.
//
// The used block runs from A1 to the largest LastRow and LastColumn of the
// sheet's ranges; a block of more than kMaxSheetBlockCells cells is not read.
//
// Cell texts (GetCellValue): empty for an empty cell or a place outside the
// configured block; "Data Source Error" for an error value, a place outside
// the array that was read, NaN, an infinity or a date outside the years 100
// to 9999; numbers "%.15g" in the C locale; dates "YYYY/MM/DD HH:MM:SS.000"
// to the second; logicals "TRUE"/"FALSE"; texts cut to CACHE_MAX_BUF_SIZE - 1
// bytes at a character boundary (a text of that size or more logs a
// warning), with "=" and ";" made 0x0E and 0x0F and ESC and EM made "?"
// (a warning the first time per cell).
//
// Threads: OnCalculate, OnChange and InitializeDSConnection run on the host's
// event thread (InitializeDSConnection also on the scan's thread); InitCache
// and ElabOnCalculate on the worker. The sheet's lock guards the snapshot,
// the cache and the flags; it is the innermost of the engine's locks and is
// never held around a host call. Lifetime: the events are disconnected
// first, then the worker is stopped and joined (DestroyExcelThread), then
// the object goes; the destructor makes sure of all three.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "app/bounded_string.h"
#include "app/platform/message_thread.h"
#include "app/su_mutex.h"
#include "engine/global_manager.h"
#include "engine/host/host.h"

namespace Tabrix {

class CInquireRequestRecord;
class CXlSheetInterface;

// One cached cell: its text, and 1 from its creation until the end of the
// first pass, then 1 only while it changed in the current pass.
struct CCacheCell {
    int32_t changed = 1;
    CBoundedString text;
};

// The sheet's worker: handles WM_INIT_CACHE and WM_CHECK_REQLINK for the
// sheet interface in wParam, acknowledging each to the post manager first.
class CExcelThread : public Platform::MessageThread {
public:
    explicit CExcelThread(CPostManager& posts) : m_posts(posts) {}

protected:
    void OnMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam) override;
    void ExitInstance() override;

private:
    CPostManager& m_posts;
};

class CXlSheetInterface : public Host::SheetEvents {
public:
    CXlSheetInterface(CGlobalManager& model, Host::Workbook& workbook, const std::string& sheetName);
    ~CXlSheetInterface() override;
    CXlSheetInterface(const CXlSheetInterface&) = delete;
    CXlSheetInterface& operator=(const CXlSheetInterface&) = delete;

    bool IsValid() const { return m_valid; }
    const std::string& SheetName() const { return m_sheetName; }
    const std::string& BookName() const { return m_bookName; }

    void SetMapDSToConnect(const SheetClassMap& classes);
    int ChangeEventCaptureStatus(bool on);
    int InitializeDSConnection();
    static std::string GetCellAddress(int32_t row, int32_t column);

    int UpdateData(Host::Array2D array);
    std::unique_ptr<Host::Array2D> GetData();
    void DestroyData();
    // The text of the cell into *text: 1, or 0 (no text) on an exception.
    int GetCellValue(const Host::Array2D* array, int32_t row, int32_t column, std::string* text);

    void Calculate() override { OnCalculate(); }
    void Change(int64_t cellCount) override { OnChange(cellCount); }
    void OnCalculate();
    void OnChange(int64_t cellCount);

    int InitializeSheetCache(const Host::Array2D* snapshot);
    int InitCache();
    int UpdateSheetCacheEx(const Host::Array2D* snapshot);
    int ElabOnCalculate();

    int CreateExcelThread();
    uint32_t GetExcelThreadID();
    int DestroyExcelThread();
    void FreeMapXlRowToXlColMap();

    // Requests (sheet_solving.cpp); the model's lock is held by the caller
    // (the pass takes it before the sheet's lock).
    // 1 when the request's row is found, kNotReadYet while this sheet serves
    // the request's class but has not read its cells yet, else 0.
    static constexpr int kNotReadYet = -1;
    int SolveReqLink(RequestInfo& request);
    int AddRequestLink(RequestInfo& request);
    int CanSendInitialValue(const RequestInfo& primary);
    int GetReqInitialValue(RequestInfo& primary, RequestInfo& target);
    int DeleteRequestLink(const std::string& key, RequestInfo* successor);
    int CheckReqSolvedEx(const Host::Array2D* snapshot);
    int GetReqSolvedValue(const Host::Array2D* snapshot);
    int SendInquireData(CInquireRequestRecord& record, const std::string& className);
    void DropRequestLinks();
    size_t RequestLinkCount();

    bool IsCacheBuilt() const { return m_cacheBuilt.load(); }
    bool IsCapturing() const { return m_capture.load(); }
    // The cached text of a cell: false when the cell is not cached.
    bool CachedText(int32_t row, int32_t column, std::string* text);
    int32_t MaxRow() const { return m_maxRow; }
    int32_t MaxColumn() const { return m_maxColumn; }

private:
    // Reads the used block: null when the host gave no array.
    std::unique_ptr<Host::Array2D> ReadBlock();
    // The handling that Calculate and Change share.
    void TakeSnapshot();
    int PostToWorker(uint32_t message, const char* failure);
    void UpdateMaxRange();
    // The range's column of a field; 0 when it maps none.
    static int32_t ColumnOf(const ClassRangeInfo& range, const std::string& field);
    bool RowMatches(const ClassRangeInfo& range, int32_t row, const RequestInfo& request);
    // The "Data Source Error" DOWN of a newly linked or served request.
    void SendRowDown(RequestInfo& primary, RequestInfo& target);

    CGlobalManager& m_model;
    std::string m_sheetName;
    std::string m_bookName;
    bool m_valid = false;
    std::shared_ptr<Host::Worksheet> m_sheet;
    std::map<int32_t, std::map<int32_t, std::unique_ptr<CCacheCell>>> m_cache;
    SheetClassMap m_classes;
    std::unique_ptr<CExcelThread> m_thread;
    bool m_pending = false;
    std::atomic<bool> m_capture{false};
    std::atomic<bool> m_cacheBuilt{false};
    std::unique_ptr<Host::Array2D> m_snapshot;
    int32_t m_maxRow = 1;
    int32_t m_maxColumn = 1;
    bool m_processing = false;
    std::map<std::string, RequestInfo*> m_requestLinks;   // served primaries whose row is here
    std::set<std::pair<int32_t, int32_t>> m_maskedCells;  // cells warned of ESC or EM
    SUMutex m_lock;
};

}  // namespace Tabrix
