// The bus half of the client API object: connecting to the application's
// bus channel, subscriptions to bus groups with their activation, time-out
// and recovery on the 500 ms timer, membership events and group data.
// Snapshots and inquiries are in api_bus_snapshot.cpp.
#include <cstring>
#include <string>

#include "api_instance.h"
#include "bus_messages.h"
#include "bus_receiver_handler.h"
#include "callbacks.h"
#include "globals.h"
#include "halvexapi/halvexapi.h"
#include "id_generator.h"
#include "library.h"
#include "kordo/platform.h"
#include "message.h"
#include "trace.h"

namespace {

// Keeps an API object attached to a bus receiver and moves its subscriptions between waiting, up
// and down as publishers come and go. connectBus starts the timer and puts the receiver in place;
// subscribeOnBus records a subscription and joins its group. The activation request to a publisher
// goes out later, from a timer tick or a group membership event. Receiver events fill
// m_channelPublishers and m_groupPublishers, which decide whether a group is served. m_busMutex
// covers those maps, m_receiverLock the receiver pointer (shared to use it, exclusive to replace
// it) and m_stateLock the connection fields; the callBack functions are called with none of them
// held.
constexpr unsigned kTimerPeriodMs = 500;
constexpr int64_t kActivationScanSec = 5;
constexpr int kPublisherRole = 1;

long long Id(const CMirelApiInstance* api) {
    return Kordo::PtrToTraceId(api);
}

}  // namespace

// ---- the timer ----

void CMirelApiInstance::OnTimer(uint64_t) {
    MirelApiGuarded("CMirelApiInstance::onTimerEvent()", [&] { onTimerEvent(); });
}

// Can be called on every connect: the flag, checked under the lock, keeps a second timer from
// starting. A failed start leaves the flag false, so the next connect tries again.
void CMirelApiInstance::activateTimer() {
    std::lock_guard<std::mutex> guard(m_timerLock);
    if (m_timerActive) {
        return;
    }
    const uint64_t id = StartTimer(kTimerPeriodMs, -1);
    if (id == 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Failed to start timer. [CMirelApiInstance::activateTimer]");
        return;
    }
    m_timerID = id;
    m_timerActive = true;
}

void CMirelApiInstance::deactivateTimer() {
    MirelApiGuarded("CMirelApiInstance::deactivateTimer", [&] {
        uint64_t id = 0;
        {
            // Not held while the stop waits for a tick, whose callbacks may
            // disconnect too.
            std::lock_guard<std::mutex> guard(m_timerLock);
            if (!m_timerActive) {
                return;
            }
            // Clearing the flag together with taking the id lets just one of several concurrent
            // callers stop the timer. If activateTimer runs before StopTimer below, it stores a
            // new id, and the local copy still names the old timer.
            m_timerActive = false;
            id = m_timerID;
        }
        StopTimer(id);
    });
}

// ---- connection ----

