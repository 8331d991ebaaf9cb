// CXlBookInterface: one bound workbook. It receives the workbook's
// SheetActivate event, makes one worksheet interface per configured sheet
// and has each read its block, by activating the sheets that are not
// current (their SheetActivate reads them) and making the sheet that was
// active before active again; while the host is busy it retries the linking
// CountDown times, WAIT_CONNEXC_TIME seconds apart.
//
// Threads: construction and InitializeClassLinkEX on the scan's thread
// under the model lock; SheetActivate on the host's event thread. The book's
// lock guards the sheet map; it comes after the model lock and before a
// sheet's lock, and it is never held while a host sink is disconnected
// (Unadvise waits for a callback that may itself want the book's lock).
// Lifetime: the model stops the events (ChangeEventCaptureStatus off),
// stops the sheet workers (StopSheetThreads), then deletes the interface.
// The destructor does what of this is still to do, so a sink is always
// disconnected before its object goes, even for a workbook that has been
// closed (the host then only forgets the sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/su_mutex.h"
#include "engine/global_manager.h"
#include "engine/host/host.h"

namespace Tabrix {

class CInquireRequestRecord;
class CXlSheetInterface;

class CXlBookInterface : public Host::WorkbookEvents {
public:
    CXlBookInterface(CGlobalManager& model, std::shared_ptr<Host::Workbook> workbook);
    ~CXlBookInterface() override;
    CXlBookInterface(const CXlBookInterface&) = delete;
    CXlBookInterface& operator=(const CXlBookInterface&) = delete;

    int ChangeEventCaptureStatus(bool on);
    void SheetActivate(Host::Worksheet& sheet) override;
    int InitializeClassLinkEX(const FileSheetMap& sheets);
    void FreeMapWSheetInterfaces();
    // Ends every sheet's worker and waits for it.
    void StopSheetThreads();

    // The request operations (book_requests.cpp), under the book's lock,
    // with the model's lock held by the caller.
    // 1 when a sheet finds the request's row; CXlSheetInterface::kNotReadYet
    // when none does and a sheet of the request's class is still reading its
    // cells (a just-bound workbook), else 0.
    int SolveReqLink(RequestInfo& request);
    int SolveAllRequest();
    int DeleteRequestLink(const std::string& key, RequestInfo* successor);
    // 1 when GetReqInitialValue (p, another request) would send p's row.
    int CanSendInitialValue(const RequestInfo& primary);
    int GetReqInitialValue(RequestInfo& primary, RequestInfo& target);
    int SendInquireData(CInquireRequestRecord& record);
    // Forgets every request link of the sheets (the requests stay).
    void DropRequestLinks();
    bool HoldsSheet(const CXlSheetInterface& sheet);

    // 0 before deleting the interface of a workbook the host has closed.
    void SetCaptureAllowed(bool allowed) { m_captureAllowed.store(allowed); }
    const std::string& Name() const { return m_name; }
    int32_t SheetCount() const { return m_sheetCount.load(); }
    bool IsAdvised() const { return m_advised.load(); }
    // Runs f on the sheet interface of that name (upper case) under the
    // book's lock: false when there is none.
    template <class F>
    bool WithSheet(const std::string& name, F f) {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto it = m_mapWSheetToInterf.find(name);
        if (it == m_mapWSheetToInterf.end())
            return false;
        f(*it->second);
        return true;
    }

private:
    // 1 linked, 0 busy (the caller retries), -1 a host error.
    int LinkSheets(const FileSheetMap& sheets);
    CXlSheetInterface* Linked(const std::string& name);
    std::vector<CXlSheetInterface*> LinkedSheets();

    CGlobalManager& m_model;
    std::string m_name;
    std::atomic<int32_t> m_sheetCount{0};
    std::shared_ptr<Host::Workbook> m_WBookPtr;
    std::map<std::string, std::unique_ptr<CXlSheetInterface>> m_mapWSheetToInterf;
    SUMutex m_lock;
    std::atomic<bool> m_advised{false};
    int32_t CountDown = 0;
    std::atomic<bool> m_captureAllowed{true};
};

}  // namespace Tabrix
