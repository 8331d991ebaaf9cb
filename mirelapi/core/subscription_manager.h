// The identifiers and records of subscriptions and inquiries of one owner:
// every client API object and every listener object has one, and one more
// serves the listener side of the whole process. It holds
//   - TCP subscriptions and inquiries: the identifier the owner handed out,
//     the application's tag and, on the listener side, the connection each
//     came from;
//   - bus subscriptions of a client API object: one record per SID, grouped
//     by bus group, with the sets that drive activation, time-out, recovery
//     and the snapshot of subscriptions made with subscribeBusEx, and the two
//     caches that hold data while a snapshot is awaited;
//   - bus inquiries of a client API object, with the publisher each was sent
//     to;
//   - on the listener side, the groups that clients asked it to publish (with
//     the members that use each) and the bus inquiries it must answer.
//
// The manager makes no callback and sends nothing: its owners decide what to
// report. Every identifier it makes is drawn from the generator it is given,
// the process-wide one outside tests, so SIDs, inquiry IDs, TIDs and
// connection IDs never collide within a process.
//
// Every operation holds the manager's re-entrant lock for its whole body;
// callers may hold their own lock around a call (their lock first), and the
// manager never takes any other lock. An identifier or name an operation does
// not know is traced at level 1 and answered false with nothing changed;
// where an exception (memory exhaustion) ends an operation it is traced under
// "MIRELAPI_EXCEPTION" with the operation's name and answered false.
//
// Times are whole seconds of the manager's clock (monotonic unless a test
// gives another).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "kordo/locks.h"
#include "seconds_clock.h"

class CMirelApiConfiguration;
class CMirelApiIDGenerator;

// Identifier (SID or inquiry ID) -> tag, in ascending identifier order.
using MirelApiIdTags = std::map<int32_t, int32_t>;
// The channel's present publishers by private name (value unused).
using MirelApiPresentPublishers = std::map<std::string, int32_t>;

// One item held for a subscription: bus data buffered while its snapshot is
// awaited (with its sequence number), or snapshot data not yet delivered.
// data keeps the bytes exactly, and like every std::string it is followed by
// a NUL that its size does not count, so ASCII items are terminated texts.
struct MirelApiCachedItem {
    int32_t sequenceNumber = 0;
    std::string data;
};
using MirelApiCachedItems = std::deque<MirelApiCachedItem>;  // oldest first

// The request of a bus subscription, as its activation sends it.
struct MirelApiBusActivation {
    std::string group;
    std::string cls;
    int32_t dataType = 0;
    std::string data;
};

// One record: a bus subscription (name is its group), a bus inquiry (name is
// its group, then the publisher it went to), a listener's group subscription
// (name is the group; members use it) or a listener's bus inquiry (name is
// the requester; connectionID where it came from).
class CMirelApiSubscription {
public:
    // At most this many items of bus data are buffered for one subscription;
    // the oldest makes room for a newer one.
    static constexpr size_t kMaxDataCacheItems = 500;
    // Snapshot data held for one subscription is bounded too: each item counts
    // its bytes plus this overhead against kSnapshotCacheBudget.
    static constexpr size_t kSnapshotItemOverhead = 64;
    static constexpr size_t kSnapshotCacheBudget = size_t{64} << 20;

    CMirelApiSubscription(int32_t id, int64_t now)
        : identifier(id), created(now), lastActivation(now), lastRecovery(now), statusChanged(now) {}
    virtual ~CMirelApiSubscription() = default;

    void clearTmpSubscribeCache();
    void clearTmpInquireCache();

    int32_t identifier;
    int32_t connectionID = -1;
    std::string name;
    std::string cls;
    int32_t dataType = 0;
    std::string data;
    int32_t tag = 0;
    bool firstResponsePending = true;
    int32_t status = 2;  // MIRELAPI_STATUS_READY
    bool snapshot = false;
    std::set<std::string> members;
    int64_t created;
    int64_t lastActivation;
    int64_t lastRecovery;
    int64_t statusChanged;
    MirelApiCachedItems dataCache;
    MirelApiCachedItems snapshotCache;
    size_t snapshotCacheCharge = 0;
    int32_t snapshotSequenceNumber = 0;
};

class CMirelApiSubscriptionManager {
public:
    // The timings of the bus subscriptions, with the defaults of
    // "MirelApi.cfg".
    struct Timings {
        int32_t timeoutSec = 16;         // "subscription_timeout_sec"
        int32_t recoveryRate = 2000;     // "subscription_recovery_rate_sec": rate / 2 per pass
        int32_t recoveryPeriodSec = 30;  // "subscription_recovery_period_sec"

        static Timings fromConfiguration(const CMirelApiConfiguration& configuration);
    };