int CMirelApiInstance::connectBus(const char*, int, int myAppID, int appID, int tag) {
    return MirelApiGuarded("CMirelApiInstance::connectBus", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_BUS_Q",
                      "api[%lld] myAppID[%d] appID[%d] tag[%d] [CMirelApiInstance::connectBus]", Id(this),
                      myAppID, appID, tag);
        // Checked before the timer is started and before any state is touched, so a refusal here
        // leaves nothing to undo.
        if (!m_configurationLoaded.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_BUS_A",
                          "api[%lld]. Bus hasn't been initialized; please check Environment Variable[%s];  "
                          "[CMirelApiInstance::connectBus]",
                          Id(this), MIRELAPI_INSTALLATION_VARIABLE);
            return MIRELAPI_FAILED;
        }
        // Started even when a later step refuses.
        activateTimer();
        int32_t connID = -1;
        {
            // The check and the claim of m_connected happen under one lock, so of two simultaneous
            // connects one gets through and the other is refused. The long work that follows runs
            // without this lock.
            std::lock_guard<std::mutex> guard(m_stateLock);
            if (m_connected) {
                if (m_activeOnBus.load()) {
                    MirelApiTrace(
                        MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_BUS_A",
                        "reply[MIRELAPI_FAILED] api instance[%lld] is already active on BUS; IP[%s] "
                        "port[%d] appID[%d] tag[%d] [CMirelApiInstance::connectBus]",
                        Id(this), m_host, m_port, m_busApplication.load(), tag);
                } else {
                    refuseWhenConnectedLocked("connectBus");
                }
                return MIRELAPI_FAILED;
            }
            // Held as connected while the receiver is made, so that no other
            // connect runs meanwhile; undone on failure.
            m_connected = true;
            m_busTag.store(tag);
            m_tag = tag;
            m_busApplication.store(appID);
            m_myApplication.store(myAppID);
            m_callbacksOff.store(false);
            // The connection id is drawn once and kept: disconnectBus does not reset it, so a
            // later connection of the same object goes on using it.
            if (m_connectionID.load() == -1) {
                m_connectionID.store(MirelApiIDGenerator().getNextID());
            }
            connID = m_connectionID.load();
        }
        // Gives back the claim on m_connected, and that is all it does. The tag and application
        // ids stored above stay until the next connect or disconnect overwrites them, and the
        // receiver and handler must be released by the branch that fails.
        auto fail = [&] {
            std::lock_guard<std::mutex> guard(m_stateLock);
            m_connected = false;
            return MIRELAPI_FAILED;
        };

        const CMirelApiConfiguration& configuration = MirelApiConfiguration();
        const char* udpIP = nullptr;
        int udpPort = 0;
        int rerequestPort = 0;
        // The application's own channel comes first. The common one is asked only when that lookup
        // returns false, and the connect fails only when both do.
        if (!configuration.getApplicationUDPChannel(appID, &udpIP, &udpPort, &rerequestPort) &&
            !configuration.getCommonUDPChannel(&udpIP, &udpPort, &rerequestPort)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "It is not possible to get the connection parameters! [CMirelApiInstance::connect]");
            return fail();
        }

        // A handler per connection: the previous one went with the previous
        // receiver, taking any event still queued for it.
        auto* handler = new CMirelApiBusReceiverEventHandler;
        handler->setOwner(this);
        char name[64];
        // With connection id 3 and myAppID 7 the receiver is named "API[3]APP[7]". This uses the
        // caller's own application id, while m_applicationName below is built from appID, the
        // application whose publishers are wanted.
        std::snprintf(name, sizeof name, "API[%d]APP[%d]", connID, myAppID);
        CHalvexApi_ReceiverInterface* receiver = nullptr;
        // Until this succeeds the handler is known to this function alone, so the failure branch
        // has to dispose of it. Nothing has been stored in the members yet.
        if (HalvexApi_CreateReceiver(name, udpIP, udpPort, handler, &receiver) != 1 || receiver == nullptr) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Failed to create a BUS receiver. UDP IP[%s] UDP port[%d] [CMirelApiInstance::connect]",
                udpIP, udpPort);
            CMirelApiBusReceiverEventHandler::deleteSoon(handler);
            return fail();
        }
        // An interface that cannot be added is traced and the connect carries on without it.
        if (const char* incoming = configuration.getUDPIncomingInterface();
            incoming != nullptr && receiver->addIncomingInterface(incoming) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "Failed to add incoming interface[%s]! [CMirelApiInstance::connect]", incoming);
        }
        receiver->setKeepAliveTimeout_ms(static_cast<unsigned>(configuration.getBusKeepAliveTimeoutMs()));
        {
            // isPublisherName compares peers with this text while onChannelMembership holds
            // m_busMutex, hence the lock. It must be set before connect, or members reported
            // during the connect would be matched against the previous application's name. For
            // appID 12 the text is "APP[12]".
            std::lock_guard<std::mutex> guard(m_busMutex);
            char application[32];
            std::snprintf(application, sizeof application, "APP[%d]", appID);
            m_applicationName = application;
        }
        {
            // In place before connect, which may report members at once.
            std::unique_lock<std::shared_mutex> guard(m_receiverLock);
            m_busReceiver = receiver;
            m_busHandler = handler;
        }
        // onTimerEvent and subscribeOnBus test this flag, so from here on ticks do their work. A
        // failed connect lowers it again before the receiver is taken down.
        m_activeOnBus.store(true);
        if (receiver->connect() != 1) {
            m_activeOnBus.store(false);
            {
                // Joins, leaves and sends use the pointer while holding this lock shared. Once the
                // exclusive lock is obtained none of them is in the middle of a call, and after
                // the pointer is cleared none can start one, so the receiver can be destroyed
                // outside the lock.
                std::unique_lock<std::shared_mutex> guard(m_receiverLock);
                m_busReceiver = nullptr;
                m_busHandler = nullptr;
            }
            HalvexApi_DestroyReceiver(receiver);
            CMirelApiBusReceiverEventHandler::deleteSoon(handler);
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Failed to connect the BUS receiver interface. UDP IP[%s] UDP port[%d] "
                          "restrasmission port[%d] [CMirelApiInstance::connect]",
                          udpIP, udpPort, rerequestPort);
            return fail();
        }
        // Reported after the receiver is in place and with no lock held here, so the application
        // may subscribe from within these callbacks.
        callBackConnectionStatus(this, m_eventManager, MIRELAPI_STATUS_UP, tag);
        callBackServiceConnectionStatus(this, m_eventManager, MIRELAPI_STATUS_UP, tag);
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_BUS_A",
                      "reply[MIRELAPI_OK] api[%lld] appID[%d] tag[%d] [CMirelApiInstance::connectBus]",
                      Id(this), appID, tag);
        return MIRELAPI_OK;
    });
}

