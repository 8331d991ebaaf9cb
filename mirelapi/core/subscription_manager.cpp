/*
 * Issues identifiers for TCP and bus subscriptions and inquiries, and keeps under each one the tag
 * and state needed to answer, time out, recover or end it. The public methods work under m_lock,
 * and most report success as a bool. A new bus subscription waits in m_toActivate until
 * setBusStatus settles it or getBusSubscriptionsTimedout gives up on it; status 1 moves it to
 * m_recovering, from where getBusSubscriptionsToRecover reports it periodically. A snapshot
 * subscription also has its live data buffered until its snapshot response is declared finished.
 * The listener side keeps its own records of groups, their members and open inquiries.
 */
#include "subscription_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "configuration.h"
#include "id_generator.h"
#include "trace.h"

namespace {

// Lets callers pass null for a name: building a std::string from a null pointer is undefined
// behaviour, as is handing one to a %s trace. A null name is therefore looked up and filed exactly
// like an empty one.
const char* TextOrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

void TraceUnknown(const char* kind, int32_t id, const char* where) {
    MirelApiTrace(1, "MIRELAPI", "Unknown %s[%d]! [CMirelApiSubscriptionManager::%s]", kind, id, where);
}

// The entry filed under id; end(), traced, when there is none.
template <class Map>
auto FindKnown(Map& map, int32_t id, const char* kind, const char* where) {
    // Hands back the iterator rather than the value, so that a caller can go on to erase the entry
    // without a second lookup, as destroyApiBusInquiry does.
    auto found = map.find(id);
    if (found == map.end())
        TraceUnknown(kind, id, where);
    return found;
}

// Erases by key in a single lookup. The count that erase returns tells a removed entry from an
// identifier that was not there, and the latter is traced under the caller's name.
template <class Map>
bool EraseKnown(Map& map, int32_t id, const char* kind, const char* where) {
    if (map.erase(id) != 0)
        return true;
    TraceUnknown(kind, id, where);
    return false;
}

// Both TCP maps trace an unknown identifier as an SID.
bool CopyKnownTag(const std::unordered_map<int32_t, int32_t>& tags, int32_t id, const char* where,
                  int32_t* tag) {
    auto found = FindKnown(tags, id, "SID", where);
    if (found == tags.end())
        return false;
    // The tag is optional; with a null pointer the call is just a check that the identifier is
    // known.
    if (tag != nullptr)
        *tag = found->second;
    return true;
}

// Bytes handed in by a caller: a negative size, or none with a size above 0,
// is refused.
bool IsValidData(const void* data, int32_t size, const char* where) {
    // A null pointer with size 0 is a valid empty payload. Null with size 4 is refused, and so is
    // a size of -1 with any pointer, since it would become a huge length when cast to size_t.
    if (size >= 0 && (size == 0 || data != nullptr))
        return true;
    MirelApiTrace(1, "MIRELAPI", "Invalid data size[%d]! [CMirelApiSubscriptionManager::%s]", size, where);
    return false;
}

// Expects a pair that IsValidData has accepted. The explicit length keeps zero bytes inside the
// payload, and with size 0 the pointer is not read, so it may be null.
std::string CopyOf(const void* data, int32_t size) {
    return size > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// Appends in order, behind whatever the target already holds. The clear is needed because moving
// the elements leaves them in the source with unspecified content; without it they would be
// delivered again as items. The two containers must be different objects.
template <class Items>
void MoveAll(Items& from, Items& to) {
    std::move(from.begin(), from.end(), std::back_inserter(to));
    from.clear();
}

}  // namespace

// There is no running total to reset here: dataCache is bounded by its number of items, which
// storeBusData checks on each call.
void CMirelApiSubscription::clearTmpSubscribeCache() {
    dataCache.clear();
}

// The charge must go back to 0 together with the items. If it stayed, storeSnapshotItem would
// count the bytes of discarded items against the budget and refuse a new snapshot too early. The
// sequence number of the snapshot is left as it was.
void CMirelApiSubscription::clearTmpInquireCache() {
    snapshotCache.clear();
    snapshotCacheCharge = 0;
}

// Reads the three values once, so the result does not follow later changes to the configuration.
CMirelApiSubscriptionManager::Timings CMirelApiSubscriptionManager::Timings::fromConfiguration(
    const CMirelApiConfiguration& configuration) {
    Timings timings;
    timings.timeoutSec = configuration.getSubscriptionTimeoutSec();
    timings.recoveryRate = configuration.getSubscriptionRecoveryRate();
    timings.recoveryPeriodSec = configuration.getSubscriptionRecoveryPeriodSec();
    return timings;
}

// All times stored in the records come from the clock passed in here. Ages are differences between
// two of its readings, and are compared with the second-based limits in the timings.
CMirelApiSubscriptionManager::CMirelApiSubscriptionManager(CMirelApiIDGenerator& ids, const Timings& timings,
                                                           MirelApiSecondsClock clock)
    : m_ids(ids), m_timings(timings), m_clock(std::move(clock)) {}

CMirelApiSubscriptionManager::~CMirelApiSubscriptionManager() {
    destroyAllSubscriptions();
}

// Runs the body of a public method with m_lock held. The lock is taken inside the callable, so it
// is released before MirelApiGuarded gets control back, whether the body returns or throws. Bodies
// use the private helpers, which take no lock themselves, and do not call other public methods;
// keep it that way when adding one.
template <class Body>
bool CMirelApiSubscriptionManager::guarded(const char* operation, Body&& body) {
    return MirelApiGuarded(operation, [&] {
        Kordo::CMutexGuard guard(m_lock);
        return body();
    });
}

// Asks the generator again while the number is still in use in the given map. With 7 and 8 still
// filed, a generator that yields 7, 8, 9 gives 9. Without the loop a reused number would overwrite
// a live entry. Only the map passed in is consulted, not the others. The caller must hold m_lock
// until the number is filed.
template <class Map>
int32_t CMirelApiSubscriptionManager::drawID(const Map& taken) {
    int32_t id = m_ids.getNextID();
    while (taken.count(id) != 0)
        id = m_ids.getNextID();
    return id;
}

// The quiet lookup, for callers to whom an unknown SID is no error. The map keeps ownership, so
// the pointer is good only until the record is erased and must not leave the locked section.
CMirelApiSubscription* CMirelApiSubscriptionManager::findBus(int32_t SID) {
    auto found = m_busSubscriptions.find(SID);
    return found != m_busSubscriptions.end() ? found->second.get() : nullptr;
}

// As findBus, but an unknown SID is traced with the name of the operation, so callers only have to
// return false.
CMirelApiSubscription* CMirelApiSubscriptionManager::knownBus(int32_t SID, const char* where) {
    CMirelApiSubscription* record = findBus(SID);
    if (record == nullptr)
        TraceUnknown("SID", SID, where);
    return record;
}

// Files the tag under a fresh identifier. With a null connections map the identifier is tied to no
// connection: the TCPApiConnectionLost overload that takes a connID will not release it, and the
// one that drops everything will.
bool CMirelApiSubscriptionManager::fileTCP(std::unordered_map<int32_t, int32_t>& tags,
                                           std::unordered_map<int32_t, int32_t>* connections, int32_t tag,
                                           int32_t connID, int32_t* out) {
    // Tested before an identifier is drawn, so that no entry is filed which the caller could not
    // name and thus could not destroy.
    if (out == nullptr)
        return false;
    const int32_t id = drawID(tags);
    tags[id] = tag;
    if (connections != nullptr)
        (*connections)[id] = connID;
    *out = id;
    return true;
}

// Half the configured rate, rounded down, with a floor of 1: a rate of 20 gives 10, 7 gives 3, and
// 1, 0 or a negative rate gives 1.
int32_t CMirelApiSubscriptionManager::limitPerPass() const {
    // A rate of 1 would give 0 and stop every time-out and recovery for good.
    return std::max<int32_t>(1, m_timings.recoveryRate / 2);
}

// ---------------------------------------------------------------- TCP

bool CMirelApiSubscriptionManager::createApiTCPSubscription(int32_t* SID, int32_t tag) {
    // The 0 only fills the connID parameter; with no connections map it is not stored.
    return guarded("CMirelApiSubscriptionManager::createApiTCPSubscription",
                   [&] { return fileTCP(m_tcpSubscriptions, nullptr, tag, 0, SID); });
}

bool CMirelApiSubscriptionManager::createApiTCPSubscription(int32_t* SID, int32_t tag, int32_t connID) {
    // Files the SID in both maps under one hold of the lock, so a lost connection cannot be
    // processed between the two insertions.
    return guarded("CMirelApiSubscriptionManager::createApiTCPSubscription(2)", [&] {
        return fileTCP(m_tcpSubscriptions, &m_tcpSubscriptionConnections, tag, connID, SID);
    });
}

bool CMirelApiSubscriptionManager::createApiTCPInquiry(int32_t* ID, int32_t tag) {
    return guarded("CMirelApiSubscriptionManager::createApiTCPInquiry",
                   [&] { return fileTCP(m_tcpInquiries, nullptr, tag, 0, ID); });
}

bool CMirelApiSubscriptionManager::createApiTCPInquiry(int32_t* ID, int32_t tag, int32_t connID) {
    return guarded("CMirelApiSubscriptionManager::createApiTCPInquiry",
                   [&] { return fileTCP(m_tcpInquiries, &m_tcpInquiryConnections, tag, connID, ID); });
}

bool CMirelApiSubscriptionManager::destroyApiTCPSubscription(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::destroyApiTCPSubscription", [&] {
        if (!EraseKnown(m_tcpSubscriptions, SID, "SID", "destroyApiTCPSubscription"))
            return false;
        // The connection entry goes with the tag, or a later loss of that connection would find an
        // SID without a tag. Erasing is harmless for an SID filed without a connection.
        m_tcpSubscriptionConnections.erase(SID);
        return true;
    });
}