    // Identifiers are drawn from ids (the process-wide generator, except in
    // tests), which must outlive the manager; times come from clock
    // (MirelApiMonotonicSeconds, except in tests).
    CMirelApiSubscriptionManager(CMirelApiIDGenerator& ids, const Timings& timings,
                                 MirelApiSecondsClock clock);
    virtual ~CMirelApiSubscriptionManager();
    CMirelApiSubscriptionManager(const CMirelApiSubscriptionManager&) = delete;
    CMirelApiSubscriptionManager& operator=(const CMirelApiSubscriptionManager&) = delete;

    // ---- TCP subscriptions and inquiries (both sides) ----
    bool createApiTCPSubscription(int32_t* SID, int32_t tag);
    // Listener form: also remembers the connection the request goes out on.
    bool createApiTCPSubscription(int32_t* SID, int32_t tag, int32_t connID);
    bool createApiTCPInquiry(int32_t* ID, int32_t tag);
    bool createApiTCPInquiry(int32_t* ID, int32_t tag, int32_t connID);
    bool destroyApiTCPSubscription(int32_t SID);
    bool destroyApiTCPInquiry(int32_t ID);
    // Whether the SID is a TCP subscription (nothing removed).
    bool checkForUnsubscribe(int32_t SID);
    // Listener form: also gives the SID's connection.
    bool checkForUnsubscribe(int32_t SID, int32_t* connID);
    bool getSubscribeTag(int32_t SID, int32_t* tag);
    bool getInquiryTag(int32_t ID, int32_t* tag);
    // Client side, the owner's one connection is gone: every TCP subscription
    // and inquiry is added to the maps and forgotten.
    bool TCPApiConnectionLost(MirelApiIdTags& subscriptions, MirelApiIdTags& inquiries);
    // Listener side: the same for those that went out on the connection.
    bool TCPApiConnectionLost(int32_t connID, MirelApiIdTags& subscriptions, MirelApiIdTags& inquiries);

    // ---- bus subscriptions of a client API object ----
    // A new record in state "activation outstanding"; groupAlreadySubscribed
    // tells whether another subscription of this manager uses the group.
    bool createApiBusSubscription(bool snapshot, const char* group, const char* cls, int32_t dataType,
                                  const void* data, int32_t size, int32_t tag, int32_t* SID,
                                  bool* groupAlreadySubscribed);
    // Forgets the subscription. When it was the group's last, leaveGroup is
    // set and group holds the group's name.
    bool destroyApiBusSubscription(int32_t SID, std::string* group, bool* leaveGroup, int32_t* tag);
    bool IsValid(int32_t SID);
    bool isSnapshot(int32_t SID);
    bool getBusSubscribeTag(int32_t SID, int32_t* tag);
    bool getBusSubscriptionGroup(int32_t SID, std::string* group);
    bool getBusActivationData(int32_t SID, MirelApiBusActivation* request);
    bool getBusStatus(int32_t SID, int32_t* status);
    bool setBusStatus(int32_t SID, int32_t status);
    // True once per subscription: the first call clears its pending response.
    bool checkForBusResponse(int32_t SID);
    bool isActivated(int32_t SID);
    // Subscriptions whose activation is due: 5 s or more after the last one
    // (the first 5 s or more after creation).
    bool getBusSubscriptionsToActivate(MirelApiIdTags& due);
    // Subscriptions still waiting for activation after the time-out, unless
    // their group's publisher is among the present ones or they are locked:
    // set to status 1 and queued for recovery. Also requeues subscriptions
    // that have stayed down for 15 time-outs.
    bool getBusSubscriptionsTimedout(MirelApiIdTags& timedOut, const MirelApiPresentPublishers& present);
    // Queued subscriptions whose recovery period has passed, at most one per
    // group per call.
    bool getBusSubscriptionsToRecover(MirelApiIdTags& due);
    bool updateRecoveryTimeStamp(int32_t SID);
    bool stopRecover(int32_t SID);
    bool isWaitingForInquiryRequest(int32_t SID);
    bool endWaitingForInquiryRequest(int32_t SID);
    bool isWaitingForInquiryResponse(int32_t SID);
    bool endWaitingForInquiryResponse(int32_t SID);
    // Ends the wait for the snapshot (and clears its caches) only when no
    // buffered data is left; otherwise moves that data to pending (oldest
    // first) and answers false, so the owner delivers it and asks again. Data
    // arriving while the owner delivers a snapshot is thus never stranded in a
    // cache that is about to be cleared. An unknown SID has nothing to wait
    // for: true.
    bool endWaitingForInquiryResponseWhenDrained(int32_t SID, MirelApiCachedItems& pending);
    // Splits the group's subscriptions into those that take data at once and
    // those whose data is buffered (their snapshot has not completed); the
    // latter are locked until unlockSID. False when the group has none.
    bool getGroupSubscriptions(const char* group, MirelApiIdTags& direct, MirelApiIdTags& buffered);
    bool unlockSID(int32_t SID);
    bool storeBusData(int32_t SID, int32_t sequenceNumber, const void* data, int32_t size);
    bool takeBusDataCache(int32_t SID, MirelApiCachedItems& items);
    // Snapshot data; false (with a level-1 trace) also when the subscription's
    // snapshot data would pass its budget, which the owner treats as a broken
    // chain.
    bool storeInquireExData(int32_t SID, int32_t sequenceNumber, const void* data, int32_t size);
    bool storeInquireExData(int32_t SID, const void* data, int32_t size);
    bool getBusInquiryExCache(int32_t SID, int32_t* sequenceNumber, MirelApiCachedItems& items);
    bool clearSnapshotCaches(int32_t SID);
    bool setBusPublisherPrivateName(const char* group, const char* privateName);
    // False (and an empty name) when the group has no publisher recorded.
    bool getBusPublisherPrivateName(const char* group, std::string* privateName);
    bool busGroupPublisherIsDown(const char* group, const char* member);
    bool listenerIsDown(const char* privateName);