void CMirelApiInstance::disconnectBus() {
    // Lowered first, so that new subscriptions are refused and later timer ticks return at once
    // while the receiver is taken apart.
    m_activeOnBus.store(false);
    CHalvexApi_ReceiverInterface* receiver = nullptr;
    CMirelApiBusReceiverEventHandler* handler = nullptr;
    {
        // The exclusive lock waits for joins, leaves and sends in progress. Swapping the pointers
        // into locals then gives this call sole ownership, so a second disconnect finds null and
        // does not destroy the receiver again.
        std::unique_lock<std::shared_mutex> guard(m_receiverLock);
        std::swap(receiver, m_busReceiver);
        std::swap(handler, m_busHandler);
    }
    if (receiver != nullptr) {
        receiver->disconnect();
        HalvexApi_DestroyReceiver(receiver);
    }
    // Events still queued for the old receiver are dropped with its handler.
    CMirelApiBusReceiverEventHandler::deleteSoon(handler);
    // No leave is reported for the publishers of a receiver that is gone:
    // forget them, so that a later connection chooses among present ones.
    std::map<std::string, int32_t> channel;
    {
        // The map is moved out under the lock and walked afterwards, so listenerIsDown runs
        // without m_busMutex. The subscriptions themselves are not removed by a disconnect.
        std::lock_guard<std::mutex> guard(m_busMutex);
        channel.swap(m_channelPublishers);
        m_groupPublishers.clear();
    }
    for (const auto& entry : channel) {
        m_subscriptions.listenerIsDown(entry.first.c_str());
    }
    // Read before the fields are cleared below, so the application gets the tag it connected with.
    const int tag = m_busTag.load();
    callBackConnectionStatus(this, m_eventManager, MIRELAPI_STATUS_DOWN, tag);
    // m_connected is released last. A connect attempted earlier, even from the DOWN callback
    // above, is still refused, so it cannot have its fresh tag and ids wiped by these resets.
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_host[0] = '\0';
    m_port = 0;
    m_tag = 0;
    m_busTag.store(0);
    m_busApplication.store(0);
    m_myApplication.store(0);
    m_connected = false;
    m_connectedToService = false;
    m_connectedToGateway = false;
}

// ---- subscriptions ----

int CMirelApiInstance::subscribeBus(int* SID, const char* group, const char* className, int dataType,
                                    const void* data, int bytes, int tag) {
    return MirelApiGuarded("CMirelApiInstance::subscribeBus", [&] {
        return subscribeOnBus(false, SID, group, className, dataType, data, bytes, tag);
    });
}

int CMirelApiInstance::subscribeBusEx(int* SID, const char* group, const char* className, int dataType,
                                      const void* data, int bytes, int tag) {
    return MirelApiGuarded("CMirelApiInstance::subscribeBusEx", [&] {
        return subscribeOnBus(true, SID, group, className, dataType, data, bytes, tag);
    });
}

// Checks the arguments, records the subscription, then joins the group. No activation request is
// sent here: a timer scan or a group membership event does that. The snapshot flag picks the trace
// names and is passed on to the subscription manager.
int CMirelApiInstance::subscribeOnBus(bool snapshot, int* SID, const char* group, const char* className,
                                      int dataType, const void* data, int bytes, int tag) {
    const char* answer = snapshot ? "MIRELAPI_SUBSCRIBE_EX_BUS_A" : "MIRELAPI_SUBSCRIBE_BUS_A";
    MirelApiTrace(MIRELAPI_TRACE_INFO, snapshot ? "MIRELAPI_SUBSCRIBE_EX_BUS_Q" : "MIRELAPI_SUBSCRIBE_BUS_Q",
                  "AppID[%d] api[%lld] group[%s] class[%s] dataType[%d] bytes[%d] tag[%d] "
                  "[CMirelApiInstance::subscribeBus]",
                  m_myApplication.load(), Id(this), TraceText(group), TraceText(className), dataType, bytes,
                  tag);
    if (!m_activeOnBus.load()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, answer,
                      "reply[MIRELAPI_FAILED] api instance is not connected with bus; "
                      "[CMirelApiInstance::subscribeBus]");
        return MIRELAPI_FAILED;
    }
    if (className == nullptr || className[0] == '\0') {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, answer,
                      "reply[MIRELAPI_FAILED] api instance[%lld] invalid class name (is empty!); "
                      "[CMirelApiInstance::subscribeBus]",
                      Id(this));
        return MIRELAPI_FAILED;
    }
    // A group that does not fit the bus's 1024-byte names is refused, not cut.
    if (SID == nullptr || group == nullptr || group[0] == '\0' || std::strlen(group) > kMaxGroupChars ||
        bytes < 0 || (bytes > 0 && data == nullptr)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, answer,
                      "reply[MIRELAPI_FAILED] api[%lld] Specification[Invalid argument] "
                      "[CMirelApiInstance::subscribeBus]",
                      Id(this));
        return MIRELAPI_FAILED;
    }
    int32_t made = 0;
    bool groupAlreadySubscribed = false;
    // The subscription exists before the join, so group events that the join brings about already
    // find it. *SID is written from this point on, which means a caller told MIRELAPI_FAILED
    // because of the join still holds a usable id; the earlier refusals leave *SID untouched.
    if (!m_subscriptions.createApiBusSubscription(snapshot, group, className, dataType, data, bytes, tag,
                                                  &made, &groupAlreadySubscribed)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, answer,
                      "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to create subscription] "
                      "[CMirelApiInstance::subscribeBus]",
                      Id(this));
        return MIRELAPI_FAILED;
    }
    *SID = made;
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "SID[%d] Joining with group[%s] [CMirelApiInstance::%s]", made, group,
                  snapshot ? "subscribeBusEx" : "subscribeBus");
    int joined = 0;
    {
        // Held shared through the join, so a disconnect cannot destroy the receiver during the
        // call. A receiver that has already gone counts as a failed join.
        std::shared_lock<std::shared_mutex> guard(m_receiverLock);
        joined = m_busReceiver != nullptr ? m_busReceiver->joinGroup(group) : 0;
    }
    if (joined != 1) {
        // The subscription stays, and the timer serves it like any other.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, answer,
                      "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to join to group] "
                      "[CMirelApiInstance::subscribeBus]",
                      Id(this));
        return MIRELAPI_FAILED;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, answer,
                  "reply[MIRELAPI_OK] api[%lld] SID[%d] [CMirelApiInstance::subscribeBus]", Id(this), made);
    return MIRELAPI_OK;
}

