// The request registry of CGlobalManager: subscriptions filed, linked and
// rejected, unsubscriptions, lost connections, closed workbooks, reloads,
// and the instruments inquiry.
#include "engine/request_registry.h"

#include <cstdio>
#include <utility>

#include "app/field_record.h"
#include "app/log.h"
#include "app/post_records.h"
#include "engine/global_manager.h"
#include "engine/host/a1_address.h"
#include "engine/reply_connection.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"

namespace Tabrix {

namespace {

// Size of the stack buffer that receives one key value in CreateRequest, before the value is cut
// to kRequestKeyValueMax.
constexpr size_t kKeyFieldBuffer = 512;

// Called from the catch blocks: the methods that use it let no exception out and report the
// failure by their return value alone.
void LogFailure(const char* operation) {
    LogFormatted(kLogError, kEventIdEngine, "Exception handled in CGlobalManager::%s", operation);
}

// The text goes through "%s" so that a percent sign in it is not read as a format.
void LogWarningEvent(const std::string& text) {
    LogFormatted(kLogWarning, kEventIdNone, "%s", text.c_str());
    ReportWarningEventEx(kEventIdEngine, text.c_str());
}

// Wording for the statuses that UpdateListaReqToSolve sets on refusal. Its catch block leaves
// status 0, which falls to the default, so the consumer then hears "Unknown error".
const char* RejectText(int32_t status) {
    switch (status) {
        case -12:
            return "Source not available";
        case -11:
            return "Key not specified";
        case -10:
            return "Key not found on source";
        case -9:
            return "Unknown source";
        default:
            return "Unknown error";
    }
}

// Two requests match unless a field name they share has different values. Names compare without
// case, values exactly: Key=A matches KEY=A but not Key=a. A field that only one side has is
// ignored, so both requests should come from the same class, as they do within one ClassRequests
// map.
bool SameKeyValues(const RequestInfo& a, const RequestInfo& b) {
    for (const RequestKeyField& x : a.keyFields)
        for (const RequestKeyField& y : b.keyFields)
            if (Host::EqualNoCase(x.name, y.name) && x.value != y.value)
                return false;
    return true;
}

// A key shorter than the prefix compares unequal, so no length check is needed.
bool HasPrefix(const std::string& key, const std::string& prefix) {
    return key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Subscription ids are chosen per connection and may repeat between connections; the pair is what
// identifies a request. Connection 7 with id 12 gives "7", the separator, then "12".
std::string RequestKey(int32_t connectionId, int32_t id) {
    return std::to_string(connectionId) + kKeySeparator + std::to_string(id);
}

// The separator belongs to the prefix: without it, connection 1 would also match the keys of
// connection 12.
std::string ConnectionKeyPrefix(int32_t connectionId) {
    return std::to_string(connectionId) + kKeySeparator;
}

std::string RequestInfo::Key() const {
    return RequestKey(connectionId, subscriptionId);
}

// The status value is the index into the table, so the names must stay in the order of the
// constants. The range check keeps other values from reading outside it.
const char* SubscriptionStatusName(int32_t status) {
    static const char* const names[] = {"CRASH", "DOWN", "READY", "WARNING", "UP"};
    return status >= kStatusCrash && status <= kStatusUp ? names[status] : "UNDEFINED";
}

// The Use lives until the function returns, so the connection cannot finish unregistering while
// the reply runs. The result is 0 both for a connection that is gone and for one that did not take
// the reply.
int SendSubscribeResponse(const RequestInfo& request, int32_t reply, int32_t replyCode, const char* text) {
    CConnectionRegistry::Use connection = ReplyConnections().Find(request.connectionId);
    return connection ? connection->subscribeResponse(request.subscriptionId, reply, replyCode, text) : 0;
}

int SendSubscriptionStatus(const RequestInfo& request, int32_t status) {
    CConnectionRegistry::Use connection = ReplyConnections().Find(request.connectionId);
    return connection ? connection->subscriptionStatus(request.subscriptionId, status) : 0;
}

int SendNotifyData(const RequestInfo& request, const std::string& className, const std::string& record) {
    CConnectionRegistry::Use connection = ReplyConnections().Find(request.connectionId);
    return connection ? connection->notifyData(request.subscriptionId, className.c_str(), record.c_str()) : 0;
}

// Linked requests have the same key values as their primary, so one record serves them all. The
// results are ignored: a lost connection does not keep the others from being served.
void SendNotifyDataToAll(const RequestInfo& request, const std::string& className,
                         const std::string& record) {
    SendNotifyData(request, className, record);
    for (const auto& [key, linked] : request.linked)
        SendNotifyData(*linked, className, record);
}

// Turns a subscription into a RequestInfo with its key values and hands it to
// UpdateListaReqToSolve. Returns 1 when that accepts it and 0 otherwise; every refusal is answered
// here, except when the connection is gone or an exception is caught.
int CGlobalManager::CreateRequest(int32_t connectionId, const std::string& className, int32_t subscriptionId,
                                  const std::string& requestData) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto request = std::make_unique<RequestInfo>();
        // Both ids are set before the first check, since the refusals below address their reply
        // with them.
        request->subscriptionId = subscriptionId;
        request->connectionId = connectionId;
        request->className = className;
        // This only saves work: the connection may still leave later, and each reply looks it up
        // again.
        if (!ReplyConnections().IsLive(connectionId)) {
            LogFormatted(kLogWarning, kEventIdNone,
                         "Request subscriptionid [%d] dropped: its connection [%d] is gone", subscriptionId,
                         connectionId);
            return 0;
        }
        // Two lookups: the subscription class leads to the notify class, and that one to the
        // ClassInfo with the key fields and the file name.
        auto subscription = m_subscriptionClasses.find(className);
        if (subscription == m_subscriptionClasses.end()) {
            SendSubscribeResponse(*request, 0, -99, "Class not managed by current user");
            return 0;
        }
        auto info = m_classes.find(subscription->second);
        if (info == m_classes.end()) {
            SendSubscribeResponse(*request, 0, -99, "Notify class not managed by current user");
            return 0;
        }
        LogFormatted(kLogInfo, kEventIdNone,
                     "Trying to solve request: className[%s], subscriptionid [%d], key[%s] ",
                     className.c_str(), subscriptionId, requestData.c_str());
        char value[kKeyFieldBuffer];
        // The configured fields decide what is read, and one missing field refuses the whole
        // request. Other fields in requestData play no part in matching.
        for (const std::string& name : info->second->keyFields) {
            if (!GetRecordFieldNoCase(requestData.c_str(), name.c_str(), value, sizeof value)) {
                SendSubscribeResponse(*request, 0, -11, "Missing key Field");
                LogFormatted(kLogWarning, kEventIdNone,
                             "Request for className[%s] with key[%s] rejected with error "
                             "MIREL_REPLY_KEY_NOTSPECIFIED",
                             className.c_str(), requestData.c_str());
                DeleteRequest(std::move(request));
                return 0;
            }
            std::string text(value);
            // A longer value is cut, not refused, so matching sees only its first
            // kRequestKeyValueMax characters.
            if (text.size() > kRequestKeyValueMax)
                text.resize(kRequestKeyValueMax);
            request->keyFields.push_back({name, std::move(text)});
        }
        int32_t status = 0;
        // The request is passed by reference and is given away on success and on refusal alike, so
        // it must not be read after this call.
        if (UpdateListaReqToSolve(request, &status) == 1) {
            LogFormatted(kLogInfo, kEventIdNone,
                         "Request [subscriptionId=%d] accepted for className[%s] with key[%s]",
                         subscriptionId, className.c_str(), requestData.c_str());
            return 1;
        }
        const char* text = RejectText(status);
        LogFormatted(kLogWarning, kEventIdNone,
                     "Request for className[%s] with key[%s] rejected with error [%s] ", className.c_str(),
                     requestData.c_str(), text);
        // The original was destroyed by the refusal; a fresh RequestInfo with the two ids is
        // enough to address the reply.
        RequestInfo answered;
        answered.subscriptionId = subscriptionId;
        answered.connectionId = connectionId;
        SendSubscribeResponse(answered, 0, status, text);
        return 0;
    } catch (...) {
        LogFailure("CreateRequest");
        return 0;
    }
}

// Files the request as a primary under its notify class, or links it to a primary with the same
// key values. Returns 1 with status 1 when accepted, and 0 with a negative status when refused.
// Either way the caller's pointer ends up empty.
int CGlobalManager::UpdateListaReqToSolve(std::unique_ptr<RequestInfo>& request, int32_t* status) {
    try {
        // CreateRequest already holds this lock, so it must let the same thread enter again; the
        // other nested calls in this class rely on that too.
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        const int32_t sid = request->subscriptionId;
        std::string className;
        auto info = ClassNameOf(request->className, &className) ? m_classes.find(className) : m_classes.end();
        if (info == m_classes.end()) {
            LogWarningEvent(FormatText("Request subscriptionid [%d] rejected. Source excel is unknown", sid));
            DeleteRequest(std::move(request));
            *status = -9;
            return 0;
        }
        auto requests = m_requestsByClass.find(className);
        // Without earlier requests in the class there is nothing to duplicate or to link to, so
        // both checks are skipped. The flag also selects the wording of the warning further down.
        const bool firstOfClass = requests == m_requestsByClass.end();
        if (!firstOfClass) {
            // The key is connection plus subscription id, so this catches the same subscription
            // sent twice. It counts as accepted.
            if (requests->second.count(request->Key()) != 0) {
                // The registered request stays as it is; this copy goes.
                LogFormatted(kLogWarning, kEventIdNone, "subscriptionid [%d] already managed", sid);
                DeleteRequest(std::move(request));
                *status = 1;
                return 1;
            }
            // A result of 1 means that a primary with these key values settled the matter. With
            // status 1 the request now belongs to that primary; with another status it is still
            // here and has to be deleted. A result of 0 goes on to search the workbook.
            if (CheckReqCardinality(request, requests->second, status) == 1) {
                if (*status == 1)
                    return 1;
                DeleteRequest(std::move(request));
                return 0;
            }
        }
        const std::string& fileName = info->second->fileName;
        auto book = m_bookInterfaces.find(fileName);
        auto fileClasses = m_classesByFile.find(fileName);
        // The source counts as available only if the workbook has an interface, its file is
        // indexed, and the class is listed under that file.
        if (book == m_bookInterfaces.end() || fileClasses == m_classesByFile.end() ||
            fileClasses->second.count(className) == 0) {
            LogWarningEvent(FormatText(firstOfClass ? "Subscriptionid [%d] not solved. Source not available"
                                                    : "subscriptionid  [%d] not solved. Source not available",
                                       sid));
            DeleteRequest(std::move(request));
            *status = -12;
            return 0;
        }
        // The request is not filed yet while its row is looked for, so a refusal leaves no entry
        // behind in m_requestsByClass.
        const int solved = book->second->SolveReqLink(*request);
        // Tested before the general failure, since the consumer gets a different code: -12 for a
        // source that is not ready, -10 for a key that was looked for and not found.
        if (solved == CXlSheetInterface::kNotReadYet) {
            // Bound but its cells not read yet: not a key the source lacks.
            LogWarningEvent(FormatText("Subscriptionid [%d] not solved. Source not available", sid));
            DeleteRequest(std::move(request));
            *status = -12;
            return 0;
        }
        if (solved != 1) {
            LogFormatted(kLogWarning, kEventIdNone,
                         "Key for subscriptionid  [%d] not found on file %s. Request rejected", sid,
                         fileName.c_str());
            DeleteRequest(std::move(request));
            *status = -10;
            return 0;
        }
        LogFormatted(kLogInfo, kEventIdNone,
                     "Key for subscriptionid  [%d] found on file %s. Request accepted", sid,
                     fileName.c_str());
        // The key is taken while the request is still owned here. Moving the pointer does not move
        // the RequestInfo, so its address stays the one SolveReqLink was given.
        const std::string key = request->Key();
        // The first accepted request of a class creates the class's map here.
        m_requestsByClass[className][key] = std::move(request);
        *status = 1;
        return 1;
    } catch (...) {
        LogFailure("UpdateListaReqToSolve");
        // The request may be half processed, so it is dropped; status 0 makes CreateRequest answer
        // "Unknown error".
        request.reset();
        *status = 0;
        return 0;
    }
}

// Keeps one primary for each set of key values. Returns 0 when no primary matches and the request
// has to be solved by itself. Returns 1 when one does, with the verdict in status: 1 for linked,
// -10 for refused.
int CGlobalManager::CheckReqCardinality(std::unique_ptr<RequestInfo>& request, ClassRequests& requests,
                                        int32_t* status) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        for (auto& [key, primary] : requests) {
            if (!SameKeyValues(*primary, *request))
                continue;
            RequestInfo& p = *primary;
            // The primary itself has no row at the moment, so there is no value the newcomer could
            // share.
            if (p.row == -1) {
                *status = -10;
                return 1;
            }
            const int32_t sid = request->subscriptionId;
            // The request carries the subscription class, while files are indexed by notify class;
            // it has to be translated before the lookup.
            std::string className;
            ClassNameOf(p.className, &className);
            const std::string fileName = FileOfClass(className);
            CXlBookInterface* book = BookOfClass(className);
            // Every check that could refuse the row runs before the answer,
            // so that the consumer never hears "solved" and then "not found".
            if (book != nullptr && book->CanSendInitialValue(p) != 1) {
                LogFormatted(kLogWarning, kEventIdNone, "Key for subscriptionid  [%d] not found on file %s",
                             sid, fileName.c_str());
                *status = -10;
                return 1;
            }
            // The acceptance goes out before the initial value, so the consumer knows the
            // subscription is solved when data arrives.
            SendSubscribeResponse(*request, 1, 1, "Request solved");
            if (book != nullptr) {
                book->GetReqInitialValue(p, *request);
                LogFormatted(kLogInfo, kEventIdNone,
                             "Key for subscriptionid  [%d] found on file %s. Request accepted", sid,
                             fileName.c_str());
            }
            *status = 1;
            // The linked entry is filed under its own key, which lets DeleteRequestLink and
            // DeleteConnectionRequests find it without knowing its primary.
            const std::string ownKey = request->Key();
            p.linked[ownKey] = std::move(request);
            return 1;
        }
        return 0;
    } catch (...) {
        LogFailure("CheckReqCardinality");
        return 0;
    }
}

