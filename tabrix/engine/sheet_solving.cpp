// The requests on a worksheet: finding a request's row by its key cells,
// sending the whole row, checking after each host event that every served
// row still holds its key, sending only the fields that changed, DOWN and
// UP around unreadable cells, and the configured rows of an instruments
// inquiry. The model's lock is held around all of it (the pass takes it
// before the sheet's lock), so requests cannot go while they are used here.
#include <string>
#include <thread>

#include "app/config_dialog.h"
#include "app/log.h"
#include "app/post_records.h"
#include "app/tabrix_dlg.h"
#include "engine/cell_text.h"
#include "engine/host/a1_address.h"
#include "engine/reply_connection.h"
#include "engine/xl_sheet_interface.h"

namespace Tabrix {

namespace {

// ESC opens each field, EM parts its name from its text, and a last ESC closes the record: fields
// A=1 and B=2 travel as ESC A EM 1 ESC B EM 2 ESC.
constexpr char kEsc = '\x1B';
constexpr char kEm = '\x19';

// Writes only the opening ESC. The caller adds the closing one after the last field, so a record
// that is still empty means that no field was appended.
void AppendField(std::string* record, const std::string& name, const std::string& text) {
    *record += kEsc;
    *record += name;
    *record += kEm;
    *record += text;
}

// Gives 0 when the connection is no longer registered, otherwise the connection's own result.
// SendInquireData goes on with its rows only on 1.
int SendInquireMessage(const CInquireRequestRecord& record, const std::string& data, int32_t chain) {
    CConnectionRegistry::Use connection = ReplyConnections().Find(record.m_connectionId);
    return connection
               ? connection->inquireData(record.m_inquiryId, record.m_dataClass.c_str(), data.c_str(), chain)
               : 0;
}

// The whole text must equal the marker exactly, letter case included, unlike the key comparisons,
// which ignore case.
bool IsSourceError(const char* text) {
    return std::string(text) == Engine::kDataSourceError;
}

}  // namespace

// 0 stands for "this range has no such field", so callers must test for it before they use the
// result as a column.
int32_t CXlSheetInterface::ColumnOf(const ClassRangeInfo& range, const std::string& field) {
    auto it = range.fields.find(field);
    return it != range.fields.end() ? it->second : 0;
}

// Works on the cached texts alone and asks nothing of the host. An uncached row, a key field
// without a column or a key cell missing from the cache counts as no match. A request without key
// fields matches the first cached row it is tried on. The caller holds m_lock, since m_cache is
// walked here.
bool CXlSheetInterface::RowMatches(const ClassRangeInfo& range, int32_t row, const RequestInfo& request) {
    auto cells = m_cache.find(row);
    if (cells == m_cache.end())
        return false;
    for (const RequestKeyField& key : request.keyFields) {
        const int32_t column = ColumnOf(range, key.name);
        auto cell = cells->second.find(column);
        if (column == 0 || cell == cells->second.end() ||
            !Host::EqualNoCase(cell->second->text.Get(), key.value))
            return false;
    }
    return true;
}

// Returns 1 when the request has a row, 0 when this sheet cannot serve it, and kNotReadYet when
// the sheet carries the class but has not been read. On a match it tells the consumer first, then
// links the request, then sends the whole row.
int CXlSheetInterface::SolveReqLink(RequestInfo& request) {
    const char* book = m_bookName.c_str();
    const char* sheet = m_sheetName.c_str();
    LogFormatted(kLogDebug, kEventIdNone, "CXlSheetInterface::SolveReqLink Inizio on sheet %s book %s", sheet,
                 book);
    std::string className;
    // Until the cache is built a missing row proves nothing, so only the presence of the class is
    // looked up and the request is left untouched.
    if (!m_cacheBuilt.load()) {
        if (!m_model.ClassNameOf(request.className, &className))
            return 0;
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        return m_classes.count(className) != 0 ? kNotReadYet : 0;
    }
    // A request that already has a row is neither linked nor answered a second time.
    if (request.row != -1)
        return 1;
    if (!m_model.ClassNameOf(request.className, &className))
        return 0;
    // This guard lasts to the end of the method, while AddRequestLink and GetReqInitialValue take
    // m_lock again on the same thread, so the lock must admit its own holder.
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto ranges = m_classes.find(className);
    if (ranges == m_classes.end())
        return 0;
    // The first match wins. With ranges of rows 5 to 10 and 20 to 30 and the key in rows 7 and 22,
    // row becomes 7, the inner loop stops, and the second range's loop ends before its first
    // comparison.
    for (const auto& [seqNo, range] : ranges->second)
        for (int32_t row = range->firstRow; row <= range->lastRow && request.row == -1; ++row)
            if (RowMatches(*range, row, request)) {
                // Row and range are set together and cleared together; the passes over the links
                // skip a request that lacks either.
                request.row = row;
                request.range = range;
            }
    if (request.row == -1) {
        LogFormatted(kLogWarning, kEventIdNone, "key not found for subscriptionid %d on sheet %s book %s",
                     request.subscriptionId, sheet, book);
        return 0;
    }
    const int32_t connection = request.connectionId;
    const int32_t sid = request.subscriptionId;
    LogFormatted(kLogInfo, kEventIdNone,
                 "Found requested key for subscription [%d-%d] on book %s sheet=%s row= %d", connection, sid,
                 book, sheet, request.row);
    // A consumer whose row was lost or unreadable has already had its subscribe reply and then
    // DOWN, so it now gets UP. A request still at kRequestNew (-10) gets the "Request solved"
    // reply instead.
    if (request.status == kRequestRowLost || request.status == kRequestSourceError) {
        LogFormatted(
            kLogDebug, kEventIdNone,
            "Before ChangeSubscriptionStatus MIRELAPI_STATUS_UP for subscriptionid %d on book %s sheet=%s",
            sid, book, sheet);
        m_model.ChangeSubscriptionStatus(request, kStatusUp);
    } else {
        SendSubscribeResponse(request, 1, 1, "Request solved");
    }
    // A request found again after losing its row has the same key, so this overwrites its old link
    // and adds no second one.
    AddRequestLink(request);
    LogFormatted(
        kLogDebug, kEventIdNone,
        "CXlSheetInterface::SolveReqLink: Before GetReqInitialValue for subscription [%d-%d] on book %s "
        "sheet=%s",
        connection, sid, book, sheet);
    // Passing the request as both primary and target sends the row to its linked requests as well.
    // The result is not looked at: a row that was found counts as solved even if a cell in it
    // proves unreadable.
    GetReqInitialValue(request, request);
    LogFormatted(
        kLogDebug, kEventIdNone,
        "CXlSheetInterface::SolveReqLink: After GetReqInitialValue for subscription [%d-%d] on book %s "
        "sheet=%s",
        connection, sid, book, sheet);
    return 1;
}

// Stores a bare pointer, so the link has to be removed or replaced before the request is
// destroyed. Connection 3 with subscription 12 is filed under "3", EM, "12".
int CXlSheetInterface::AddRequestLink(RequestInfo& request) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    m_requestLinks[request.Key()] = &request;
    return 1;
}