int CMirelApiInstance::unsubscribeBus(int SID) {
    // An SID the manager does not know is answered 1 too, without response.
    unsubscribeFromBus(SID, true);
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_A",
                  "reply[MIRELAPI_OK] api[%lld] SID[%d] [CMirelApiInstance::unsubscribe]", Id(this), SID);
    return MIRELAPI_OK;
}

// Removes the subscription and, when the manager sets leave, the group membership as well. Returns
// false for an SID the manager does not know, with nothing else changed. With reportResponse false
// the application hears nothing of the removal from here; checkGroupSubscriptions uses that after
// it has already answered with a failure.
bool CMirelApiInstance::unsubscribeFromBus(int32_t SID, bool reportResponse) {
    std::string group;
    bool leave = false;
    int32_t tag = 0;
    if (!m_subscriptions.destroyApiBusSubscription(SID, &group, &leave, &tag)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_busMutex);
        m_snapshotAskedOf.erase(SID);
    }
    if (leave) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Leaving group[%s] [CMirelApiInstance::unsubscribeFromBus]", group.c_str());
        {
            // m_receiverLock is released before m_busMutex is taken below. Keeping the two apart
            // means that no order between them has to be observed.
            std::shared_lock<std::shared_mutex> guard(m_receiverLock);
            if (m_busReceiver != nullptr) {
                m_busReceiver->leaveGroup(group.c_str());
            }
        }
        std::lock_guard<std::mutex> guard(m_busMutex);
        if (m_groupPublishers.erase(group) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "Unknown group[%s]. Bug fixing is required. [CMirelApiInstance::unsubscribe]",
                          group.c_str());
        }
    }
    // The response is parked here, not delivered: onTimerEvent sends it on a later tick. The
    // application therefore gets it after unsubscribeBus could already have returned, and not
    // while the object is off the bus, since ticks then do nothing.
    if (reportResponse) {
        std::lock_guard<std::mutex> guard(m_busMutex);
        m_unsubscribed[SID] = tag;
    }
    return true;
}

// ---- publishers and activation ----

bool CMirelApiInstance::isPublisherName(const char* name) const {
    // Bus-mode listeners name their senders "LISTENER[<n>]APP[<a>]" and the
    // bus adds "#P..." to a sender's name; only that form counts.
    static constexpr char kPrefix[] = "LISTENER[";
    // Reads m_applicationName, so m_busMutex must be held, as onChannelMembership does. For
    // application 12, "LISTENER[4]APP[12]#P7" passes: nine prefix characters, the digit 4, the
    // bracket, the seven characters of "APP[12]", then "#P".
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) {
        return false;
    }
    const char* at = name + sizeof kPrefix - 1;
    const char* digits = at;
    while (*at >= '0' && *at <= '9') {
        ++at;
    }
    // At least one digit is required, so "LISTENER[]APP[12]#P7" stops here.
    if (at == digits || *at != ']') {
        return false;
    }
    ++at;
    // The closing bracket is part of the compared text, so with "APP[1]" stored a peer of
    // "APP[12]" does not match by its beginning.
    if (std::strncmp(at, m_applicationName.c_str(), m_applicationName.size()) != 0) {
        return false;
    }
    at += m_applicationName.size();
    // The second character is looked at only when the first is '#', so a name that ends right
    // after the application part is not read past its terminator.
    return at[0] == '#' && at[1] == 'P';
}

// Takes publishers in turn, in the name order of the map. Returns false when none is on the
// channel; an inquiry traces that as an error, while activation stays quiet because it is repeated
// from the timer.
bool CMirelApiInstance::choosePublisher(const char* operation, std::string* publisher) {
    std::lock_guard<std::mutex> guard(m_busMutex);
    if (m_channelPublishers.empty()) {
        if (std::strcmp(operation, "sendBusInquireRequest") == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "There is no publisher on the bus! [CMirelApiInstance::sendBusInquireRequest]");
        }
        return false;
    }
    // The index counts from 1 and is fitted to the present size on each call. With three
    // publishers it runs 1, 2, 3, then 4 is too large and becomes 1. If it stood at 5 and two
    // publishers remain, 6 likewise becomes 1, so departures cannot push it past the end.
    m_publisherIndex += 1;
    if (m_publisherIndex > m_channelPublishers.size()) {
        m_publisherIndex = 1;
    }
    auto chosen = m_channelPublishers.begin();
    std::advance(chosen, static_cast<long>(m_publisherIndex - 1));
    if (chosen->first.empty()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "(pcPrivateName == NULL). Bug fixing is required! [CMirelApiInstance::%s]", operation);
        return false;
    }
    *publisher = chosen->first;
    return true;
}

