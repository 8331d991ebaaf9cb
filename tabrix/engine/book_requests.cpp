// The request operations of CXlBookInterface: each goes to the workbook's
// linked sheets, in name order, under the book's lock.
#include <string>

#include "app/log.h"
#include "app/post_records.h"
#include "engine/reply_connection.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"

namespace Tabrix {

namespace {

// When the connection is not found the message is dropped, and the caller is not told.
void SendInquireMessage(const CInquireRequestRecord& record, const char* data, int32_t chain) {
    if (CConnectionRegistry::Use connection = ReplyConnections().Find(record.m_connectionId))
        connection->inquireData(record.m_inquiryId, record.m_dataClass.c_str(), data, chain);
}

}  // namespace

// The first sheet that solves the request ends the search. A sheet not read yet is only
// remembered: if the next one answers 0 the result is kNotReadYet, if it answers 1 the result is
// 1.
int CXlBookInterface::SolveReqLink(RequestInfo& request) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    int result = 0;
    for (auto& [name, sheet] : m_mapWSheetToInterf) {
        const int solved = sheet->SolveReqLink(request);
        if (solved == 1)
            return 1;
        if (solved == CXlSheetInterface::kNotReadYet)
            result = solved;
    }
    return result;
}

// Returns 1 even when requests stay unsolved. SolveReqLink takes m_lock again, so it has to be a
// lock that its holder can take twice.
int CXlBookInterface::SolveAllRequest() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    for (RequestInfo* request : m_model.UnresolvedRequestsOfFile(m_name))
        if (request->row == -1)
            SolveReqLink(*request);
    return 1;
}

int CXlBookInterface::DeleteRequestLink(const std::string& key, RequestInfo* successor) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    int found = 0;
    // Unlike SolveReqLink this does not stop at the first success: every sheet is asked, and one
    // that answers 1 is enough.
    for (auto& [name, sheet] : m_mapWSheetToInterf)
        if (sheet->DeleteRequestLink(key, successor) == 1)
            found = 1;
    return found;
}

int CXlBookInterface::CanSendInitialValue(const RequestInfo& primary) {
    if (primary.range == nullptr)
        return 0;
    CXlSheetInterface* sheet = Linked(primary.range->sheetName);
    return sheet != nullptr ? sheet->CanSendInitialValue(primary) : 0;
}

// The primary's range alone picks the sheet; without a range, or with its sheet not linked, the
// answer is 0.
int CXlBookInterface::GetReqInitialValue(RequestInfo& primary, RequestInfo& target) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    if (primary.range == nullptr)
        return 0;
    auto sheet = m_mapWSheetToInterf.find(primary.range->sheetName);
    return sheet != m_mapWSheetToInterf.end() ? sheet->second->GetReqInitialValue(primary, target) : 0;
}

int CXlBookInterface::SendInquireData(CInquireRequestRecord& record) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    ClassInfo* info = m_model.ClassOfFile(m_name, record.m_className);
    if (info == nullptr) {
        SendInquireMessage(record, "", kChainNoData);
        return 0;
    }
    int result = 1;
    // Ranges marked sent, or whose sheet is not linked, are passed over without changing the
    // result, so a class with nothing to visit still gets its kChainEnd.
    for (auto& [seqNo, range] : info->ranges) {
        if (range->sent != 0)
            continue;
        auto sheet = m_mapWSheetToInterf.find(range->sheetName);
        if (sheet == m_mapWSheetToInterf.end())
            continue;
        // A 0 stops the pass: if the second of three ranges gives it, the third is not visited and
        // no kChainEnd goes out.
        if (sheet->second->SendInquireData(record, record.m_className) == 0) {
            record.m_lastRecord = 0;
            result = 0;
            break;
        }
    }
    // The flags are cleared on every way out, so that the next inquiry
    // visits every range again.
    for (auto& [seqNo, range] : info->ranges)
        range->sent = 0;
    if (result == 1)
        SendInquireMessage(record, "", kChainEnd);
    return result;
}

void CXlBookInterface::DropRequestLinks() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    for (auto& [name, sheet] : m_mapWSheetToInterf)
        sheet->DropRequestLinks();
}

// Compares addresses, not names: another sheet object with the same name gives false.
bool CXlBookInterface::HoldsSheet(const CXlSheetInterface& sheet) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    for (const auto& [name, linked] : m_mapWSheetToInterf)
        if (linked.get() == &sheet)
            return true;
    return false;
}

}  // namespace Tabrix