// Sends nothing itself. It tests the conditions on which GetReqInitialValue would return 0: a
// range, a resolvable class name and a cached row. It does not look for source errors in the
// cells.
int CXlSheetInterface::CanSendInitialValue(const RequestInfo& primary) {
    std::string className;
    if (primary.range == nullptr || !m_model.ClassNameOf(primary.className, &className))
        return 0;
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    return m_cache.count(primary.row) != 0 ? 1 : 0;
}

void CXlSheetInterface::SendRowDown(RequestInfo& primary, RequestInfo& target) {
    if (&target != &primary) {
        // The newly linked request has just heard "solved": it alone learns
        // that the row cannot be read.
        SendSubscriptionStatus(target, kStatusDown);
        return;
    }
    SendSubscriptionStatus(primary, kStatusDown);
    // This status makes the next GetReqSolvedValue pass treat the row as recovering: it reads the
    // cells again and announces UP once they are readable.
    primary.status = kRequestSourceError;
}

// Builds the record from the cache, not from the host. With target equal to primary it goes to the
// primary and its linked requests; with another target only that one gets it, as the rest have the
// values already. Returns 0 without a cached row, range or class name, and 1 otherwise, even if
// nothing was sent.
int CXlSheetInterface::GetReqInitialValue(RequestInfo& primary, RequestInfo& target) {
    LogFormatted(kLogDebug, kEventIdNone, "CXlSheetInterface::GetReqInitialValue Inizio on sheet %s book %s",
                 m_sheetName.c_str(), m_bookName.c_str());
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto cells = m_cache.find(primary.row);
    if (cells == m_cache.end() || primary.range == nullptr)
        return 0;
    std::string record;
    std::string line = FormatText("Sending data in cache for subscription[%d-%d]", target.connectionId,
                                  target.subscriptionId);
    for (const auto& [field, column] : primary.range->fields) {
        auto cell = cells->second.find(column);
        if (cell == cells->second.end())
            continue;
        const char* text = cell->second->text.Get();
        // One unreadable cell discards the fields gathered so far, so the consumer gets DOWN and
        // not part of a row.
        if (IsSourceError(text)) {
            SendRowDown(primary, target);
            return 1;
        }
        AppendField(&record, field, text);
        line += FormatText(" %s = %s;", field.c_str(), text);
    }
    if (record.empty())
        return 1;
    LogFormatted(kLogDebug, kEventIdNone, "%s", line.c_str());
    record += kEsc;
    std::string className;
    if (!m_model.ClassNameOf(primary.className, &className))
        return 0;
    if (&target != &primary)
        SendNotifyData(target, className, record);
    else
        SendNotifyDataToAll(primary, className, record);
    primary.status = kRequestServed;
    return 1;
}