// A publisher is chosen before the subscription data is fetched, so without a publisher nothing is
// changed. Callers in this code ignore the result and rely on later recovery or activation scans
// to try again.
bool CMirelApiInstance::activateSubscription(int32_t SID) {
    std::string publisher;
    if (!choosePublisher("activateSubscription", &publisher)) {
        return false;
    }
    MirelApiBusActivation request;
    if (!m_subscriptions.getBusActivationData(SID, &request)) {
        return false;
    }
    // Recorded before the send and kept even if the send fails. checkGroupSubscriptions reads this
    // name back and treats the group as served while that publisher is on the channel.
    m_subscriptions.setBusPublisherPrivateName(request.group.c_str(), publisher.c_str());
    return sendActivationRequest(SID, request.group.c_str(), publisher.c_str(), request);
}

bool CMirelApiInstance::sendActivationRequest(int32_t SID, const char* group, const char* publisher,
                                              const MirelApiBusActivation& request) {
    MirelApiBusMessage message;
    message.group = group;
    message.cls = request.cls;
    message.dataType = request.dataType;
    // Points into the request's own buffer without copying, so the request must stay alive and
    // unchanged while the frame is built.
    message.data = request.data.data();
    message.bytes = static_cast<int32_t>(request.data.size());
    CMirelApiMessage frame;
    if (!BuildBusMessage(frame, MIRELAPI_BUS_SUBSCRIBE_Q, message)) {
        return false;
    }
    MirelApiTrace(
        MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_BUS_SUBSCRIBE_Q",
        "Sending activation message: sid[%d] privateName[%s] groupToActivate[%s] class[%s] bytes[%d]", SID,
        publisher, group, MirelApiTraceSafe(request.cls).c_str(), message.bytes);
    if (sendToPublisher(publisher, MIRELAPI_BUS_SUBSCRIBE_Q, frame) != 1) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_TX_BUS_SUBSCRIBE_Q",
                      "Failed to send the activation request. privateName[%s] groupToActivate[%s] class[%s] "
                      "bytes[%d]",
                      publisher, group, MirelApiTraceSafe(request.cls).c_str(), message.bytes);
        return false;
    }
    return true;
}

// Returns the receiver's own result, where 1 means sent, or 0 when there is no receiver. The
// shared lock is held through the send: sends may overlap one another but not the removal of the
// receiver.
int CMirelApiInstance::sendToPublisher(const char* publisher, int code, CMirelApiMessage& frame) {
    std::shared_lock<std::shared_mutex> guard(m_receiverLock);
    return m_busReceiver != nullptr
               ? m_busReceiver->sendPrivateDataToPublisher(publisher, static_cast<unsigned>(code),
                                                           frame.getMessage(), frame.getLength())
               : 0;
}

// Callers ask checkForBusResponse first and answer only when it returns true.
void CMirelApiInstance::respondOK(int32_t SID, int32_t tag) {
    callBackSubscribeResponse(m_eventManager, SID, MIRELAPI_OK, 0, "", 0, 0, "", "OK", tag);
}

// The failure counterpart of respondOK. Its callers in checkGroupSubscriptions remove the
// subscription straight afterwards, so this is the answer the application is left with for that
// SID.
void CMirelApiInstance::respondUnreachable(int32_t SID, int32_t tag) {
    callBackSubscribeResponse(m_eventManager, SID, MIRELAPI_FAILED, 0, "", 0, 11, "", "Service unreachable",
                              tag);
}

// ---- the timer's work ----