// Takes a primary out and, if requests are linked to it, promotes one in its place. Primary A with
// linked B and C becomes primary B with linked C, and B takes over A's row, range and status. This
// changes the map, so callers must not go on iterating over it afterwards.
void CGlobalManager::RemovePrimary(ClassRequests& requests, ClassRequests::iterator p,
                                   CXlBookInterface* book) {
    std::unique_ptr<RequestInfo> gone = std::move(p->second);
    // Copied because erasing the entry destroys the key that the iterator points to.
    const std::string key = p->first;
    requests.erase(p);
    std::unique_ptr<RequestInfo> successor;
    if (!gone->linked.empty()) {
        auto first = gone->linked.begin();
        successor = std::move(first->second);
        gone->linked.erase(first);
        // A linked request is not given a row of its own when it is linked, so the successor has
        // to take over the primary's position and state.
        successor->row = gone->row;
        successor->range = gone->range;
        successor->status = gone->status;
        successor->linked = std::move(gone->linked);
        gone->linked.clear();
    }
    // Runs while the old request still exists. The successor is null when nothing was linked.
    if (book != nullptr)
        book->DeleteRequestLink(key, successor.get());
    DeleteRequest(std::move(gone));
    if (successor) {
        const std::string successorKey = successor->Key();
        // The successor is filed under its own key, not the old one, so that its own
        // unsubscription finds it.
        requests[successorKey] = std::move(successor);
    }
}