    // ---- bus inquiries of a client API object ----
    bool createApiBusInquiry(const char* group, int32_t tag, int32_t* ID);
    bool storePublisherInquiry(const char* privateName, int32_t ID);
    bool getApiBusInquiryData(int32_t ID, int32_t* tag);
    bool isBusInquiryWaitingForResponse(int32_t ID);
    bool endBusInquiryWaitingForResponse(int32_t ID);
    bool getPublisherInquiries(const char* privateName, MirelApiIdTags& inquiries);
    bool destroyApiBusInquiry(int32_t ID);

    // ---- listener side ----
    bool createListenerBusSubscription(const char* group, int32_t* SID);
    bool addListenerBusMember(const char* group, const char* member);
    bool onBusLeave(const char* group, const char* member, bool* groupNowEmpty, int32_t* SID);
    bool getListenerBusSubscriptionGroup(int32_t SID, std::string* group);
    bool destroyListenerBusSubscription(int32_t SID);
    bool createListenerBusInquiry(bool snapshot, const char* privateName, int32_t connID, int32_t* ID);
    // Fails, keeping the record, when the inquiry is not of the kind wanted.
    bool getListenerBusInquiryData(bool snapshotWanted, int32_t ID, std::string* privateName,
                                   int32_t* connID);
    bool destroyListenerBusInquiry(int32_t ID);
    // The listener's inquiries still open for the receiver privateName.
    int32_t countListenerBusInquiries(const char* privateName);

    // Forgets every bus subscription, every listener group subscription and
    // every listener bus inquiry.
    bool destroyAllSubscriptions();

private:
    using Record = std::unique_ptr<CMirelApiSubscription>;
    using RecordsByID = std::unordered_map<int32_t, Record>;

    template <class Body>
    bool guarded(const char* operation, Body&& body);
    // A new identifier that is not a key of taken (see getNextID on wraps).
    template <class Map>
    int32_t drawID(const Map& taken);
    CMirelApiSubscription* findBus(int32_t SID);
    // findBus, tracing an unknown SID on behalf of the operation named where.
    CMirelApiSubscription* knownBus(int32_t SID, const char* where);
    // Files tag (and, given connections, connID) under a new identifier.
    bool fileTCP(std::unordered_map<int32_t, int32_t>& tags,
                 std::unordered_map<int32_t, int32_t>* connections, int32_t tag, int32_t connID,
                 int32_t* out);
    bool storeSnapshotItem(CMirelApiSubscription& record, int32_t size, const void* data);
    void forgetBusSubscription(int32_t SID, const std::string& group);
    int32_t limitPerPass() const;

    CMirelApiIDGenerator& m_ids;
    const Timings m_timings;
    const MirelApiSecondsClock m_clock;
    Kordo::CMutex m_lock;

    // Listener side.
    std::unordered_map<int32_t, CMirelApiSubscription*> m_groupSubscriptionsBySID;
    RecordsByID m_listenerInquiries;
    std::map<std::string, Record> m_groupSubscriptionsByGroup;  // owns the records
    // API side.
    RecordsByID m_busSubscriptions;
    RecordsByID m_busInquiries;
    std::map<std::string, MirelApiIdTags> m_inquiriesByPublisher;
    std::map<std::string, MirelApiIdTags> m_subscriptionsByGroup;
    std::set<int32_t> m_toActivate;
    std::set<int32_t> m_snapshotRequest;
    std::set<int32_t> m_snapshotResponse;
    std::set<int32_t> m_locked;
    std::map<std::string, std::string> m_groupPublisher;
    std::set<int32_t> m_recovering;
    std::set<int32_t> m_down;
    // Both sides.
    std::unordered_map<int32_t, int32_t> m_tcpSubscriptions;  // SID -> tag
    std::unordered_map<int32_t, int32_t> m_tcpInquiries;      // ID -> tag
    std::unordered_map<int32_t, int32_t> m_tcpSubscriptionConnections;
    std::unordered_map<int32_t, int32_t> m_tcpInquiryConnections;
};