void CMirelApiInstance::onTimerEvent() {
    // Off the bus the whole tick is skipped, including the parked unsubscribe responses at the
    // end; they stay in m_unsubscribed until a tick runs while connected.
    if (!m_activeOnBus.load()) {
        return;
    }
    // The ids to recover are gathered into a local list first, so the callbacks and sends in the
    // loop run without any lock held here.
    MirelApiIdTags recover;
    m_subscriptions.getBusSubscriptionsToRecover(recover);
    for (const auto& [SID, tag] : recover) {
        if (m_subscriptions.isSnapshot(SID)) {
            std::string group;
            if (!m_subscriptions.getBusSubscriptionGroup(SID, &group)) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Missing group for SID[%d]. Recovery will be delayed! "
                              "[CMirelApiInstance::onTimerEvent()]",
                              SID);
                // Skips the time stamp update too, unlike the other ways through this loop.
                continue;
            }
            bool served = false;
            bool present = false;
            {
                std::lock_guard<std::mutex> guard(m_busMutex);
                auto found = m_groupPublishers.find(group);
                present = found != m_groupPublishers.end();
                served = present && !found->second.empty();
                // onBusGroupMembership can leave a group entry with no publishers in it. It is
                // dropped here, and the snapshot subscription falls through to be activated again.
                if (present && !served) {
                    m_groupPublishers.erase(found);
                }
            }
            // A snapshot whose group has a publisher needs no new activation. Either its inquiry
            // is still to be sent and is tried now, or it has been sent and there is only data to
            // wait for.
            if (served) {
                if (m_subscriptions.isWaitingForInquiryRequest(SID)) {
                    inquireForSnapshotData(SID);
                } else {
                    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                                  "Waiting only for data. SID[%d]. Recovery will be delayed! "
                                  "[CMirelApiInstance::onTimerEvent()]",
                                  SID);
                }
                m_subscriptions.updateRecoveryTimeStamp(SID);
                continue;
            }
        } else if (m_subscriptions.checkForBusResponse(SID)) {
            respondOK(SID, tag);
        }
        activateSubscription(SID);
        // Stamped whatever activateSubscription returned, so a failed attempt is spaced like a
        // successful one.
        m_subscriptions.updateRecoveryTimeStamp(SID);
    }

    const int64_t now = MirelApiMonotonicSeconds();
    bool activationScan = false;
    bool timeoutScan = false;
    std::map<std::string, int32_t> present;
    {
        std::lock_guard<std::mutex> guard(m_busMutex);
        // The comparison is strict and the clock is in whole seconds: with the last scan at 100,
        // second 105 gives 5 and is not due, while 106 gives 6 and is. The time-out scan works the
        // same way; for a time-out of 30 seconds it is due at a difference of 16.
        if (now - m_lastActivationScan > kActivationScanSec) {
            m_lastActivationScan = now;
            activationScan = true;
        }
        if (now - m_lastTimeoutScan > MirelApiConfiguration().getSubscriptionTimeoutSec() / 2) {
            m_lastTimeoutScan = now;
            timeoutScan = true;
            // Copied so that the time-out search can compare against the present publishers after
            // m_busMutex is released.
            present = m_channelPublishers;
        }
    }
    if (activationScan) {
        MirelApiIdTags due;
        m_subscriptions.getBusSubscriptionsToActivate(due);
        for (const auto& entry : due) {
            activateSubscription(entry.first);
        }
    }
    if (timeoutScan) {
        MirelApiIdTags timedOut;
        m_subscriptions.getBusSubscriptionsTimedout(timedOut, present);
        for (const auto& [SID, tag] : timedOut) {
            if (m_subscriptions.checkForBusResponse(SID)) {
                respondOK(SID, tag);
            }
            // The response callback just above may have unsubscribed this SID. The lookup serves
            // purely as a test that it still exists; the tag reported comes from the list.
            int32_t known = 0;
            if (m_subscriptions.getBusSubscribeTag(SID, &known)) {
                callBackSubscriptionStatus(m_eventManager, SID, MIRELAPI_STATUS_DOWN, tag);
            }
        }
    }

    std::map<int32_t, int32_t> unsubscribed;
    {
        // Swapping empties the shared map in one step and lets the callbacks run unlocked. An
        // unsubscribe made from one of them lands in the fresh map and is answered on a later
        // tick.
        std::lock_guard<std::mutex> guard(m_busMutex);
        unsubscribed.swap(m_unsubscribed);
    }
    for (const auto& [SID, tag] : unsubscribed) {
        callBackUnsubscribeResponse(m_eventManager, SID, MIRELAPI_OK, 0, "", 0, 0, "", "OK", tag);
    }
}

// ---- membership ----

void CMirelApiInstance::onChannelMembership(const char* peer, int role, int membership) {
    const int me = m_myApplication.load();
    const std::string shown = MirelApiTraceSafe(peer);
    bool left = false;
    {
        std::lock_guard<std::mutex> guard(m_busMutex);
        // The role and the name must both fit before the map is touched. choosePublisher draws
        // from that map, so a member let in here could be sent activation requests.
        if (role != kPublisherRole) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "AppID[%d] Member[%s] isn't a publisher. I'll ignore it. "
                          "[CMirelApiInstance::onChannelMembership]",
                          me, shown.c_str());
            return;
        }
        if (!isPublisherName(peer)) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "AppID[%d] Member[%s] isn't a my publisher. I'll ignore it. "
                          "[CMirelApiInstance::onChannelMembership]",
                          me, shown.c_str());
            return;
        }
        if (membership == 1) {
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "AppID[%d] Publisher[%s] is active on channel. [CMirelApiInstance::onChannelMembership]", me,
                shown.c_str());
            // emplace leaves an existing entry alone, so a repeated join is traced and changes
            // nothing. A join sends no activation itself; it makes choosePublisher succeed the
            // next time it is asked.
            if (!m_channelPublishers.emplace(peer, 1).second) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "AppID[%d] Member[%s] is already active on channel. "
                              "[CMirelApiInstance::onChannelMembership]",
                              me, shown.c_str());
            }
            return;
        }
        // Any membership value other than 1 is taken as a departure. For a peer that was not
        // recorded, the return below skips the clean-up of inquiries and subscriptions.
        if (m_channelPublishers.erase(peer) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "AppID[%d] An unknown Member[%s] leaved the channel. "
                          "[CMirelApiInstance::onChannelMembership]",
                          me, shown.c_str());
            return;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "AppID[%d] Publisher[%s] is no more active on channel. "
                      "[CMirelApiInstance::onChannelMembership]",
                      me, shown.c_str());
        left = true;
    }
    if (left) {
        // Its answers are ended outside the lock: they call the application.
        checkPendingInquiries(peer);
        m_subscriptions.listenerIsDown(peer);
    }
}