// Removes one request by its key, whether it is a primary or linked. Returns 1 also when the key
// is unknown, so a repeated unsubscription is no error; 0 means an exception.
int CGlobalManager::DeleteRequestLink(const std::string& key) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        // Every class is looked at, with or without a file: a request must
        // go even while the file index is empty (a reload) or its class left
        // the configuration.
        for (auto& [className, requests] : m_requestsByClass) {
            CXlBookInterface* book = BookOfClass(className);
            auto p = requests.find(key);
            // A primary may carry requests of other consumers, so it goes through RemovePrimary,
            // which keeps those alive.
            if (p != requests.end()) {
                RemovePrimary(requests, p, book);
                return 1;
            }
            for (auto& [primaryKey, primary] : requests) {
                auto linked = primary->linked.find(key);
                // A linked request has nothing depending on it: its primary and the row stay as
                // they are.
                if (linked != primary->linked.end()) {
                    std::unique_ptr<RequestInfo> gone = std::move(linked->second);
                    primary->linked.erase(linked);
                    DeleteRequest(std::move(gone));
                    return 1;
                }
            }
        }
        return 1;
    } catch (...) {
        LogFailure("DeleteRequestLink");
        return 0;
    }
}

// Removes everything a lost connection had asked for, in every class. Linked requests go first,
// then primaries. Say 7/1 is a primary with 7/2 and 8/1 linked: 7/2 is erased, then 8/1 takes the
// place of 7/1. In the other order 7/2 could be promoted and stay behind.
int CGlobalManager::DeleteConnectionRequests(int32_t connectionId) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        const std::string prefix = ConnectionKeyPrefix(connectionId);
        for (auto& [className, requests] : m_requestsByClass) {
            CXlBookInterface* book = BookOfClass(className);
            for (auto& [primaryKey, primary] : requests)
                for (auto linked = primary->linked.begin(); linked != primary->linked.end();) {
                    if (!HasPrefix(linked->first, prefix)) {
                        ++linked;
                        continue;
                    }
                    std::unique_ptr<RequestInfo> gone = std::move(linked->second);
                    // Erasing returns the next entry; the erased iterator cannot be advanced.
                    linked = primary->linked.erase(linked);
                    DeleteRequest(std::move(gone));
                }
            // The keys are collected first because RemovePrimary erases and inserts in the map
            // being walked.
            std::vector<std::string> primaries;
            for (const auto& [primaryKey, primary] : requests)
                if (HasPrefix(primaryKey, prefix))
                    primaries.push_back(primaryKey);
            for (const std::string& primaryKey : primaries)
                RemovePrimary(requests, requests.find(primaryKey), book);
        }
        return 1;
    } catch (...) {
        LogFailure("DeleteConnectionRequests");
        return 0;
    }
}