// Returns 0 when this sheet holds no link under the key, and then the successor is not linked
// either.
int CXlSheetInterface::DeleteRequestLink(const std::string& key, RequestInfo* successor) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto it = m_requestLinks.find(key);
    if (it == m_requestLinks.end())
        return 0;
    m_requestLinks.erase(it);
    LogFormatted(kLogInfo, kEventIdNone, "Removed link to subscription [%s] from sheet %s", key.c_str(),
                 m_sheetName.c_str());
    if (successor != nullptr) {
        // The successor has its own subscription id and so its own key. It needs its row and range
        // filled in, or the passes will skip it.
        m_requestLinks[successor->Key()] = successor;
        LogFormatted(kLogInfo, kEventIdNone, "Substituted link to subscription [%s] with reqid[%d]",
                     key.c_str(), successor->subscriptionId);
    }
    return 1;
}

// Only the pointers go. The requests belong to the model and keep their row, range and status.
void CXlSheetInterface::DropRequestLinks() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    m_requestLinks.clear();
}

size_t CXlSheetInterface::RequestLinkCount() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    return m_requestLinks.size();
}

// Compares key cells as GetCellValue reads them now, where RowMatches uses the cached texts. A
// request lost here is left with row -1, so a GetReqSolvedValue that follows sends it nothing from
// a row that now belongs to another key.
int CXlSheetInterface::CheckReqSolvedEx(const Host::Array2D* snapshot) {
    if (m_model.Settings().multiProcessor == 0)
        std::this_thread::yield();
    LogFormatted(kLogDebug, kEventIdNone, "CXlSheetInterface::CheckReqSolvedEx Inizio on sheet %s book %s",
                 m_sheetName.c_str(), m_bookName.c_str());
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    std::string text;
    for (auto& [key, request] : m_requestLinks) {
        RequestInfo& r = *request;
        if (r.row == -1 || r.range == nullptr || !Host::EqualNoCase(r.range->sheetName, m_sheetName))
            continue;
        bool matches = true;
        for (const RequestKeyField& field : r.keyFields) {
            const int32_t column = ColumnOf(*r.range, field.name);
            // A key field that the range no longer maps to a column counts as a lost match, not as
            // an unreadable cell.
            if (column == 0) {
                matches = false;
                break;
            }
            if (GetCellValue(snapshot, r.row, column, &text) != 1)
                continue;  // a cell that cannot be read says nothing about the key
            // For key value "ABC" a cell reading "abc" still matches, while "XYZ" loses the row.
            if (!Host::EqualNoCase(text, field.value)) {
                matches = false;
                break;
            }
        }
        if (matches)
            continue;
        const std::string warning =
            FormatText("Lost matching between sheet row and key for subscription [%d-%d]", r.connectionId,
                       r.subscriptionId);
        LogFormatted(kLogWarning, kEventIdNone, "%s", warning.c_str());
        ReportWarningEventEx(kEventIdEngine, warning.c_str());
        // The link itself stays in m_requestLinks. With row back at -1, SolveReqLink will search
        // the ranges again instead of returning early.
        r.row = -1;
        r.range = nullptr;
        if (r.status != kRequestRowLost)
            m_model.ChangeSubscriptionStatus(r, kStatusDown);
        // Lets SolveReqLink answer a later match with UP and not with a second "Request solved".
        r.status = kRequestRowLost;
    }
    return 1;
}