void CMirelApiInstance::onBusGroupMembership(const char* group, const char* member, int role,
                                             int membership) {
    const std::string shownMember = MirelApiTraceSafe(member);
    const std::string shownGroup = MirelApiTraceSafe(group);
    {
        std::lock_guard<std::mutex> guard(m_busMutex);
        // The lookup creates the group if it is new, so an event from a non-publisher can leave an
        // empty set behind. Code that asks whether a group is served therefore tests for an empty
        // set as well as a missing one.
        auto& publishers = m_groupPublishers[group];
        if (role != kPublisherRole) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "Member[%s] isn't a publisher of group[%s]. I'll ignore it. "
                          "[CMirelApiInstance::onGroupMembership]",
                          shownMember.c_str(), shownGroup.c_str());
        } else if (membership == 1) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "Publisher[%s] is active on group[%s]. [CMirelApiInstance::onBusGroupMembership]",
                          shownMember.c_str(), shownGroup.c_str());
            publishers.insert(member);
        } else if (publishers.erase(member) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "An unknown Member[%s] leaved group[%s]. [CMirelApiInstance::onBusGroupMembership]",
                          shownMember.c_str(), shownGroup.c_str());
            if (publishers.empty()) {
                m_groupPublishers.erase(group);
            }
            return;
        } else {
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "Publisher[%s] is no more active on group[%s]. [CMirelApiInstance::onBusGroupMembership]",
                shownMember.c_str(), shownGroup.c_str());
            // Erasing the group ends the life of the set that publishers refers to, so the
            // reference must not be used after this point.
            if (publishers.empty()) {
                m_groupPublishers.erase(group);
            }
            m_subscriptions.busGroupPublisherIsDown(group, member);
        }
    }
    // Called after the lock is released: it takes m_busMutex itself, which a std::mutex does not
    // allow twice on one thread, and it calls the application. A departure of an unknown member
    // has returned earlier and does not get here.
    checkGroupSubscriptions(group);
}

// Brings the subscriptions of one group in line with whether a publisher serves it now: reports
// status changes, sends due inquiries and asks for activation again. Direct subscriptions and
// buffered ones are handled in separate loops, because the buffered ids must each be released with
// unlockSID.
void CMirelApiInstance::checkGroupSubscriptions(const char* group) {
    std::string recorded;
    const bool hasRecorded = m_subscriptions.getBusPublisherPrivateName(group, &recorded);
    bool served = false;
    {
        std::lock_guard<std::mutex> guard(m_busMutex);
        // The recorded publisher being on the channel is enough, even when the group's own set is
        // empty. Failing that, any publisher in the group's set will do.
        served = hasRecorded && m_channelPublishers.count(recorded) > 0;
        if (!served) {
            auto found = m_groupPublishers.find(group);
            served = found != m_groupPublishers.end() && !found->second.empty();
        }
    }
    MirelApiIdTags direct;
    MirelApiIdTags buffered;
    m_subscriptions.getGroupSubscriptions(group, direct, buffered);
    for (const auto& [SID, tag] : direct) {
        if (m_subscriptions.checkForBusResponse(SID)) {
            respondOK(SID, tag);
        }
        int32_t status = 0;
        m_subscriptions.getBusStatus(SID, &status);
        // UP is reported only on a change, so repeated membership events do not repeat the
        // callback. Recovery stops at the same moment. Snapshot subscriptions in this list are
        // left as they are.
        if (served) {
            if (!m_subscriptions.isSnapshot(SID) && status != MIRELAPI_STATUS_UP) {
                m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_UP);
                callBackSubscriptionStatus(m_eventManager, SID, MIRELAPI_STATUS_UP, tag);
                m_subscriptions.stopRecover(SID);
            }
            continue;
        }
        // DOWN is reported only for a subscription that had been activated and is not down
        // already. The new activation request below is sent in either case.
        if (m_subscriptions.isActivated(SID) && status != MIRELAPI_STATUS_DOWN) {
            m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_DOWN);
            callBackSubscriptionStatus(m_eventManager, SID, MIRELAPI_STATUS_DOWN, tag);
        }
        activateSubscription(SID);
        m_subscriptions.updateRecoveryTimeStamp(SID);
    }
    for (const auto& [SID, tag] : buffered) {
        if (served) {
            // Set without a status callback, unlike in the loop above.
            m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_UP);
            // A sent inquiry ends the wait. If it cannot be sent and the application is still owed
            // an answer, it gets the failure and the subscription is removed; if no answer is due,
            // the subscription stays and is marked down.
            if (m_subscriptions.isWaitingForInquiryRequest(SID)) {
                if (inquireForSnapshotData(SID)) {
                    m_subscriptions.endWaitingForInquiryRequest(SID);
                } else if (m_subscriptions.checkForBusResponse(SID)) {
                    respondUnreachable(SID, tag);
                    unsubscribeFromBus(SID, false);
                } else {
                    m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_DOWN);
                }
            }
            // Every way through this loop releases the id, including those where the subscription
            // has just been removed. A new branch must do the same.
            m_subscriptions.unlockSID(SID);
            continue;
        }
        if (m_subscriptions.isActivated(SID)) {
            // Losing the last publisher while the answer is still owed turns the subscription into
            // a failure: it is answered as unreachable and removed, not activated again.
            if (m_subscriptions.checkForBusResponse(SID)) {
                respondUnreachable(SID, tag);
                unsubscribeFromBus(SID, false);
                m_subscriptions.unlockSID(SID);
                continue;
            }
            int32_t status = 0;
            m_subscriptions.getBusStatus(SID, &status);
            if (status != MIRELAPI_STATUS_DOWN) {
                m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_DOWN);
                callBackSubscriptionStatus(m_eventManager, SID, MIRELAPI_STATUS_DOWN, tag);
            }
        }
        activateSubscription(SID);
        m_subscriptions.updateRecoveryTimeStamp(SID);
        m_subscriptions.unlockSID(SID);
    }
}