bool CMirelApiSubscriptionManager::destroyApiTCPInquiry(int32_t ID) {
    return guarded("CMirelApiSubscriptionManager::destroyApiTCPInquiry", [&] {
        if (!EraseKnown(m_tcpInquiries, ID, "ID", "destroyApiTCPInquiry"))
            return false;
        m_tcpInquiryConnections.erase(ID);
        return true;
    });
}

// Tests that the SID is filed and changes nothing; the entry is removed by
// destroyApiTCPSubscription.
bool CMirelApiSubscriptionManager::checkForUnsubscribe(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::checkForUnsubscribe", [&] {
        return FindKnown(m_tcpSubscriptions, SID, "SID", "checkForUnsubscribe") != m_tcpSubscriptions.end();
    });
}

// Also looks up the connection the SID went out on. An SID filed through the overload without a
// connID has no entry there, so it is traced and answered with false even though the subscription
// exists.
bool CMirelApiSubscriptionManager::checkForUnsubscribe(int32_t SID, int32_t* connID) {
    return guarded("CMirelApiSubscriptionManager::checkForUnsubscribe", [&] {
        if (FindKnown(m_tcpSubscriptions, SID, "SID", "checkForUnsubscribe") == m_tcpSubscriptions.end())
            return false;
        auto conn = m_tcpSubscriptionConnections.find(SID);
        if (conn == m_tcpSubscriptionConnections.end()) {
            MirelApiTrace(1, "MIRELAPI",
                          "Missing connID for SID[%d]. Bug fixing is required! "
                          "[CMirelApiSubscriptionManager::checkForUnsubscribe]",
                          SID);
            return false;
        }
        // Written only on success; on either false return the caller's value is untouched.
        if (connID != nullptr)
            *connID = conn->second;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getSubscribeTag(int32_t SID, int32_t* tag) {
    return guarded("CMirelApiSubscriptionManager::getSubscribeTag",
                   [&] { return CopyKnownTag(m_tcpSubscriptions, SID, "getSubscribeTag", tag); });
}

bool CMirelApiSubscriptionManager::getInquiryTag(int32_t ID, int32_t* tag) {
    return guarded("CMirelApiSubscriptionManager::getInquiryTag",
                   [&] { return CopyKnownTag(m_tcpInquiries, ID, "getInquiryTag", tag); });
}

bool CMirelApiSubscriptionManager::TCPApiConnectionLost(MirelApiIdTags& subscriptions,
                                                        MirelApiIdTags& inquiries) {
    // Hands over every TCP identifier at once, whatever its connection, and forgets them. insert
    // keeps an entry the caller's map already has under the same identifier. The connection maps
    // are cleared along with the tags so that no entry outlives its identifier.
    return guarded("CMirelApiSubscriptionManager::TCPApiConnectionLost", [&] {
        subscriptions.insert(m_tcpSubscriptions.begin(), m_tcpSubscriptions.end());
        inquiries.insert(m_tcpInquiries.begin(), m_tcpInquiries.end());
        m_tcpSubscriptions.clear();
        m_tcpInquiries.clear();
        m_tcpSubscriptionConnections.clear();
        m_tcpInquiryConnections.clear();
        return true;
    });
}

bool CMirelApiSubscriptionManager::TCPApiConnectionLost(int32_t connID, MirelApiIdTags& subscriptions,
                                                        MirelApiIdTags& inquiries) {
    return guarded("CMirelApiSubscriptionManager::TCPApiConnectionLost", [&] {
        // Takes every identifier that went out on the connection out of both
        // maps; one whose tag is missing (which would be a bookkeeping fault)
        // is traced and not reported.
        auto release = [connID](std::unordered_map<int32_t, int32_t>& tags,
                                std::unordered_map<int32_t, int32_t>& connections, MirelApiIdTags& out,
                                const char* kind) {
            // The identifiers are gathered first because erasing from connections inside the loop
            // over it would invalidate the iterator in use.
            std::vector<int32_t> ids;
            for (const auto& [id, conn] : connections)
                if (conn == connID)
                    ids.push_back(id);
            // An unordered_map yields its entries in no particular order; sorting makes the traces
            // below come out in ascending order of identifier.
            std::sort(ids.begin(), ids.end());
            for (int32_t id : ids) {
                auto tag = tags.find(id);
                if (tag == tags.end())
                    MirelApiTrace(1, "MIRELAPI",
                                  "Unknown %s[%d]. Bug fixing is required! "
                                  "[CMirelApiSubscriptionManager::TCPApiConnectionLost(2)]",
                                  kind, id);
                else
                    out[id] = tag->second;
            }
            // Runs over all gathered identifiers, including those without a tag, so a stale
            // connection entry disappears too and is traced once only. Entries of other
            // connections stay: if 3 and 5 belong to connID 1 and 4 to connID 2, losing 1 leaves 4
            // filed.
            for (int32_t id : ids) {
                tags.erase(id);
                connections.erase(id);
            }
        };
        release(m_tcpSubscriptions, m_tcpSubscriptionConnections, subscriptions, "SID");
        release(m_tcpInquiries, m_tcpInquiryConnections, inquiries, "InquiryID");
        return true;
    });
}

// ---------------------------------------------------------------- bus subscriptions

bool CMirelApiSubscriptionManager::createApiBusSubscription(bool snapshot, const char* group, const char* cls,
                                                            int32_t dataType, const void* data, int32_t size,
                                                            int32_t tag, int32_t* SID,
                                                            bool* groupAlreadySubscribed) {
    return guarded("CMirelApiSubscriptionManager::createApiBusSubscription", [&] {
        // Both outputs are required, since the caller needs the SID to refer to the subscription
        // and the flag to know whether the group was in use already. Nothing has been filed when
        // this or the data check fails.
        if (SID == nullptr || groupAlreadySubscribed == nullptr)
            return false;
        *groupAlreadySubscribed = false;
        if (!IsValidData(data, size, "createApiBusSubscription"))
            return false;
        const int32_t id = drawID(m_busSubscriptions);
        // The creation time set here is what getBusSubscriptionsTimedout measures the time-out
        // from.
        auto record = std::make_unique<CMirelApiSubscription>(id, m_clock());
        record->name = TextOrEmpty(group);
        record->cls = TextOrEmpty(cls);
        record->dataType = dataType;
        // The record keeps its own copy of the bytes, so the caller's buffer may be reused after
        // the call; getBusActivationData hands them out for each later activation.
        record->data = CopyOf(data, size);
        record->tag = tag;
        record->snapshot = snapshot;
        // Must come before the record is moved into the map, because the name is read through the
        // pointer. The lookup creates an empty entry for a group seen for the first time, which
        // the flag below relies on.
        MirelApiIdTags& ofGroup = m_subscriptionsByGroup[record->name];
        m_busSubscriptions[id] = std::move(record);
        // Starts the wait for activation. The SID stays here until setBusStatus, a time-out or the
        // destruction of the subscription takes it out.
        m_toActivate.insert(id);
        // A snapshot subscription owes two steps, each with its own set: the request still to be
        // sent and the response still to arrive. While the SID is in m_snapshotResponse,
        // getGroupSubscriptions sorts it among the buffered ones.
        if (snapshot) {
            m_snapshotRequest.insert(id);
            m_snapshotResponse.insert(id);
        }
        *groupAlreadySubscribed = !ofGroup.empty();
        // Filed after the test for emptiness; the other way round even the first subscription of a
        // group would be reported as joining an existing one.
        ofGroup[id] = tag;
        *SID = id;
        return true;
    });
}

// Removes the SID from each set that holds bare SIDs before the record itself goes. One left
// behind would be traced as unknown on later passes. The entry in m_subscriptionsByGroup is not
// touched here, so the caller must have removed it. The record dies in the last step, and pointers
// to it with it.
void CMirelApiSubscriptionManager::forgetBusSubscription(int32_t SID, const std::string& group) {
    m_recovering.erase(SID);
    m_down.erase(SID);
    m_toActivate.erase(SID);
    m_groupPublisher.erase(group);
    m_snapshotRequest.erase(SID);
    m_snapshotResponse.erase(SID);
    m_locked.erase(SID);
    m_busSubscriptions.erase(SID);
}

bool CMirelApiSubscriptionManager::destroyApiBusSubscription(int32_t SID, std::string* group,
                                                             bool* leaveGroup, int32_t* tag) {
    return guarded("CMirelApiSubscriptionManager::destroyApiBusSubscription", [&] {
        // Preset so that the flag is defined on the failing paths as well.
        if (leaveGroup != nullptr)
            *leaveGroup = false;
        CMirelApiSubscription* record = knownBus(SID, "destroyApiBusSubscription");
        if (record == nullptr)
            return false;
        auto ofGroup = m_subscriptionsByGroup.find(record->name);
        if (ofGroup == m_subscriptionsByGroup.end()) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown SID[%d] group[%s]. Bug fixing is required! "
                          "[CMirelApiSubscriptionManager::destroyApiBusSubscription]",
                          SID, record->name.c_str());
            return false;
        }
        ofGroup->second.erase(SID);
        // Only when the last subscription of the group goes does the caller learn the group name
        // and that the group can be left. With SIDs 4 and 6 in one group, destroying 4 leaves the
        // group string untouched and the flag false; destroying 6 then fills in both.
        if (ofGroup->second.empty()) {
            if (group != nullptr)
                *group = record->name;
            if (leaveGroup != nullptr)
                *leaveGroup = true;
            m_subscriptionsByGroup.erase(ofGroup);
        }
        if (tag != nullptr)
            *tag = record->tag;
        // A copy, because the call below destroys the record that holds the original.
        const std::string groupName = record->name;
        forgetBusSubscription(SID, groupName);
        return true;
    });
}

bool CMirelApiSubscriptionManager::IsValid(int32_t SID) {
    // Uses the quiet lookup: asking about an SID that is gone is a normal question here and leaves
    // no trace.
    return guarded("CMirelApiSubscriptionManager::IsValid", [&] { return findBus(SID) != nullptr; });
}

bool CMirelApiSubscriptionManager::isSnapshot(int32_t SID) {
    // False has two meanings, an unknown SID or a subscription without a snapshot; only the first
    // is traced.
    return guarded("CMirelApiSubscriptionManager::isSnapshot", [&] {
        CMirelApiSubscription* record = knownBus(SID, "isSnapshot");
        if (record == nullptr)
            return false;
        return record->snapshot;
    });
}

bool CMirelApiSubscriptionManager::getBusSubscribeTag(int32_t SID, int32_t* tag) {
    return guarded("CMirelApiSubscriptionManager::getBusSubscribeTag", [&] {
        CMirelApiSubscription* record = knownBus(SID, "isSnapshot");
        if (record == nullptr)
            return false;
        if (tag != nullptr)
            *tag = record->tag;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getBusSubscriptionGroup(int32_t SID, std::string* group) {
    return guarded("CMirelApiSubscriptionManager::getBusSubscriptionGroup", [&] {
        CMirelApiSubscription* record = knownBus(SID, "getBusSubscriptionGroup");
        if (record == nullptr)
            return false;
        if (group != nullptr)
            *group = record->name;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getBusActivationData(int32_t SID, MirelApiBusActivation* request) {
    return guarded("CMirelApiSubscriptionManager::getBusActivationData", [&] {
        CMirelApiSubscription* record = knownBus(SID, "getBusActivationData");
        if (record == nullptr)
            return false;
        // The group, class, type and data are read under one hold of the lock, so they belong
        // together. A null request leaves only the existence check.
        if (request != nullptr) {
            request->group = record->name;
            request->cls = record->cls;
            request->dataType = record->dataType;
            request->data = record->data;
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::getBusStatus(int32_t SID, int32_t* status) {
    return guarded("CMirelApiSubscriptionManager::getBusStatus", [&] {
        // Written before the lookup, so an unknown SID yields status 2 along with the false
        // return.
        if (status != nullptr)
            *status = 2;
        CMirelApiSubscription* record = knownBus(SID, "getBusStatus");
        if (record == nullptr)
            return false;
        if (status != nullptr)
            *status = record->status;
        return true;
    });
}

bool CMirelApiSubscriptionManager::setBusStatus(int32_t SID, int32_t status) {
    return guarded("CMirelApiSubscriptionManager::setBusStatus", [&] {
        CMirelApiSubscription* record = knownBus(SID, "setBusStatus");
        if (record == nullptr)
            return false;
        // Stored as given, without a range check; 1 is the one value treated differently below.
        record->status = status;
        record->statusChanged = m_clock();
        // Any status, 1 included, ends the wait for activation. The SID is then no longer reported
        // by getBusSubscriptionsToActivate and can no longer time out.
        m_toActivate.erase(SID);
        // Status 1 files the SID twice. m_recovering makes getBusSubscriptionsToRecover report it;
        // m_down remembers it even after stopRecover, so that getBusSubscriptionsTimedout can put
        // it back into recovery later.
        if (status == 1) {
            m_recovering.insert(SID);
            m_down.insert(SID);
            // The stored publisher no longer counts for the group; until
            // setBusPublisherPrivateName names one again, it cannot hold off a time-out.
            m_groupPublisher.erase(record->name);
            if (record->snapshot) {
                // A new snapshot will be asked for when the group is served again.
                m_snapshotRequest.insert(SID);
                // Back in the response set, the subscription has its live data buffered again.
                // Both caches are emptied because their content belongs to the interrupted
                // snapshot and would otherwise mix with the new one.
                m_snapshotResponse.insert(SID);
                record->clearTmpSubscribeCache();
                record->clearTmpInquireCache();
            }
        } else {
            // Every other status ends recovery altogether; without the second erase the SID would
            // be put back into recovery later.
            m_recovering.erase(SID);
            m_down.erase(SID);
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::checkForBusResponse(int32_t SID) {
    // Reads and clears the flag in one step under the lock, so when several responses arrive
    // together at most one caller gets true. An unknown SID gives false, like a response that is
    // not the first.
    return guarded("CMirelApiSubscriptionManager::checkForBusResponse", [&] {
        CMirelApiSubscription* record = knownBus(SID, "checkForBusResponse");
        if (record == nullptr)
            return false;
        return std::exchange(record->firstResponsePending, false);
    });
}

bool CMirelApiSubscriptionManager::isActivated(int32_t SID) {
    // True means no more than that the SID is not waiting for activation. That also holds for an
    // SID that has timed out or is unknown.
    return guarded("CMirelApiSubscriptionManager::isActivated", [&] { return m_toActivate.count(SID) == 0; });
}

bool CMirelApiSubscriptionManager::getBusSubscriptionsToActivate(MirelApiIdTags& due) {
    // Reports the waiting SIDs whose activation request is due. They stay in m_toActivate, so each
    // comes up again until a status or a time-out ends the wait.
    return guarded("CMirelApiSubscriptionManager::getBusSubscriptionsToActivate", [&] {
        const int64_t now = m_clock();
        for (int32_t SID : m_toActivate) {
            CMirelApiSubscription* record = knownBus(SID, "getBusSubscriptionsToActivate");
            if (record == nullptr)
                continue;
            // Spaces repeated requests at least 5 seconds apart. With a last activation at 100, a
            // pass at 104 skips the SID; one at 105 reports it and moves the stamp to 105, so the
            // next report is due from 110.
            if (now - record->lastActivation >= 5) {
                due[SID] = record->tag;
                record->lastActivation = now;
            }
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::getBusSubscriptionsTimedout(MirelApiIdTags& timedOut,
                                                               const MirelApiPresentPublishers& present) {
    // Makes two passes: the first gives up on subscriptions that waited too long for activation,
    // the second puts long-down ones back into recovery. Each pass has its own count against the
    // limit.
    return guarded("CMirelApiSubscriptionManager::getBusSubscriptionsTimedout", [&] {
        if (m_toActivate.empty())
            return true;
        const int64_t now = m_clock();
        const int32_t limit = limitPerPass();
        int32_t count = 0;
        std::vector<int32_t> chosen;
        for (int32_t SID : m_toActivate) {
            CMirelApiSubscription* record = knownBus(SID, "getBusSubscriptionsTimedout");
            if (record == nullptr)
                continue;
            // Measured from creation, not from the last activation request, so repeating the
            // request does not extend the wait. Created at 100 with a time-out of 30, an SID is
            // passed over at 129 and is due at 130. Entries not yet due do not use up the limit.
            if (now - record->created < m_timings.timeoutSec)
                continue;
            if (count >= limit)
                break;
            ++count;
            if (!record->name.empty()) {
                auto publisher = m_groupPublisher.find(record->name);
                // While the group's known publisher is among those present, a reply may still
                // come, so the SID stays in m_toActivate and is examined again on a later pass.
                if (publisher != m_groupPublisher.end() && present.count(publisher->second) != 0) {
                    MirelApiTrace(
                        3, "MIRELAPI",
                        "SID[%d] is timed-out but the publisher is still connected. Waiting for a reply "
                        "from the publisher! [CMirelApiSubscriptionManager::getBusSubscriptionsTimedout()]",
                        SID);
                    continue;
                }
            }
            MirelApiTrace(3, "MIRELAPI",
                          "SID[%d] timed out.[CMirelApiSubscriptionManager::getBusSubscriptionsTimedout]",
                          SID);
            // getGroupSubscriptions locks an SID when it reports it as buffered, so a caller may
            // be about to store data for it. It stays in m_toActivate and can time out once
            // unlockSID has been called.
            if (m_locked.count(SID) != 0) {
                MirelApiTrace(3, "MIRELAPI",
                              "SID[%d] is locked. Ignoring "
                              "it.[CMirelApiSubscriptionManager::getBusSubscriptionsTimedout]",
                              SID);
                continue;
            }
            // From here the subscription counts as failed: the caller receives its tag, and
            // m_recovering brings it up for recovery.
            record->status = 1;
            record->statusChanged = now;
            timedOut[SID] = record->tag;
            m_recovering.insert(SID);
            // Only noted here and erased after the loop, since removing the current element from
            // m_toActivate would invalidate the iterator of the loop.
            chosen.push_back(SID);
        }
        for (int32_t SID : chosen)
            m_toActivate.erase(SID);

        count = 0;
        for (int32_t SID : m_down) {
            if (count >= limit)
                break;
            ++count;
            CMirelApiSubscription* record = knownBus(SID, "getBusSubscriptionsTimedout (1)");
            if (record == nullptr)
                continue;
            // Due after more than fifteen time-outs: with 30 seconds and a status change at 1000,
            // a pass at 1450 does nothing and one at 1451 acts. The 64-bit factor keeps the
            // product from overflowing for a large time-out. The new stamp restarts the wait, or
            // the SID would be put back on each following pass. An SID still in m_recovering is
            // unaffected by the insertion.
            if (now - record->statusChanged > int64_t{15} * m_timings.timeoutSec) {
                record->statusChanged = now;
                m_recovering.insert(SID);
            }
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::getBusSubscriptionsToRecover(MirelApiIdTags& due) {
    // Picks the SIDs whose recovery attempt is due, at most one per group in a pass. They stay in
    // m_recovering until another status, stopRecover or destruction removes them.
    return guarded("CMirelApiSubscriptionManager::getBusSubscriptionsToRecover", [&] {
        if (m_recovering.empty())
            return true;
        const int64_t now = m_clock();
        // limitPerPass answers at least 1, so the cast cannot turn a negative number into a huge
        // one.
        const size_t limit = static_cast<size_t>(limitPerPass());
        std::set<std::string> groupsChosen;
        for (int32_t SID : m_recovering) {
            CMirelApiSubscription* record = findBus(SID);
            if (record == nullptr) {
                MirelApiTrace(1, "MIRELAPI",
                              "Unknown SID[%d]. Bug fixing is required! "
                              "[CMirelApiSubscriptionManager::getBusSubscriptionsToRecover]",
                              SID);
                continue;
            }
            // An SID skipped because its group was already chosen keeps its old stamp and so
            // remains due. If 4 and 5 share a group and 4 is met first, this pass reports 4; the
            // next one finds 4 freshly stamped and reports 5.
            if (now - record->lastRecovery < m_timings.recoveryPeriodSec ||
                groupsChosen.count(record->name) != 0)
                continue;
            // Stamped when reported, not when recovery succeeds, so a failed attempt is repeated
            // after a full period and not on the very next pass.
            record->lastRecovery = now;
            MirelApiTrace(3, "MIRELAPI",
                          "SID[%d] recovery time is elasped "
                          "[CMirelApiSubscriptionManager::getBusSubscriptionsToRecover]",
                          SID);
            groupsChosen.insert(record->name);
            due[SID] = record->tag;
            // Tested after the insertion. Since the limit is at least 1, each call can report at
            // least one due SID.
            if (groupsChosen.size() >= limit)
                break;
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::updateRecoveryTimeStamp(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::updateRecoveryTimeStamp", [&] {
        CMirelApiSubscription* record = knownBus(SID, "updateRecoveryTimeStamp");
        if (record == nullptr)
            return false;
        // Puts off the next report by a whole recovery period counted from now. It neither adds
        // the SID to m_recovering nor removes it.
        record->lastRecovery = m_clock();
        return true;
    });
}

bool CMirelApiSubscriptionManager::stopRecover(int32_t SID) {
    // Succeeds for an SID that is not recovering as well. m_down is left alone, so a subscription
    // that is still down can be put back into recovery by getBusSubscriptionsTimedout.
    return guarded("CMirelApiSubscriptionManager::stopRecover", [&] {
        m_recovering.erase(SID);
        return true;
    });
}

bool CMirelApiSubscriptionManager::isWaitingForInquiryRequest(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::isWaitingForInquiryRequest",
                   [&] { return m_snapshotRequest.count(SID) != 0; });
}

bool CMirelApiSubscriptionManager::endWaitingForInquiryRequest(int32_t SID) {
    // Ends only the request half. The SID stays in m_snapshotResponse, so its data goes on being
    // buffered until the response is finished.
    return guarded("CMirelApiSubscriptionManager::endWaitingForInquiryRequest", [&] {
        m_snapshotRequest.erase(SID);
        return true;
    });
}

bool CMirelApiSubscriptionManager::isWaitingForInquiryResponse(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::isWaitingForInquiryResponse",
                   [&] { return m_snapshotResponse.count(SID) != 0; });
}

bool CMirelApiSubscriptionManager::endWaitingForInquiryResponse(int32_t SID) {
    // Ends buffering whether or not dataCache still holds items, and leaves them there.
    // endWaitingForInquiryResponseWhenDrained is the variant that hands them out first.
    return guarded("CMirelApiSubscriptionManager::endWaitingForInquiryResponse", [&] {
        m_snapshotResponse.erase(SID);
        return true;
    });
}

bool CMirelApiSubscriptionManager::endWaitingForInquiryResponseWhenDrained(int32_t SID,
                                                                           MirelApiCachedItems& pending) {
    // Meant to be called repeatedly: false means that pending has received items to deliver before
    // the next call, true that nothing was left and buffering has ended. The test for emptiness
    // and the removal from m_snapshotResponse share one hold of the lock, so no storeBusData call
    // can slip in between them.
    return guarded("CMirelApiSubscriptionManager::endWaitingForInquiryResponseWhenDrained", [&] {
        CMirelApiSubscription* record = findBus(SID);
        if (record != nullptr && !record->dataCache.empty()) {
            MoveAll(record->dataCache, pending);
            return false;
        }
        // An unknown SID counts as drained and gives true, so a caller's loop also ends when the
        // subscription is destroyed meanwhile.
        if (record != nullptr)
            record->clearTmpInquireCache();
        m_snapshotResponse.erase(SID);
        return true;
    });
}

bool CMirelApiSubscriptionManager::getGroupSubscriptions(const char* group, MirelApiIdTags& direct,
                                                         MirelApiIdTags& buffered) {
    return guarded("CMirelApiSubscriptionManager::getGroupSubscriptions", [&] {
        auto ofGroup = m_subscriptionsByGroup.find(TextOrEmpty(group));
        if (ofGroup == m_subscriptionsByGroup.end())
            return false;
        for (const auto& [SID, tag] : ofGroup->second) {
            // An SID whose snapshot response is still open must have its data stored through
            // storeBusData, not delivered, so that the snapshot comes first. The two outputs keep
            // these cases apart.
            if (m_snapshotResponse.count(SID) != 0) {
                buffered[SID] = tag;
                // Keeps the SID from timing out while the caller stores the data. Each SID
                // received in buffered has to be given back through unlockSID, or
                // getBusSubscriptionsTimedout goes on ignoring it.
                m_locked.insert(SID);
            } else {
                direct[SID] = tag;
            }
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::unlockSID(int32_t SID) {
    // m_locked is a set, not a counter, so a single call releases the SID however often it was
    // locked. An SID that is not locked is accepted too.
    return guarded("CMirelApiSubscriptionManager::unlockSID", [&] {
        m_locked.erase(SID);
        return true;
    });
}

bool CMirelApiSubscriptionManager::storeBusData(int32_t SID, int32_t sequenceNumber, const void* data,
                                                int32_t size) {
    return guarded("CMirelApiSubscriptionManager::storeBusData", [&] {
        CMirelApiSubscription* record = knownBus(SID, "storeBusData");
        if (record == nullptr)
            return false;
        if (!IsValidData(data, size, "storeBusData"))
            return false;
        // The copy is made before an old item is dropped, so if it fails for lack of memory the
        // cache is still unchanged.
        MirelApiCachedItem item{sequenceNumber, CopyOf(data, size)};
        // At the limit the oldest item makes way, so the cache holds the latest kMaxDataCacheItems
        // items in order of arrival.
        if (record->dataCache.size() >= CMirelApiSubscription::kMaxDataCacheItems)
            record->dataCache.pop_front();
        record->dataCache.push_back(std::move(item));
        return true;
    });
}

bool CMirelApiSubscriptionManager::takeBusDataCache(int32_t SID, MirelApiCachedItems& items) {
    // Empties the cache into the caller's list without touching the snapshot sets; an SID that was
    // being buffered remains so.
    return guarded("CMirelApiSubscriptionManager::takeBusDataCache", [&] {
        CMirelApiSubscription* record = knownBus(SID, "isSnapshot");
        if (record == nullptr)
            return false;
        MoveAll(record->dataCache, items);
        return true;
    });
}

// Adds one part of a snapshot under a byte budget. Unlike storeBusData it refuses the new item at
// the limit and keeps those already stored.
bool CMirelApiSubscriptionManager::storeSnapshotItem(CMirelApiSubscription& record, int32_t size,
                                                     const void* data) {
    if (!IsValidData(data, size, "storeInquireExData"))
        return false;
    // Each item is charged a fixed overhead on top of its bytes, so that a flood of empty items
    // also exhausts the budget.
    const size_t charge = static_cast<size_t>(size) + CMirelApiSubscription::kSnapshotItemOverhead;
    // Compares with what is left instead of adding, so the sum cannot wrap. The difference cannot
    // go below zero, because the charge grows only by amounts that passed this test. For instance,
    // with a budget of 1000, 850 in use and an overhead of 100, an item of 50 bytes fits exactly
    // and one of 51 is refused.
    if (charge > CMirelApiSubscription::kSnapshotCacheBudget - record.snapshotCacheCharge) {
        MirelApiTrace(1, "MIRELAPI",
                      "SID[%d] items[%d]. Snapshot too large; data refused! "
                      "[CMirelApiSubscriptionManager::storeInquireExData]",
                      record.identifier, static_cast<int>(record.snapshotCache.size()));
        return false;
    }
    // The 0 fills the item's sequence number, which is not used here: a snapshot has one number
    // for the whole, kept in the record.
    record.snapshotCache.push_back(MirelApiCachedItem{0, CopyOf(data, size)});
    // Raised only after the item is in the cache, so a failed insertion leaves the charge in step
    // with the content.
    record.snapshotCacheCharge += charge;
    return true;
}

bool CMirelApiSubscriptionManager::storeInquireExData(int32_t SID, int32_t sequenceNumber, const void* data,
                                                      int32_t size) {
    return guarded("CMirelApiSubscriptionManager::storeInquireExData", [&] {
        CMirelApiSubscription* record = knownBus(SID, "storeInquireExData");
        if (record == nullptr)
            return false;
        if (!storeSnapshotItem(*record, size, data))
            return false;
        // Set only once the item is accepted, so refused data does not change the number. With
        // several parts, the last accepted one decides.
        record->snapshotSequenceNumber = sequenceNumber;
        return true;
    });
}

bool CMirelApiSubscriptionManager::storeInquireExData(int32_t SID, const void* data, int32_t size) {
    return guarded("CMirelApiSubscriptionManager::storeInquireExData", [&] {
        CMirelApiSubscription* record = knownBus(SID, "storeInquireExData");
        if (record == nullptr)
            return false;
        // This overload leaves snapshotSequenceNumber as it is, for parts that arrive without a
        // number.
        return storeSnapshotItem(*record, size, data);
    });
}

bool CMirelApiSubscriptionManager::getBusInquiryExCache(int32_t SID, int32_t* sequenceNumber,
                                                        MirelApiCachedItems& items) {
    return guarded("CMirelApiSubscriptionManager::getBusInquiryExCache", [&] {
        CMirelApiSubscription* record = knownBus(SID, "getBusInquiryExCache");
        if (record == nullptr)
            return false;
        MoveAll(record->snapshotCache, items);
        // The items now belong to the caller, so the whole budget is free again. The sequence
        // number stays in the record and is handed out below.
        record->snapshotCacheCharge = 0;
        if (sequenceNumber != nullptr)
            *sequenceNumber = record->snapshotSequenceNumber;
        return true;
    });
}

bool CMirelApiSubscriptionManager::clearSnapshotCaches(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::clearSnapshotCaches", [&] {
        CMirelApiSubscription* record = knownBus(SID, "isSnapshot");
        if (record == nullptr)
            return false;
        // Discards buffered live data and snapshot parts alike. The waiting sets are unchanged, so
        // an open response still causes buffering.
        record->clearTmpSubscribeCache();
        record->clearTmpInquireCache();
        return true;
    });
}

bool CMirelApiSubscriptionManager::setBusPublisherPrivateName(const char* group, const char* privateName) {
    return guarded("CMirelApiSubscriptionManager::setBusPublisherPrivateName", [&] {
        if (group == nullptr || privateName == nullptr)
            return false;
        // One publisher per group: a new name replaces the old. The entry is what
        // getBusSubscriptionsTimedout checks against the publishers present.
        m_groupPublisher[group] = privateName;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getBusPublisherPrivateName(const char* group, std::string* privateName) {
    return guarded("CMirelApiSubscriptionManager::getBusPublisherPrivateName", [&] {
        // Cleared first, so that an unknown group does not leave an earlier name in the caller's
        // string.
        if (privateName != nullptr)
            privateName->clear();
        auto found = m_groupPublisher.find(TextOrEmpty(group));
        if (found == m_groupPublisher.end())
            return false;
        if (privateName != nullptr)
            *privateName = found->second;
        return true;
    });
}

bool CMirelApiSubscriptionManager::busGroupPublisherIsDown(const char* group, const char* member) {
    return guarded("CMirelApiSubscriptionManager::busGroupPublisherIsDown", [&] {
        auto found = m_groupPublisher.find(TextOrEmpty(group));
        if (found == m_groupPublisher.end())
            return false;
        // The entry is removed only if the member that left is the stored publisher; another
        // member's leaving changes nothing. The result is true in both cases and says only that
        // the group had a known publisher.
        if (found->second == TextOrEmpty(member)) {
            MirelApiTrace(3, "MIRELAPI",
                          "Resetting publisher[%s] of group[%s] "
                          "[CMirelApiSubscriptionManager::busGroupPublisherIsDown()]",
                          found->second.c_str(), found->first.c_str());
            // Comes after the trace, which still reads both names from the entry.
            m_groupPublisher.erase(found);
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::listenerIsDown(const char* privateName) {
    return guarded("CMirelApiSubscriptionManager::listenerIsDown", [&] {
        const std::string name = TextOrEmpty(privateName);
        // The map is keyed by group, so the name has to be sought among the values; one listener
        // may be the publisher of several groups and all those entries must go.
        std::erase_if(m_groupPublisher, [&](const auto& entry) { return entry.second == name; });
        return true;
    });
}

// ---------------------------------------------------------------- bus inquiries

bool CMirelApiSubscriptionManager::createApiBusInquiry(const char* group, int32_t tag, int32_t* ID) {
    // Files the inquiry before a publisher is known. Until storePublisherInquiry is called, the
    // record's name holds the group; afterwards it holds the publisher's private name.
    return guarded("CMirelApiSubscriptionManager::createApiBusInquiry", [&] {
        if (ID == nullptr)
            return false;
        const int32_t id = drawID(m_busInquiries);
        auto record = std::make_unique<CMirelApiSubscription>(id, m_clock());
        record->name = TextOrEmpty(group);
        record->tag = tag;
        m_busInquiries[id] = std::move(record);
        *ID = id;
        return true;
    });
}

bool CMirelApiSubscriptionManager::storePublisherInquiry(const char* privateName, int32_t ID) {
    return guarded("CMirelApiSubscriptionManager::storePublisherInquiry", [&] {
        auto found = FindKnown(m_busInquiries, ID, "ID", "storePublisherInquiry");
        if (found == m_busInquiries.end())
            return false;
        CMirelApiSubscription& record = *found->second;
        // An inquiry sent again to another publisher is pending there only.
        auto previous = m_inquiriesByPublisher.find(record.name);
        // On a first call the name is still that of the group, so normally nothing is found;
        // should a publisher have the same name, erase returns 0 and its list is kept. When
        // inquiry 9 moves from one publisher to another, it leaves the first list, and that list
        // is dropped if 9 was its only entry.
        if (previous != m_inquiriesByPublisher.end() && previous->second.erase(ID) != 0 &&
            previous->second.empty())
            m_inquiriesByPublisher.erase(previous);
        record.name = TextOrEmpty(privateName);
        // The name in the record and the key of the list must agree, since destroyApiBusInquiry
        // finds the list through the name.
        m_inquiriesByPublisher[record.name][ID] = record.tag;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getApiBusInquiryData(int32_t ID, int32_t* tag) {
    return guarded("CMirelApiSubscriptionManager::getApiBusInquiryData", [&] {
        auto found = FindKnown(m_busInquiries, ID, "ID", "getApiBusInquiryData");
        if (found == m_busInquiries.end())
            return false;
        if (tag != nullptr)
            *tag = found->second->tag;
        return true;
    });
}

bool CMirelApiSubscriptionManager::isBusInquiryWaitingForResponse(int32_t ID) {
    return guarded("CMirelApiSubscriptionManager::isBusInquiryWaitingForResponse", [&] {
        auto found = FindKnown(m_busInquiries, ID, "ID", "isBusInquiryWaitingForResponse");
        if (found == m_busInquiries.end())
            return false;
        // Only reads the flag; unlike checkForBusResponse it does not clear it, which takes a call
        // to endBusInquiryWaitingForResponse.
        return found->second->firstResponsePending;
    });
}

bool CMirelApiSubscriptionManager::endBusInquiryWaitingForResponse(int32_t ID) {
    return guarded("CMirelApiSubscriptionManager::endBusInquiryWaitingForResponse", [&] {
        auto found = FindKnown(m_busInquiries, ID, "ID", "endBusInquiryWaitingForResponse");
        if (found == m_busInquiries.end())
            return false;
        found->second->firstResponsePending = false;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getPublisherInquiries(const char* privateName, MirelApiIdTags& inquiries) {
    return guarded("CMirelApiSubscriptionManager::getPublisherInquiries", [&] {
        auto found = m_inquiriesByPublisher.find(TextOrEmpty(privateName));
        if (found == m_inquiriesByPublisher.end())
            return false;
        // The inquiries stay filed, so the caller still has to destroy each one. False means that
        // nothing is pending at this publisher.
        inquiries.insert(found->second.begin(), found->second.end());
        return true;
    });
}

bool CMirelApiSubscriptionManager::destroyApiBusInquiry(int32_t ID) {
    return guarded("CMirelApiSubscriptionManager::destroyApiBusInquiry", [&] {
        auto found = FindKnown(m_busInquiries, ID, "ID", "destroyApiBusInquiry");
        if (found == m_busInquiries.end())
            return false;
        auto pending = m_inquiriesByPublisher.find(found->second->name);
        if (pending != m_inquiriesByPublisher.end()) {
            pending->second.erase(ID);
            // Empty lists are dropped, so that getPublisherInquiries answers false for a publisher
            // with nothing pending.
            if (pending->second.empty())
                m_inquiriesByPublisher.erase(pending);
        }
        // Last, because the name used above lives in the record that this erases.
        m_busInquiries.erase(found);
        return true;
    });
}

// ---------------------------------------------------------------- listener side

bool CMirelApiSubscriptionManager::createListenerBusSubscription(const char* group, int32_t* SID) {
    return guarded("CMirelApiSubscriptionManager::createListenerBusSubscription", [&] {
        const std::string name = TextOrEmpty(group);
        // A group has one listener subscription; a second request is refused, and the existing SID
        // is not reported.
        if (SID == nullptr || m_groupSubscriptionsByGroup.count(name) != 0)
            return false;
        const int32_t id = drawID(m_groupSubscriptionsBySID);
        auto record = std::make_unique<CMirelApiSubscription>(id, m_clock());
        record->name = name;
        // The map by SID holds a plain pointer, while the map by group owns the record. The
        // pointer must be taken before the move, which leaves record null.
        m_groupSubscriptionsBySID[id] = record.get();
        m_groupSubscriptionsByGroup[name] = std::move(record);
        *SID = id;
        return true;
    });
}

bool CMirelApiSubscriptionManager::addListenerBusMember(const char* group, const char* member) {
    return guarded("CMirelApiSubscriptionManager::addListenerBusMember", [&] {
        auto found = m_groupSubscriptionsByGroup.find(TextOrEmpty(group));
        if (found == m_groupSubscriptionsByGroup.end())
            return false;
        // The group must already have a listener subscription; adding a member does not create
        // one.
        found->second->members.insert(TextOrEmpty(member));
        return true;
    });
}

bool CMirelApiSubscriptionManager::onBusLeave(const char* group, const char* member, bool* groupNowEmpty,
                                              int32_t* SID) {
    return guarded("CMirelApiSubscriptionManager::onBusLeave", [&] {
        if (groupNowEmpty != nullptr)
            *groupNowEmpty = false;
        auto found = m_groupSubscriptionsByGroup.find(TextOrEmpty(group));
        if (found == m_groupSubscriptionsByGroup.end()) {
            MirelApiTrace(1, "MIRELAPI", "Unknown group[%s] [CMirelApiSubscriptionManager::onBusLeave]",
                          TextOrEmpty(group));
            return false;
        }
        CMirelApiSubscription& record = *found->second;
        if (record.members.erase(TextOrEmpty(member)) == 0) {
            MirelApiTrace(3, "MIRELAPI",
                          "Unknown member[%s] of group[%s]. [CMirelApiSubscriptionManager::onBusLeave]",
                          TextOrEmpty(member), record.name.c_str());
            return false;
        }
        // The group's subscription is kept even when its last member has left. The caller gets the
        // SID, which is written in this case only, and can pass it to
        // destroyListenerBusSubscription.
        if (record.members.empty()) {
            if (groupNowEmpty != nullptr)
                *groupNowEmpty = true;
            if (SID != nullptr)
                *SID = record.identifier;
        }
        return true;
    });
}

bool CMirelApiSubscriptionManager::getListenerBusSubscriptionGroup(int32_t SID, std::string* group) {
    return guarded("CMirelApiSubscriptionManager::getBusSubscriptionGroup", [&] {
        auto found = m_groupSubscriptionsBySID.find(SID);
        if (found == m_groupSubscriptionsBySID.end()) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown SID[%d] [CMirelApiSubscriptionManager::getBusSubscriptionGroup]", SID);
            return false;
        }
        if (group != nullptr)
            *group = found->second->name;
        return true;
    });
}

bool CMirelApiSubscriptionManager::destroyListenerBusSubscription(int32_t SID) {
    return guarded("CMirelApiSubscriptionManager::destroyListenerBusSubscription", [&] {
        auto found = m_groupSubscriptionsBySID.find(SID);
        if (found == m_groupSubscriptionsBySID.end()) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown SID[%d] [CMirelApiSubscriptionManager::destroyListenerBusSubscription]",
                          SID);
            return false;
        }
        // The name is copied because the last erase destroys the record that holds it. The plain
        // pointer is removed before its owner, so the map by SID is not left pointing at a
        // destroyed record.
        const std::string group = found->second->name;
        m_groupSubscriptionsBySID.erase(found);
        m_groupSubscriptionsByGroup.erase(group);
        return true;
    });
}

bool CMirelApiSubscriptionManager::createListenerBusInquiry(bool snapshot, const char* privateName,
                                                            int32_t connID, int32_t* ID) {
    return guarded("CMirelApiSubscriptionManager::createListenerBusInquiry", [&] {
        if (ID == nullptr)
            return false;
        const int32_t id = drawID(m_listenerInquiries);
        auto record = std::make_unique<CMirelApiSubscription>(id, m_clock());
        // The connection and private name are kept so that the response can be sent back to
        // whoever asked, through getListenerBusInquiryData.
        record->connectionID = connID;
        record->name = TextOrEmpty(privateName);
        record->snapshot = snapshot;
        m_listenerInquiries[id] = std::move(record);
        *ID = id;
        return true;
    });
}

bool CMirelApiSubscriptionManager::getListenerBusInquiryData(bool snapshotWanted, int32_t ID,
                                                             std::string* privateName, int32_t* connID) {
    return guarded("CMirelApiSubscriptionManager::getListenerBusInquiryData", [&] {
        auto found = FindKnown(m_listenerInquiries, ID, "ID", "getListenerBusInquiryData");
        if (found == m_listenerInquiries.end())
            return false;
        const CMirelApiSubscription& record = *found->second;
        // The answer must be of the kind asked for: a snapshot response to a plain inquiry, or the
        // reverse, is traced and refused with both outputs untouched. The inquiry itself stays
        // open.
        if (record.snapshot != snapshotWanted) {
            MirelApiTrace(1, "MIRELAPI",
                          "ID[%d] IDSnapshot[%d] requestSnapshot[%d]. Wrong inquire response type! "
                          "[CMirelApiSubscriptionManager::getListenerBusInquiryData]",
                          ID, record.snapshot ? 1 : 0, snapshotWanted ? 1 : 0);
            return false;
        }
        if (privateName != nullptr)
            *privateName = record.name;
        if (connID != nullptr)
            *connID = record.connectionID;
        return true;
    });
}

bool CMirelApiSubscriptionManager::destroyListenerBusInquiry(int32_t ID) {
    return guarded("CMirelApiSubscriptionManager::destroyListenerBusInquiry",
                   [&] { return EraseKnown(m_listenerInquiries, ID, "SID", "destroyListenerBusInquiry"); });
}

int32_t CMirelApiSubscriptionManager::countListenerBusInquiries(const char* privateName) {
    // Not through guarded, which answers a bool; the loop allocates nothing.
    Kordo::CMutexGuard guard(m_lock);
    // Kept as a plain pointer, since a std::string built here might allocate and throw. A string
    // compares with it by content.
    const char* name = TextOrEmpty(privateName);
    int32_t open = 0;
    for (const auto& entry : m_listenerInquiries)
        open += entry.second->name == name ? 1 : 0;
    return open;
}

bool CMirelApiSubscriptionManager::destroyAllSubscriptions() {
    return guarded("CMirelApiSubscriptionManager::destroyAllSubscriptions", [&] {
        // The plain pointers are dropped before the map that owns the records they point to.
        m_groupSubscriptionsBySID.clear();
        m_groupSubscriptionsByGroup.clear();
        m_listenerInquiries.clear();
        m_busSubscriptions.clear();
        m_subscriptionsByGroup.clear();
        m_toActivate.clear();
        m_recovering.clear();
        m_down.clear();
        // These sets hold only SIDs of bus subscriptions, which are all gone.
        m_snapshotRequest.clear();
        m_snapshotResponse.clear();
        m_locked.clear();
        return true;
    });
}