// Puts the requests of one workbook back to unsolved without deleting them. With row -1 they are
// returned by UnresolvedRequestsOfFile again. A file without indexed classes counts as done.
int CGlobalManager::DeleteRequestOnFile(const std::string& fileName) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto fileClasses = m_classesByFile.find(fileName);
        if (fileClasses == m_classesByFile.end())
            return 1;
        // The workbook's interface goes: its sheets forget the requests,
        // which are looked for again once the workbook is bound anew.
        auto book = m_bookInterfaces.find(fileName);
        // The links are dropped before the requests lose their row and range below.
        if (book != m_bookInterfaces.end())
            book->second->DropRequestLinks();
        for (const auto& [className, info] : fileClasses->second) {
            auto requests = m_requestsByClass.find(className);
            if (requests == m_requestsByClass.end())
                continue;
            for (auto& [key, request] : requests->second) {
                // Only a served request is reported as down, and this has to be tested before the
                // status changes below. ChangeSubscriptionStatus tells the linked requests too, so
                // the loop visits primaries only.
                if (request->status == kRequestServed)
                    ChangeSubscriptionStatus(*request, kStatusDown);
                // Any other status is left as it is; only the row and range are cleared for those.
                if (request->status == kRequestServed || request->status == kRequestSourceError)
                    request->status = kRequestRowLost;
                request->row = -1;
                request->range = nullptr;
            }
        }
        return 1;
    } catch (...) {
        LogFailure("DeleteRequestOnFile");
        return 0;
    }
}