// ---- group data ----

void CMirelApiInstance::onBusGroupPublishedData(const char*, const char* group, int msgType, const void* data,
                                                int length) {
    // Group data goes to the group callback without looking at subscriptions, and notify data goes
    // to the subscriptions of the group. Other types are traced and dropped.
    switch (msgType) {
        case MIRELAPI_BUS_GROUP_DATA:
            onBusGroupData(group, static_cast<const char*>(data), length);
            break;
        case MIRELAPI_BUS_NOTIFY_DATA:
            onBusSubscriptionData(group, static_cast<const char*>(data), length);
            break;
        default:
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                          "Unknown msgDataType[%d] [CMirelApiInstance::onBusGroupPublishedData()]", msgType);
            break;
    }
}

void CMirelApiInstance::onBusGroupData(const char* group, const char* frame, int length) {
    // A zero or negative length is passed to the decoder as 0; cast directly, -1 would become the
    // largest size_t value.
    MirelApiBusMessage message;
    const MirelApiFrameFault fault = DecodeBusMessage(MIRELAPI_BUS_GROUP_DATA, frame,
                                                      length > 0 ? static_cast<size_t>(length) : 0, &message);
    if (fault != MIRELAPI_FRAME_OK) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiInstance::onBusGroupData]",
                      fault == MIRELAPI_FRAME_INVALID_DATATYPE ? "Invalid dataType!" : "Invalid message.");
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_GROUP_DATA",
                  "AppID[%d] group[%s] dataType[%d] dataSize[%d]", m_myApplication.load(), TraceText(group),
                  message.dataType, message.bytes);
    thread_local std::string buffer;
    const MirelApiCallbackData data =
        MirelApiDataWithNul(buffer, message.dataType, message.data, message.bytes);
    // No subscription is involved, so the tag handed over is the one given to connectBus.
    callBackBusGroupData(m_eventManager, group, message.dataType, data.data, data.bytes, m_busTag.load());
}

void CMirelApiInstance::onBusSubscriptionData(const char* group, const char* frame, int length) {
    MirelApiBusMessage message;
    const MirelApiFrameFault fault = DecodeBusMessage(MIRELAPI_BUS_NOTIFY_DATA, frame,
                                                      length > 0 ? static_cast<size_t>(length) : 0, &message);
    if (fault != MIRELAPI_FRAME_OK) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "%s [CMirelApiInstance::onBusSubscriptionData]",
                      fault == MIRELAPI_FRAME_INVALID_DATATYPE ? "Invalid dataType!" : "Invalid message.");
        return;
    }
    // Points into the decoded message, so it is valid until this function returns. A callback that
    // wants to keep the class name has to copy it.
    const char* cls = message.cls.c_str();
    const std::string shownClass = MirelApiTraceSafe(message.cls);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_NOTIFY_DATA",
                  "AppID[%d] class[%s] dataType[%d] bytes[%d] group[%s]", m_myApplication.load(),
                  shownClass.c_str(), message.dataType, message.bytes, TraceText(group));
    MirelApiIdTags direct;
    MirelApiIdTags buffered;
    m_subscriptions.getGroupSubscriptions(group, direct, buffered);
    thread_local std::string buffer;
    // Converted once, before the loop, so the direct subscribers all receive the same pointer and
    // size. The buffer is per thread, which keeps deliveries on different threads from overwriting
    // each other.
    const MirelApiCallbackData data =
        MirelApiDataWithNul(buffer, message.dataType, message.data, message.bytes);
    for (const auto& entry : direct) {
        // Named copies: clang 14 cannot capture structured bindings.
        const int32_t SID = entry.first;
        const int32_t tag = entry.second;
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "calling [onSubscribeData] SID[%d] class[%s] dataSize[%d] tag[%d]", SID,
                      shownClass.c_str(), data.bytes, tag);
        // The guard goes around each callback, not around the loop as a whole.
        MirelApiGuarded("CMirelApiInstance::onBusSubscriptionData", [&] {
            m_eventManager->onSubscribeData(SID, cls, message.dataType, data.data, data.bytes, tag);
        });
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                      "SID[%d] class[%s] dataSize[%d] tag[%d]", SID, shownClass.c_str(), data.bytes, tag);
    }
    for (const auto& entry : buffered) {
        // Buffered subscriptions make no callback here. They keep the data as received, not the
        // converted form, together with its sequence number, and the id is released once it is
        // stored.
        m_subscriptions.storeBusData(entry.first, message.sequenceNumber, message.data, message.bytes);
        m_subscriptions.unlockSID(entry.first);
    }
}