// Compares each served row with the cache, stores what changed and sends only those fields. A
// cell's changed flag lets several requests share a row: the first one to meet a change updates
// the cached text, and the next still sends the field because of the flag, though text and cell
// now agree. The flag is set here but not cleared.
int CXlSheetInterface::GetReqSolvedValue(const Host::Array2D* snapshot) {
    if (m_model.Settings().multiProcessor == 0)
        std::this_thread::yield();
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CXlSheetInterface::GetReqSolvedValue(). Inizio");
    std::string text;
    for (auto& [key, request] : m_requestLinks) {
        RequestInfo& r = *request;
        if (r.row == -1 || r.range == nullptr)
            continue;
        auto cells = m_cache.find(r.row);
        if (cells == m_cache.end())
            continue;
        // A recovering row sends unchanged fields too, since its consumer has been DOWN and may
        // have missed values.
        const bool recovering = r.status == kRequestSourceError;
        std::string record;
        bool error = false;
        for (const auto& [field, column] : r.range->fields) {
            auto found = cells->second.find(column);
            if (found == cells->second.end())
                break;
            CCacheCell& cell = *found->second;
            // Taken before the flag is set below, so it tells a change found earlier from one
            // found by this request.
            const bool changedEarlier = cell.changed != 0;
            if (cell.changed == 0) {
                // The cells after a failed read keep their old cached text, so a later pass can
                // still notice their change.
                if (GetCellValue(snapshot, r.row, column, &text) != 1)
                    break;
                // With "10.5" cached and "10.6" in the cell, the cache takes "10.6" and the field
                // is sent. A cell still at "10.5" is passed over unless the row is recovering.
                if (Host::EqualNoCase(text, cell.text.Get()) && !recovering)
                    continue;
                cell.text.Set(text.c_str());
                cell.changed = 1;
            }
            if (IsSourceError(cell.text.Get())) {
                error = true;
                // DOWN is announced once per failure; while the row stays unreadable, later passes
                // find recovering set and keep quiet.
                if (!recovering) {
                    m_model.ChangeSubscriptionStatus(r, kStatusDown);
                    const std::string down = FormatText(
                        "Error reading data from Excel: subscription status for request [%d-%d] DOWN",
                        r.connectionId, r.subscriptionId);
                    GUILogMessage(kGuiWarning, down.c_str());
                    if (changedEarlier)
                        LogFormatted(kLogWarning, kEventIdNone, "%s", down.c_str());
                }
                break;
            }
            AppendField(&record, field, cell.text.Get());
        }
        if (error) {
            // Fields already gathered for this row are dropped, and the new status makes the next
            // pass a recovering one.
            r.status = kRequestSourceError;
            continue;
        }
        if (record.empty())
            continue;
        record += kEsc;
        std::string className;
        if (!m_model.ClassNameOf(r.className, &className)) {
            // One request whose class went does not cost the others this
            // pass's changes.
            LogFormatted(kLogError, kEventIdNone,
                         "CXlSheetInterface::GetReqSolvedValue: class %s of subscription [%d-%d] not found",
                         r.className.c_str(), r.connectionId, r.subscriptionId);
            continue;
        }
        // UP goes out before the record, so the consumer knows the subscription is alive when the
        // data arrives.
        if (recovering) {
            m_model.ChangeSubscriptionStatus(r, kStatusUp);
            LogFormatted(kLogInfo, kEventIdNone, "Subscription status for request [%d-%d] UP", r.connectionId,
                         r.subscriptionId);
            r.status = kRequestServed;
        }
        SendNotifyDataToAll(r, className, record);
    }
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CXlSheetInterface::GetReqSolvedValue(). Inizio");
    return 1;
}