// Does for the requests of every class what DeleteRequestOnFile does for one workbook's. It walks
// m_requestsByClass directly, so it also reaches classes that are not in the file index.
int CGlobalManager::UpdateRequestStatus() {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        for (auto& [className, requests] : m_requestsByClass)
            for (auto& [key, request] : requests) {
                request->row = -1;
                request->range = nullptr;
                if (request->status == kRequestServed)
                    ChangeSubscriptionStatus(*request, kStatusDown);
                if (request->status == kRequestServed || request->status == kRequestSourceError)
                    request->status = kRequestRowLost;
            }
        return 1;
    } catch (...) {
        LogFailure("UpdateRequestStatus");
        return 0;
    }
}

// Without an interface for the file nothing is done, and the result is still 1; 0 means that an
// exception was caught.
int CGlobalManager::SolveAllRequestOnFile(const std::string& fileName) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        auto book = m_bookInterfaces.find(fileName);
        if (book != m_bookInterfaces.end())
            book->second->SolveAllRequest();
        return 1;
    } catch (...) {
        LogFailure("SolveAllRequestOnFile");
        return 0;
    }
}

// Sends the status to the primary and to each request linked to it. It does not write
// request.status; callers change that themselves. A connection that is gone is passed over and the
// rest are still told.
int CGlobalManager::ChangeSubscriptionStatus(RequestInfo& request, int32_t status) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        const char* name = SubscriptionStatusName(status);
        SendSubscriptionStatus(request, status);
        LogFormatted(kLogInfo, kEventIdNone, "Sending subscription status %s for reqid %d ", name,
                     request.subscriptionId);
        for (const auto& [key, linked] : request.linked) {
            SendSubscriptionStatus(*linked, status);
            LogFormatted(kLogInfo, kEventIdNone, "Sending subscription status %s for reqid %d ", name,
                         linked->subscriptionId);
        }
        return 1;
    } catch (...) {
        LogFailure("ChangeSubscriptionStatus");
        return 0;
    }
}

// Takes ownership, so the request and whatever is still linked to it are destroyed when the call
// ends and the caller's pointer is empty. A null request is accepted. It does not touch the maps
// or the sheets; callers unlink first.
int CGlobalManager::DeleteRequest(std::unique_ptr<RequestInfo> request) {
    if (!request)
        return 1;
    LogFormatted(kLogDebug, kEventIdNone, "before delete request [%d] on connection[%d]",
                 request->subscriptionId, request->connectionId);
    request->keyFields.clear();
    return 1;
}

void CGlobalManager::FreeMapClNameRequests() {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        // Destroys the primaries together with their linked requests; no status or reply is sent
        // to the consumers from here.
        m_requestsByClass.clear();
    } catch (...) {
        LogFailure("FreeMapClNameRequests");
    }
}

// Checks that the class and its workbook can serve an inquiry, answers "Ready to send data", then
// has the workbook send the data. Returns 0 when the inquiry was not started, with the reason in
// text for the cases that set one.
int CGlobalManager::ManageInquire(CInquireRequestRecord& record, std::string* text) {
    try {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        text->clear();
        std::string className;
        if (!ClassNameOf(record.m_subscribeClassName, &className)) {
            *text = "class not found";
            return 0;
        }
        // Filled in before the record is passed to SendInquireData, which receives it with the
        // notify class resolved.
        record.m_className = className;
        auto info = m_classes.find(className);
        if (info == m_classes.end()) {
            *text = "class not found";
            return 0;
        }
        const std::string& fileName = info->second->fileName;
        // A file without a flag yet gets one with 0 here, and so counts as not available.
        auto flag = m_connectionFlags.try_emplace(fileName, 0).first;
        if (flag->second == 0) {
            *text = "Source Excel not available";
            return 0;
        }
        auto book = m_bookInterfaces.find(fileName);
        if (book == m_bookInterfaces.end())
            return 0;
        // An interface without sheets has nothing to read from, so it is treated like a missing
        // source.
        if (book->second->SheetCount() == 0) {
            *text = "Source Excel not available";
            return 0;
        }
        // The Use ends with this statement, so the connection is not held while the data is sent.
        // If it is gone, only the reply is left out.
        if (CConnectionRegistry::Use connection = ReplyConnections().Find(record.m_connectionId))
            connection->inquireResponse(record.m_inquiryId, 1, 1, "Ready to send data");
        LogFormatted(kLogInfo, kEventIdNone, "OnSpreadInquireRequest: Ready to send data for inquire [%d]",
                     record.m_inquiryId);
        // A failure here shows in the log only; the result stays 1 because the inquiry has already
        // been answered.
        if (book->second->SendInquireData(record) == 0)
            LogFormatted(kLogInfo, kEventIdNone,
                         "OnSpreadInquireRequest: Error sending data for inquire [%d]", record.m_inquiryId);
        return 1;
    } catch (...) {
        LogFailure("ManageInquire");
        return 0;
    }
}