// Sends one message per configured row, holding its key fields only. Every return of 0 has first
// sent kChainBroken; on success the chain is left open, as no kChainEnd is sent here.
int CXlSheetInterface::SendInquireData(CInquireRequestRecord& record, const std::string& className) {
    LogFormatted(kLogDebug, kEventIdNone, "CXlSheetInterface::SendInquireData Inizio on sheet %s book %s",
                 m_sheetName.c_str(), m_bookName.c_str());
    if (!m_cacheBuilt.load()) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "CXlSheetInterface::SendInquireData. Source Excel not ready");
        SendInquireMessage(record, "", kChainBroken);
        return 0;
    }
    std::vector<std::string> keyFields;
    m_model.KeyFieldsOf(className, &keyFields);
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto ranges = m_classes.find(className);
    if (ranges == m_classes.end()) {
        SendInquireMessage(record, "", kChainBroken);
        return 0;
    }
    int32_t count = 0;
    for (const auto& [seqNo, range] : ranges->second) {
        // Set before the first row goes out, so it stays set even if the chain breaks later.
        range->sent = 1;
        for (int32_t row = range->firstRow; row <= range->lastRow; ++row) {
            auto cells = m_cache.find(row);
            if (cells == m_cache.end())
                continue;
            std::string data;
            bool skip = false;
            for (const std::string& field : keyFields) {
                const int32_t column = ColumnOf(*range, field);
                auto cell = column != 0 ? cells->second.find(column) : cells->second.end();
                // A key field without a column or cached cell breaks off the whole inquiry,
                // whereas a key cell that is merely empty, tested next, skips just its row.
                if (cell == cells->second.end()) {
                    SendInquireMessage(record, "", kChainBroken);
                    return 0;
                }
                if (*cell->second->text.Get() == '\0') {
                    skip = true;
                    break;
                }
                AppendField(&data, field, cell->second->text.Get());
            }
            if (skip)
                continue;
            data += kEsc;
            if (SendInquireMessage(record, data, kChainContinue) != 1) {
                // The consumer's inquiry is closed even so; a gone
                // connection reports its own loss.
                SendInquireMessage(record, "", kChainBroken);
                return 0;
            }
            ++count;
        }
    }
    LogFormatted(kLogInfo, kEventIdNone, "SendInquireData completed for inquire [%d-%d]. Sent %d instruments",
                 record.m_connectionId, record.m_inquiryId, count);
    return 1;
}

}  // namespace Tabrix