// Translates a subscription class to its notify class. When it is unknown, className is left
// untouched, so callers must test the result.
bool CGlobalManager::ClassNameOf(const std::string& subscribeClassName, std::string* className) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto it = m_subscriptionClasses.find(subscribeClassName);
    if (it == m_subscriptionClasses.end())
        return false;
    *className = it->second;
    return true;
}

// Takes the notify class, not the subscription class, and copies the field names out so that the
// caller can use them without the lock.
bool CGlobalManager::KeyFieldsOf(const std::string& className, std::vector<std::string>* keyFields) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto it = m_classes.find(className);
    if (it == m_classes.end())
        return false;
    *keyFields = it->second->keyFields;
    return true;
}

// Finds the class only if it is indexed under this very file; null otherwise. The caller does not
// own the result.
ClassInfo* CGlobalManager::ClassOfFile(const std::string& fileName, const std::string& className) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto fileClasses = m_classesByFile.find(fileName);
    if (fileClasses == m_classesByFile.end())
        return nullptr;
    auto info = fileClasses->second.find(className);
    return info != fileClasses->second.end() ? info->second : nullptr;
}

// Lists the primaries with row -1 of the file's classes; linked requests are reached through their
// primary. The pointers refer to objects owned by m_requestsByClass, so they must not be used
// after a request may have been removed.
std::vector<RequestInfo*> CGlobalManager::UnresolvedRequestsOfFile(const std::string& fileName) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    std::vector<RequestInfo*> unresolved;
    auto fileClasses = m_classesByFile.find(fileName);
    if (fileClasses == m_classesByFile.end())
        return unresolved;
    for (const auto& [className, info] : fileClasses->second) {
        auto requests = m_requestsByClass.find(className);
        if (requests == m_requestsByClass.end())
            continue;
        for (auto& [key, request] : requests->second)
            if (request->row == -1)
                unresolved.push_back(request.get());
    }
    return unresolved;
}

// Lets a caller that kept a sheet reference ask whether a current workbook interface still holds
// that sheet.
bool CGlobalManager::IsLiveSheet(const CXlSheetInterface& sheet) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    for (const auto& [name, book] : m_bookInterfaces)
        if (book->HoldsSheet(sheet))
            return true;
    return false;
}

// Counts primaries and linked requests alike: two primaries with 3 and 0 linked give 4 + 1 = 5.
size_t CGlobalManager::RequestCount() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    size_t count = 0;
    for (const auto& [className, requests] : m_requestsByClass)
        for (const auto& [key, request] : requests)
            count += 1 + request->linked.size();
    return count;
}

// Searches the file index from the class side and returns an empty string when no file lists the
// class. It takes no lock itself, so the caller must hold m_lock.
std::string CGlobalManager::FileOfClass(const std::string& className) {
    for (const auto& [file, classes] : m_classesByFile)
        if (classes.count(className) != 0)
            return file;
    return std::string();
}

// Null has two causes: no file lists the class, or its workbook has no interface at present.
// Callers have to expect it, and must hold m_lock while they use the pointer.
CXlBookInterface* CGlobalManager::BookOfClass(const std::string& className) {
    const std::string file = FileOfClass(className);
    if (file.empty())
        return nullptr;
    auto book = m_bookInterfaces.find(file);
    return book != m_bookInterfaces.end() ? book->second.get() : nullptr;
}

}  // namespace Tabrix
