// The bus mode of CMirelApiListenerInstance: starting and stopping the bus
// sender, the requests that arrive as private data on the sender event
// handler's worker, group membership, and the answers and data the
// application sends back over the bus.
#include <cstring>
#include <set>

#include "bus_messages.h"
#include "bus_sender_handler.h"
#include "globals.h"
#include "halvexapi/halvexapi.h"
#include "kordo/platform.h"
#include "library.h"
#include "listener_instance.h"
#include "trace.h"

namespace {

// Turns a null text into an empty one, since neither strlen, a %s argument nor an assignment to
// std::string may be given null.
const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

// A name of exactly kMaxBusNameChars characters is still accepted; one more is too long.
bool TooLong(const std::string& name) {
    return name.size() > CMirelApiListenerInstance::kMaxBusNameChars;
}

bool TooLong(const char* name) {
    return std::strlen(Text(name)) > CMirelApiListenerInstance::kMaxBusNameChars;
}

// Decodes a request of code from the bus; false, after the handler's trace,
// when the frame is malformed, its data type out of range, or a name longer
// than the listener takes (or the group empty where one is needed).
bool DecodeRequest(int code, const char* data, int size, const char* sender, bool needsGroup,
                   const char* invalidText, const char* handler, MirelApiBusMessage* request) {
    // A negative size is taken as 0. Cast straight to size_t, -1 would become the largest possible
    // length and the decoder would be told to read far past the data.
    const MirelApiFrameFault fault =
        DecodeBusMessage(code, data, size > 0 ? static_cast<size_t>(size) : 0, request);
    if (fault == MIRELAPI_FRAME_INVALID_DATATYPE) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Invalid dataType! [%s]", handler);
        return false;
    }
    // The sender's name is not part of the frame, so its length is checked here with the decoded
    // names. Only a subscribe request needs a group; the other requests pass needsGroup as false
    // and may leave it empty.
    if (fault != MIRELAPI_FRAME_OK || (needsGroup && request->group.empty()) || TooLong(request->group) ||
        TooLong(request->cls) || TooLong(sender)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [%s]", invalidText, handler);
        return false;
    }
    return true;
}

// Calls into the application, keeping its exceptions from the worker.
template <class Call>
void Deliver(const char* operation, Call&& call) {
    MirelApiGuarded(operation, call);
}

}  // namespace

// The part of an answer that stays the same for every call. Each answering method keeps one as a
// static constant and gives it to busAnswer, which uses operation and txCategory for its traces,
// code both to build the frame and as the message type sent, and snapshot to look the inquiry up
// as the kind it was created with.
struct CMirelApiListenerInstance::BusAnswer {
    const char* operation;
    const char* txCategory;
    int code;
    bool snapshot;  // answers a request of type 1024
};

// ---------------------------------------------------------------- start and stop

int CMirelApiListenerInstance::startBus(int appID, int tag) {
    const int32_t connID = MirelApiIDGenerator().getNextID();
    // The new connection ID tells apart several listeners of one application, as in
    // LISTENER[7]APP[12]. The longest result has two numbers of 11 characters and 15 fixed ones,
    // 37 in all, so 64 bytes leave room to spare.
    char name[64];
    std::snprintf(name, sizeof name, "LISTENER[%d]APP[%d]", connID, appID);

    CMirelApiConfiguration& configuration = MirelApiConfiguration();
    const char* udpIP = nullptr;
    int udpPort = 0;
    int rerequestPort = 0;
    // The application's own channel is preferred and the common one is asked for only when there
    // is none. The start fails only when both lookups do.
    if (!configuration.getApplicationUDPChannel(appID, &udpIP, &udpPort, &rerequestPort) &&
        !configuration.getCommonUDPChannel(&udpIP, &udpPort, &rerequestPort)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "It is not possible to get the connection parameters! "
                      "[CMirelApiListenerInstance::startBusListening]");
        return 0;
    }
    std::set<std::string> outgoing;
    if (!configuration.getUDPOutgoingInterfaces(outgoing)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "It is not possible to get outgoing interfaces list! "
                      "[CMirelApiListenerInstance::startBusListening]");
        return 0;
    }

    // A handler per start: the one of the previous start went with its sender.
    auto* handler = new CMirelApiBusSenderEventHandler;
    handler->setListener(this);
    CHalvexApi_SenderInterface* sender = nullptr;
    // The sender calls the handler but does not own it. So each failure path below deletes the
    // handler itself, and after a successful start stopBus does so.
    if (HalvexApi_CreateSender(name, udpIP, udpPort, rerequestPort, handler, &sender) != 1 ||
        sender == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Failed to create a BUS sender. UDP IP[%s] UDP port[%d] restrasmission port[%d] "
                      "[CMirelApiListenerInstance::startBusListening]",
                      udpIP, udpPort, rerequestPort);
        CMirelApiBusSenderEventHandler::deleteSoon(handler);
        return 0;
    }
    if (configuration.isCompressionEnabled(appID)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "AppID[%d] Compression is enabled!", appID);
        // A failure here is only traced and the start goes on, as the connection does not depend
        // on compression.
        if (sender->enableCompression() != 1) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Failed to enable compression. UDP IP[%s] UDP port[%d] restrasmission port[%d] "
                          "[CMirelApiListenerInstance::startBusListening]",
                          udpIP, udpPort, rerequestPort);
        }
    }
    sender->setKeepAliveTimeout_ms(static_cast<unsigned>(configuration.getBusKeepAliveTimeoutMs()));
    // The IDs are in place before connect, from when events may come; those
    // the worker takes before the listener is active are dropped, and the
    // clients ask again.
    m_busConnID.store(connID);
    m_appID.store(appID);
    m_busTag.store(tag);
    // On failure the sender is destroyed before the handler, since the sender's threads may call
    // the handler for as long as the sender exists. m_sender has not been set yet, so no other
    // method can be using this sender.
    if (sender->connect() != 1) {
        HalvexApi_DestroySender(sender);
        CMirelApiBusSenderEventHandler::deleteSoon(handler);
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Failed to connect the BUS sender interface. UDP IP[%s] UDP port[%d] restrasmission "
                      "port[%d] [CMirelApiListenerInstance::startBusListening]",
                      udpIP, udpPort, rerequestPort);
        return 0;
    }
    // An interface that cannot be added is traced and the next one tried. The start still
    // succeeds, even when none could be added.
    for (const std::string& address : outgoing) {
        if (sender->addOutgoingInterface(address.c_str()) != 1) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Failed to add outgoing interface[%s]! [CMirelApiListenerInstance::connect]",
                          address.c_str());
        }
    }
    {
        // The exclusive lock pairs with the shared one that the sending methods take. Until this
        // point they find a null m_sender and report a failure, so the sender is seen by them only
        // once it is connected.
        std::unique_lock<std::shared_mutex> guard(m_senderLock);
        m_sender = sender;
    }
    m_senderHandler = handler;
    // Set after the sender and the handler are in place. From here on the worker passes events to
    // the application, which may answer from within the callback: a subscribe response then needs
    // m_sender to join its group, and a stop needs m_senderHandler.
    m_onBus.store(true);
    m_active.store(true);
    return 1;
}

void CMirelApiListenerInstance::stopBus() {
    // The flags go down before the sender does, so new bus operations and events are turned away
    // while the rest is taken apart.
    m_active.store(false);
    m_onBus.store(false);
    CHalvexApi_SenderInterface* sender = nullptr;
    {
        // Waits for the sends that use the sender; later ones find none.
        std::unique_lock<std::shared_mutex> guard(m_senderLock);
        // Only the pointer is exchanged under the lock. Disconnecting and destroying happen after
        // it is released, so a thread that asks for the lock meanwhile is not held up and simply
        // finds no sender.
        std::swap(sender, m_sender);
    }
    // A stop without a running sender, such as a second one, passes here with null; deleteSoon
    // accepts a null handler as well.
    if (sender != nullptr) {
        sender->disconnect();
        HalvexApi_DestroySender(sender);
    }
    // No bus thread calls the handler any more; its worker ends with what
    // is queued, which no longer reaches this object.
    CMirelApiBusSenderEventHandler::deleteSoon(m_senderHandler);
    m_senderHandler = nullptr;
    // Comes after the handler's deletion, which normally waits for the worker, so an event that
    // was being handled has finished with the subscriptions by then. Only a stop made from inside
    // a callback gets here while that event is still on the stack.
    m_subscriptions.destroyAllSubscriptions();
}

// ---------------------------------------------------------------- bus events

void CMirelApiListenerInstance::onBusPrivateData(const char* sender, int dataType, const char* data,
                                                 int size) {
    MirelApiGuarded("CMirelApiListenerInstance::onBusPrivateData", [&] {
        // An event can reach the worker before startBus has finished or after stopBus has begun.
        // It is dropped then, without a trace.
        if (!m_onBus.load()) {
            return;
        }
        switch (dataType) {
            case MIRELAPI_BUS_SUBSCRIBE_Q:
                onBusSubscribeRequest(data, size);
                break;
            // Both kinds of inquiry share one method; the dataType passed along tells it which
            // kind to register and which callback to make.
            case MIRELAPI_BUS_INQUIRE_EX_REQ:
            case MIRELAPI_BUS_INQUIRE_Q:
                onBusInquireRequest(sender, dataType, data, size);
                break;
            case MIRELAPI_BUS_PRIVATE_GROUP_DATA:
                onBusGroupData(sender, data, size);
                break;
            default:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "Unknown dataType[%d] [CMirelApiListenerInstance::onBusPrivateData]", dataType);
                break;
        }
    });
}

// Turns a subscribe request into a new SID and an onSubscribeRequest callback. Nothing is sent
// back from here: the group is joined later, in busSubscribeResponse, when the application accepts
// that SID.
void CMirelApiListenerInstance::onBusSubscribeRequest(const char* data, int size) {
    MirelApiBusMessage request;
    if (!DecodeRequest(MIRELAPI_BUS_SUBSCRIBE_Q, data, size, "", true, "Received invalid message",
                       "CMirelApiListenerInstance::OnSubscribeRequest", &request)) {
        return;
    }
    // The trace-safe forms are for the log only. The subscription and the callback get the names
    // as they were decoded.
    const std::string shownGroup = MirelApiTraceSafe(request.group);
    const std::string shownClass = MirelApiTraceSafe(request.cls);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_SUBSCRIBE_Q",
                  "Group[%s] class[%s] dataType[%d] dataSize[%d]", shownGroup.c_str(), shownClass.c_str(),
                  request.dataType, request.bytes);
    int32_t SID = -1;
    // A group has one SID however many clients ask for it. When three clients activate the same
    // group, the first request reaches the application and the other two end here, until the
    // subscription is destroyed.
    if (!m_subscriptions.createListenerBusSubscription(request.group.c_str(), &SID)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Group[%s] is already subscribed; I'll ignore this activation request "
                      "[CMirelApiListenerInstance::OnSubscribeRequest]",
                      shownGroup.c_str());
        return;
    }
    std::string buffer;
    // The buffer lives in this scope until after the callback because the data given to the
    // application may lie in it. The callback gets given.bytes and not request.bytes, so that
    // pointer and length belong together.
    const MirelApiCallbackData given =
        MirelApiDataWithNul(buffer, request.dataType, request.data, request.bytes);
    const int conn = m_busConnID.load();
    const int tag = m_busTag.load();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onSubscribeRequest] conn[%d] SID[%d] class[%s] dataSize[%d] tag[%d]", conn, SID,
                  shownClass.c_str(), given.bytes, tag);
    // An exception from the application stops here: the trace below is still written and the SID
    // stays registered, so it can still be answered or refused.
    Deliver("CMirelApiListenerInstance::OnSubscribeRequest", [&] {
        m_eventManager->onSubscribeRequest(conn, SID, request.cls.c_str(), request.dataType, given.data,
                                           given.bytes, tag);
    });
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_Q",
                  "conn[%d] SID[%d] class[%s] dataSize[%d] tag[%d]", conn, SID, shownClass.c_str(),
                  given.bytes, tag);
}

// Registers an inquiry under a local ID and hands it to the application. The requester's own
// number, request.id, is kept beside it for the way back: if number 5 is registered as ID 12, the
// application answers 12 and busAnswer puts 5 into the frame.
void CMirelApiListenerInstance::onBusInquireRequest(const char* sender, int dataType, const char* data,
                                                    int size) {
    const bool snapshot = dataType == MIRELAPI_BUS_INQUIRE_EX_REQ;
    MirelApiBusMessage request;
    if (!DecodeRequest(dataType, data, size, sender, false, "Received invalid message",
                       "CMirelApiListenerInstance::OnBusInquireSnaphotRequest", &request)) {
        return;
    }
    const std::string shownClass = MirelApiTraceSafe(request.cls);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG,
                  snapshot ? "MIRELAPI_RX_BUS_INQUIRE_EX_REQ" : "MIRELAPI_RX_BUS_INQUIRE_REQ",
                  "Group[%s] class[%s] dataType[%d] dataSize[%d]", MirelApiTraceSafe(request.group).c_str(),
                  shownClass.c_str(), request.dataType, request.bytes);
    // Any bus member may ask; each open inquiry is kept until its last
    // answer, so one requester may hold only so many.
    const int32_t cap = MirelApiConfiguration().getBusMaxInquiriesPerRequester();
    // With a cap of 3, a requester with two open inquiries gets a third, and its fourth request is
    // dropped without an answer. The count cannot grow between this check and the creation below,
    // since requests come one at a time on the worker; answers given on other threads can only
    // lower it.
    if (m_subscriptions.countListenerBusInquiries(sender) >= cap) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Requester[%s] has %d inquiries open already; request dropped "
                      "[CMirelApiListenerInstance::OnBusInquireSnaphotRequest]",
                      MirelApiTraceSafe(sender).c_str(), cap);
        return;
    }
    int32_t ID = -1;
    // Without an ID the application could not answer, so the request ends here and the callback is
    // not made.
    if (!m_subscriptions.createListenerBusInquiry(snapshot, sender, request.id, &ID)) {
        return;
    }
    std::string buffer;
    const MirelApiCallbackData given =
        MirelApiDataWithNul(buffer, request.dataType, request.data, request.bytes);
    const int conn = m_busConnID.load();
    const int tag = m_busTag.load();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onInquireRequest] conn[%d] ID[%d] class[%s] dataSize[%d] tag[%d]", conn, ID,
                  shownClass.c_str(), given.bytes, tag);
    Deliver("CMirelApiListenerInstance::OnBusInquireSnaphotRequest", [&] {
        // The callback must match the kind registered above. Snapshot inquiries are answered
        // through inquireResponseEx, inquireResponseEnh and inquireDataEnh, which look them up
        // with snapshot true; the others through busInquireResponse and busInquireData, which use
        // false.
        if (snapshot) {
            m_eventManager->onInquireRequestEx(conn, ID, request.cls.c_str(), request.dataType, given.data,
                                               given.bytes, tag);
        } else {
            m_eventManager->onInquireRequest(conn, ID, request.cls.c_str(), request.dataType, given.data,
                                             given.bytes, tag);
        }
    });
    MirelApiTrace(MIRELAPI_TRACE_INFO, snapshot ? "MIRELAPI_CB_INQUIRE_EX_Q" : "MIRELAPI_CB_INQUIRE_Q",
                  "conn[%d] ID[%d] class[%s] dataSize[%d] tag[%d]", conn, ID, shownClass.c_str(), given.bytes,
                  tag);
}

// Passes data sent privately to this listener on to the application. It belongs to no subscription
// or inquiry, so no ID is created and no answer is awaited; the application learns only the
// sender, the class and the data.
void CMirelApiListenerInstance::onBusGroupData(const char* sender, const char* data, int size) {
    MirelApiBusMessage message;
    if (!DecodeRequest(MIRELAPI_BUS_PRIVATE_GROUP_DATA, data, size, sender, false, "Invalid message.",
                       "CMirelApiListenerInstance::OnBusPrivateData", &message)) {
        return;
    }
    const std::string shownClass = MirelApiTraceSafe(message.cls);
    std::string buffer;
    const MirelApiCallbackData given =
        MirelApiDataWithNul(buffer, message.dataType, message.data, message.bytes);
    const int tag = m_busTag.load();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_GROUP_DATA", "class[%s] dataType[%d] dataSize[%d]",
                  shownClass.c_str(), message.dataType, given.bytes);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onGroupData] class[%s] dataType[%d] dataSize[%d] tag[%d]", shownClass.c_str(),
                  message.dataType, given.bytes, tag);
    Deliver("CMirelApiListenerInstance::OnBusPrivateData", [&] {
        m_eventManager->onBusPrivateData(Text(sender), message.cls.c_str(), message.dataType, given.data,
                                         given.bytes, tag);
    });
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_GROUP_DATA",
                  "class[%s] dataType[%d] dataSize[%d] tag[%d]", shownClass.c_str(), message.dataType,
                  given.bytes, tag);
}

// Follows the subscribers of each group so that the application hears when the last one has gone.
// Joins are only recorded; the callback that starts a subscription comes from
// onBusSubscribeRequest and not from here.
void CMirelApiListenerInstance::onGroupMembership(const char* group, const char* member, int role,
                                                  int membership) {
    MirelApiGuarded("CMirelApiListenerInstance::onGroupMembership", [&] {
        if (!m_onBus.load()) {
            return;
        }
        // These names come straight from the bus library and have not passed DecodeRequest, so the
        // same length limit is applied here before they are stored or traced.
        if (TooLong(group) || TooLong(member)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Invalid group or member name [CMirelApiListenerInstance::onGroupMembership]");
            return;
        }
        // Only subscribers count as members. If other roles were recorded, a group could seem to
        // be in use after its last subscriber had left, and the unsubscribe callback would not
        // come.
        if (role != HalvexApi_Role_Subscriber) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "Member[%s] is not a subscriber of group[%s] "
                          "[CMirelApiListenerInstance::onGroupMembership]",
                          Text(member), Text(group));
            return;
        }
        // The value 1 means joined; every other value is treated as having left.
        if (membership == 1) {
            if (m_subscriptions.addListenerBusMember(group, member)) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Member[%s] joined group[%s] [CMirelApiListenerInstance::onGroupMembership]",
                              Text(member), Text(group));
            }
            return;
        }
        bool groupNowEmpty = false;
        int32_t SID = -1;
        // False means there is nothing to report for this member, and groupNowEmpty and SID are
        // not used. With members A and B in a group, A's leaving is only traced, while B's leaves
        // the group empty and goes on to the callback with the group's SID.
        if (!m_subscriptions.onBusLeave(group, member, &groupNowEmpty, &SID)) {
            return;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Member[%s] left group[%s] [CMirelApiListenerInstance::onGroupMembership]",
                      Text(member), Text(group));
        if (!groupNowEmpty) {
            return;
        }
        const int conn = m_busConnID.load();
        const int tag = m_busTag.load();
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "calling [onUnsubscribeRequest] conn[%d] SID[%d] tag[%d]", conn, SID, tag);
        // The bus group is not left here. The application is expected to answer with the same SID,
        // and busUnsubscribeResponse then finds the group by it, leaves the group and forgets the
        // subscription.
        Deliver("CMirelApiListenerInstance::onGroupMembership",
                [&] { m_eventManager->onUnsubscribeRequest(conn, SID, tag); });
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_Q", "conn[%d] SID[%d] tag[%d]", conn, SID,
                      tag);
    });
}

// ---------------------------------------------------------------- subscriptions

int CMirelApiListenerInstance::busSubscribeResponse(int SID, int reply) {
    // A refusal only forgets the SID, and the clients are sent nothing. The group counts as new
    // again, so the next request for it gets a fresh SID and reaches the application.
    if (reply != MIRELAPI_OK) {
        m_subscriptions.destroyListenerBusSubscription(SID);
        return 1;
    }
    std::string group;
    if (!m_subscriptions.getListenerBusSubscriptionGroup(SID, &group)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Failed to get group of subscription[%d] in subscription manager "
                      "[CMirelApiListenerInstance::subscribeResponse]",
                      SID);
        return 0;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "SID[%d] Joining with group[%s] [CMirelApiListenerInstance::subscribeResponse]", SID,
                  MirelApiTraceSafe(group).c_str());
    int joined = 0;
    {
        // The shared lock keeps the sender alive during the call, because stopBus needs the
        // exclusive one to take it away. Several threads may send at once. After a stop the
        // pointer is null, which counts as a failed join. All sends below follow this pattern.
        std::shared_lock<std::shared_mutex> guard(m_senderLock);
        joined = m_sender != nullptr ? m_sender->joinGroup(group.c_str()) : 0;
    }
    if (joined != 1) {
        // Forgotten, so that the next activation reaches the application again.
        m_subscriptions.destroyListenerBusSubscription(SID);
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SID[%d] Failed to join group[%s] [CMirelApiListenerInstance::subscribeResponse]", SID,
                      MirelApiTraceSafe(group).c_str());
        return 0;
    }
    return 1;
}

int CMirelApiListenerInstance::busUnsubscribeResponse(int SID) {
    std::string group;
    if (!m_subscriptions.getListenerBusSubscriptionGroup(SID, &group)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Failed to get group of subscription[%d] in subscription manager "
                      "[CMirelApiListenerInstance::unsubscribeResponse]",
                      SID);
        return 0;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "SID[%d] Leaving group[%s] [CMirelApiListenerInstance::unsubscribeResponse]", SID,
                  MirelApiTraceSafe(group).c_str());
    {
        // The lock is held only for the bus call and is released before the subscription is
        // destroyed.
        std::shared_lock<std::shared_mutex> guard(m_senderLock);
        if (m_sender != nullptr) {
            m_sender->leaveGroup(group.c_str());
        }
    }
    // The subscription is forgotten whether or not the sender could leave the group, so a later
    // request for the same group starts afresh.
    m_subscriptions.destroyListenerBusSubscription(SID);
    return 1;
}

// ---------------------------------------------------------------- data

bool CMirelApiListenerInstance::buildBusFrame(int code, const MirelApiBusMessage& message,
                                              const FrameCopy& copy) {
    // All sending threads build their frames in the one m_busMessage, so building and copying
    // share this lock. The copy callback must take the bytes before it returns, as the next build
    // overwrites them. Callers send their own copy after the lock is released, so a slow send does
    // not hold up other builds.
    Kordo::CMutexGuard guard(m_instanceMutex);
    // When the message cannot be built, copy is not called; callers may rely on their buffers
    // being untouched after a false.
    if (!BuildBusMessage(m_busMessage, code, message)) {
        return false;
    }
    copy(m_busMessage.getMessage(), m_busMessage.getLength());
    return true;
}

// The common first half of busNotifyData and busEnvelopeData: finds the group of the SID, builds
// the notify frame and gives it to copy. The group name is returned too, because the caller needs
// it for the send.
bool CMirelApiListenerInstance::groupFrame(const char* operation, const char* txCategory, int SID,
                                           int sequence, const char* className, int dataType,
                                           const void* data, int size, std::string* group,
                                           const FrameCopy& copy) {
    if (!m_subscriptions.getListenerBusSubscriptionGroup(SID, group)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Failed to get group of subscription[%d] in subscription manager "
                      "[CMirelApiListenerInstance::%s]",
                      SID, operation);
        return false;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, txCategory, "SID[%d] group[%s] class[%s] bytes[%d]", SID,
                  MirelApiTraceSafe(*group).c_str(), MirelApiTraceSafe(className).c_str(), size);
    MirelApiBusMessage message;
    message.cls = Text(className);
    message.dataType = dataType;
    message.sequenceNumber = sequence;
    // The application's data is only pointed to here. That is enough, as the frame is built from
    // it and copied before this method returns.
    message.data = static_cast<const char*>(data);
    message.bytes = size;
    return buildBusFrame(MIRELAPI_BUS_NOTIFY_DATA, message, copy);
}

// Publishes one notification at once, while busEnvelopeData leaves it with the sender to go out
// later. The result is 1 only when the sender took the frame; an unknown SID, a frame that cannot
// be built and a stopped bus all give 0.
int CMirelApiListenerInstance::busNotifyData(int SID, int sequence, const char* className, int dataType,
                                             const void* data, int size) {
    std::string group;
    std::string frame;
    if (!groupFrame("notifyData", "MIRELAPI_TX_BUS_NOTIFY_DATA", SID, sequence, className, dataType, data,
                    size, &group, [&](const char* bytes, int32_t length) {
                        // Takes a copy of its own, so that publishing needs only m_senderLock and
                        // not the instance mutex as well.
                        frame.assign(bytes, static_cast<size_t>(length));
                    })) {
        return 0;
    }
    int published = 0;
    {
        std::shared_lock<std::shared_mutex> guard(m_senderLock);
        published = m_sender != nullptr
                        ? m_sender->publishOnGroup(group.c_str(), MIRELAPI_BUS_NOTIFY_DATA, frame.data(),
                                                   static_cast<unsigned>(frame.size()))
                        : 0;
    }
    if (published != 1) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, "MIRELAPI_TX_BUS_NOTIFY_DATA",
            "Failed to publish on group[%s]. SID[%d] bytes[%zu] [CMirelApiListenerInstance::notifyData]",
            MirelApiTraceSafe(group).c_str(), SID, frame.size());
        return 0;
    }
    return 1;
}

// Returns null when the list is empty, which happens while all buffers are in use by other
// threads; the caller then uses the heap instead of waiting. The buffer given back last is taken
// first.
std::unique_ptr<char[]> CMirelApiListenerInstance::takeEnvelopeBuffer() {
    std::lock_guard<std::mutex> guard(m_buffersLock);
    if (m_envelopeBuffers.empty()) {
        return nullptr;
    }
    std::unique_ptr<char[]> buffer = std::move(m_envelopeBuffers.back());
    m_envelopeBuffers.pop_back();
    return buffer;
}

// Puts a buffer back for the next call. The caller must have finished with it, since another
// thread may take it as soon as the lock is released.
void CMirelApiListenerInstance::giveEnvelopeBuffer(std::unique_ptr<char[]> buffer) {
    std::lock_guard<std::mutex> guard(m_buffersLock);
    m_envelopeBuffers.push_back(std::move(buffer));
}

// Leaves one notification with the sender, to go out with busSendEnvelopedData. The frame comes
// from groupFrame as in busNotifyData, so a receiver gets the same message type either way. How
// many bytes were enveloped is returned through envelopedBytes.
int CMirelApiListenerInstance::busEnvelopeData(int conn, int SID, int sequence, const char* className,
                                               int dataType, const void* data, int size,
                                               int* envelopedBytes) {
    std::string group;
    // Short messages go through a kept buffer; longer ones, or all of them
    // when the list is empty, through the heap.
    std::unique_ptr<char[]> kept;
    std::string heap;
    const char* frame = nullptr;
    int32_t length = 0;
    const bool built = groupFrame(
        "envelopeBusData", "MIRELAPI_TX_BUS_ENVELOPE_DATA", SID, sequence, className, dataType, data, size,
        &group, [&](const char* bytes, int32_t n) {
            length = n;
            // The size is tested first, so a long frame does not take a buffer it cannot use. A
            // frame of exactly kEnvelopeBufferBytes already goes to the heap; one byte less fits a
            // kept buffer.
            if (static_cast<size_t>(n) < kEnvelopeBufferBytes && (kept = takeEnvelopeBuffer()) != nullptr) {
                std::memcpy(kept.get(), bytes, static_cast<size_t>(n));
                // The pointer stays valid after the callback, because both possible owners, kept
                // and heap, are declared outside it.
                frame = kept.get();
            } else {
                heap.assign(bytes, static_cast<size_t>(n));
                frame = heap.data();
            }
        });
    // Nothing has to be given back here: a buffer is taken only inside the callback, which does
    // not run when the build fails. The caller's envelopedBytes is left unchanged.
    if (!built) {
        return 0;
    }
    int enveloped = 0;
    int accepted = 0;
    {
        std::shared_lock<std::shared_mutex> guard(m_senderLock);
        accepted = m_sender != nullptr
                       ? m_sender->envelopGroupData(group.c_str(), MIRELAPI_BUS_NOTIFY_DATA, frame,
                                                    static_cast<unsigned>(length), &enveloped)
                       : 0;
    }
    // Given back whether or not the sender accepted the data; otherwise each refusal would shorten
    // the list by one and push later messages to the heap.
    if (kept != nullptr) {
        giveEnvelopeBuffer(std::move(kept));
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENVELOPE_BUS_DATA_A",
                  "listener[%lld] conn[%d] SID[%d] SN[%d] class[%s] bytes[%d] envelopedBytes[%d] "
                  "[CMirelApiListenerInstance::envelopeBusData]",
                  traceId(), conn, SID, sequence, MirelApiTraceSafe(className).c_str(), size, enveloped);
    // Written on refusal too, with whatever the sender reported, or 0 when there was no sender. A
    // caller that does not need the figure may pass null.
    if (envelopedBytes != nullptr) {
        *envelopedBytes = enveloped;
    }
    if (accepted != 1) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_ENVELOPE_BUS_DATA_A",
                      "Failed to envelope data on group[%s]. SID[%d] bytes[%d] "
                      "[CMirelApiListenerInstance::envelopeBusData]",
                      MirelApiTraceSafe(group).c_str(), SID, length);
        return 0;
    }
    return 1;
}

// Sends what earlier busEnvelopeData calls left with the sender. It takes no SID, since each
// message was given its group when it was enveloped. Having nothing to send is reported as a
// failure, like a refusal or a stopped bus.
int CMirelApiListenerInstance::busSendEnvelopedData() {
    int sent = 0;
    {
        std::shared_lock<std::shared_mutex> guard(m_senderLock);
        sent = m_sender != nullptr ? m_sender->sendEnvelopedData() : 0;
    }
    if (sent != 1) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SEND_ENVELOPED_DATA_A",
                      "Failed to send the enveloped data (none, or refused) "
                      "[CMirelApiListenerInstance::sendEnvelopedBusData]");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- inquiries

int CMirelApiListenerInstance::busAnswer(const BusAnswer& answer, int ID, bool ends,
                                         MirelApiBusMessage& message) {
    // Every answer to an inquiry goes through here: the local ID is turned back into the
    // requester's name and number, the frame is built, the inquiry is closed if this is its last
    // answer, and the frame is sent to that one requester. The message comes filled in except for
    // its id.
    std::string requester;
    int32_t requesterID = 0;
    // Fails for an ID that was never given out or whose last answer has already gone, so an
    // inquiry cannot be answered again after its end.
    if (!m_subscriptions.getListenerBusInquiryData(answer.snapshot, ID, &requester, &requesterID)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Failed to get privateName of inquiry[%d] in subscription manager "
                      "[CMirelApiListenerInstance::%s]",
                      ID, answer.operation);
        return 0;
    }
    message.id = requesterID;
    std::string frame;
    if (!buildBusFrame(answer.code, message, [&](const char* bytes, int32_t length) {
            frame.assign(bytes, static_cast<size_t>(length));
        })) {
        // The inquiry is still open at this point, so the application can answer the same ID again
        // with other data.
        return 0;
    }
    // Closed before the send, so the inquiry no longer counts against the requester's cap when the
    // last answer arrives there, and a new request made at once finds its place free. It also
    // means that a last answer whose send fails cannot be repeated. The name and number needed
    // below are already copied.
    if (ends) {
        m_subscriptions.destroyListenerBusInquiry(ID);
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, answer.txCategory,
                  "privateName[%s] ID[%d] requesterID[%d] bytes[%zu]", MirelApiTraceSafe(requester).c_str(),
                  ID, requesterID, frame.size());
    int sent = 0;
    {
        std::shared_lock<std::shared_mutex> guard(m_senderLock);
        sent = m_sender != nullptr
                   ? m_sender->sendPrivateDataToReceiver(requester.c_str(), answer.code, frame.data(),
                                                         static_cast<int>(frame.size()))
                   : 0;
    }
    if (sent != 1) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, answer.txCategory,
                      "Failed to send private data to receiver[%s]. ID[%d] [CMirelApiListenerInstance::%s]",
                      MirelApiTraceSafe(requester).c_str(), ID, answer.operation);
        return 0;
    }
    return 1;
}

namespace {

// An inquiry answered with this chain has had its last answer.
bool EndsChain(int chain) {
    // Any other chain value says that more is to come. The inquiry then stays open and keeps
    // counting against its requester's cap, so an application has to finish each chain with one of
    // these three.
    return chain == MIRELAPI_CHAIN_BROKEN || chain == MIRELAPI_CHAIN_NO_DATA || chain == MIRELAPI_CHAIN_END;
}

// Fills in the fields the answers have in common, with null texts made empty. The id is set by
// busAnswer; the chain and the sequence number are set by those callers that use them. The data is
// not copied, so it must stay valid until the frame has been built.
MirelApiBusMessage AnswerMessage(int reply, int replyCode, const char* marketReplyCode, const char* spec,
                                 const char* className, int dataType, const void* data, int size) {
    MirelApiBusMessage message;
    message.reply = reply;
    message.replyCode = replyCode;
    message.marketReplyCode = Text(marketReplyCode);
    message.spec = Text(spec);
    message.cls = Text(className);
    message.dataType = dataType;
    message.data = static_cast<const char*>(data);
    message.bytes = size;
    return message;
}

}  // namespace

bool CMirelApiListenerInstance::validData(const char* category, const char* operation, const void* data,
                                          int size) {
    // Null data is fine with size 0, as an answer may carry none. Null with size 5 is refused, and
    // so is any negative size, whatever the pointer. Callers run this check before the data gets
    // near a frame.
    if (size >= 0 && (size == 0 || data != nullptr)) {
        return true;
    }
    refuse(MIRELAPI_TRACE_ERROR, category, operation, "Specification[Invalid argument]");
    return false;
}

int CMirelApiListenerInstance::busInquireResponse(int ID, int reply, int dataType, const void* data, int size,
                                                  int replyCode, const char* marketReplyCode,
                                                  const char* spec) {
    static const BusAnswer kAnswer{"inquireResponse", "MIRELAPI_TX_BUS_INQUIRE_RESPONSE",
                                   MIRELAPI_BUS_INQUIRE_RESP, false};
    if (!validData("MIRELAPI_INQUIRE_RESP_A", kAnswer.operation, data, size)) {
        return 0;
    }
    MirelApiBusMessage message =
        AnswerMessage(reply, replyCode, marketReplyCode, spec, nullptr, dataType, data, size);
    // A refusal is the whole answer and closes the inquiry. With MIRELAPI_OK it stays open, and
    // the data follows under the same ID through busInquireData.
    return busAnswer(kAnswer, ID, reply != MIRELAPI_OK, message);
}

bool CMirelApiListenerInstance::busInquireData(int ID, const char* className, int dataType, const void* data,
                                               int size, int chain) {
    static const BusAnswer kAnswer{"inquireData", "MIRELAPI_TX_BUS_INQUIRE_DATA", MIRELAPI_BUS_INQUIRE_DATA,
                                   false};
    if (!validData("MIRELAPI_INQUIRE_DATA_A", kAnswer.operation, data, size)) {
        return false;
    }
    // A data message carries no verdict of its own, so the reply fields are 0 and empty; the reply
    // was given before by busInquireResponse.
    MirelApiBusMessage message = AnswerMessage(0, 0, nullptr, nullptr, className, dataType, data, size);
    message.chain = chain;
    // Three parts make three calls with the same ID: the first two with a chain that does not end,
    // the third with MIRELAPI_CHAIN_END, which closes the inquiry. With no data to send, one call
    // with MIRELAPI_CHAIN_NO_DATA does the same.
    return busAnswer(kAnswer, ID, EndsChain(chain), message) == 1;
}

// ---------------------------------------------------------------- bus-only operations

int CMirelApiListenerInstance::notifyBusData(int conn, int SID, int sequence, const char* className,
                                             int dataType, const void* data, int size) {
    // The two names serve the traces: kOperation names the method and kAnswer the category of the
    // outcome. The question, with all its arguments, is traced first, so a refused call shows up
    // in the log as well.
    static const char* const kOperation = "notifyData";
    static const char* const kAnswer = "MIRELAPI_NOTIFY_BUS_DATA_A";
    return MirelApiGuarded("CMirelApiListenerInstance::notifyBusData", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_NOTIFY_BUS_DATA_Q",
                      "listener[%lld] conn[%d] SID[%d] sequence[%d] class[%s] dataType[%d] size[%d] "
                      "[CMirelApiListenerInstance::notifyData]",
                      traceId(), conn, SID, sequence, MirelApiTraceSafe(className).c_str(), dataType, size);
        // A listener that is not on the bus, or is being stopped, is turned away here before its
        // arguments are looked at.
        if (!m_onBus.load()) {
            return busOnly(kAnswer, kOperation, true);
        }
        // The order matters: the arguments are checked first, and busNotifyData is not called when
        // they are refused. conn plays no part in finding the receivers, as the SID alone leads to
        // the group.
        if (!validData(kAnswer, kOperation, data, size) ||
            busNotifyData(SID, sequence, className, dataType, data, size) != 1) {
            return 0;
        }
        return succeeded(kAnswer, kOperation, conn);
    });
}

int CMirelApiListenerInstance::inquireResponseEx(int conn, int ID, int reply, const char* classDataName,
                                                 int dataType, int sequence, const void* data, int size,
                                                 int replyCode, const char* marketReplyCode,
                                                 const char* spec) {
    static const BusAnswer kBus{"inquireResponseEx", "MIRELAPI_TX_BUS_INQUIRE_EX_RESP",
                                MIRELAPI_BUS_INQUIRE_EX_RESP, true};
    static const char* const kAnswer = "MIRELAPI_INQUIRE_EX_RESP_A";
    return MirelApiGuarded("CMirelApiListenerInstance::inquireResponseEx", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_EX_RESP_Q",
                      "listener[%lld] conn[%d] ID[%d] reply[%d] class[%s] dataType[%d] sequence[%d] size[%d] "
                      "replyCode[%d] [CMirelApiListenerInstance::inquireResponseEx]",
                      traceId(), conn, ID, reply, MirelApiTraceSafe(classDataName).c_str(), dataType,
                      sequence, size, replyCode);
        // Snapshot inquiries are created only from bus requests, so outside bus mode there is no
        // inquiry that this ID could belong to.
        if (!m_onBus.load()) {
            return busOnly(kAnswer, kBus.operation, true);
        }
        if (!validData(kAnswer, kBus.operation, data, size)) {
            return 0;
        }
        MirelApiBusMessage message =
            AnswerMessage(reply, replyCode, marketReplyCode, spec, classDataName, dataType, data, size);
        // Set here because AnswerMessage does not take a sequence number.
        message.sequenceNumber = sequence;
        // The one answer of its inquiry.
        return busAnswer(kBus, ID, true, message) == 1 ? succeeded(kAnswer, kBus.operation, conn) : 0;
    });
}

int CMirelApiListenerInstance::inquireResponseEnh(int conn, int ID, int reply, const char* classDataName,
                                                  int dataType, int sequence, const void* data, int size,
                                                  int replyCode, const char* marketReplyCode,
                                                  const char* spec, int chain) {
    static const BusAnswer kBus{"inquireResponseEnh", "MIRELAPI_TX_BUS_INQUIRE_ENH_RESP",
                                MIRELAPI_BUS_INQUIRE_ENH_RESP, true};
    static const char* const kAnswer = "MIRELAPI_INQUIRE_ENH_RESP_A";
    return MirelApiGuarded("CMirelApiListenerInstance::inquireResponseEnh", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_ENH_RESP_Q",
                      "listener[%lld] conn[%d] ID[%d] reply[%d] class[%s] dataType[%d] sequence[%d] size[%d] "
                      "replyCode[%d] chain[%d] [CMirelApiListenerInstance::inquireResponseEnh]",
                      traceId(), conn, ID, reply, MirelApiTraceSafe(classDataName).c_str(), dataType,
                      sequence, size, replyCode, chain);
        if (!m_onBus.load()) {
            return busOnly(kAnswer, kBus.operation, false);
        }
        if (!validData(kAnswer, kBus.operation, data, size)) {
            return 0;
        }
        MirelApiBusMessage message =
            AnswerMessage(reply, replyCode, marketReplyCode, spec, classDataName, dataType, data, size);
        message.sequenceNumber = sequence;
        message.chain = chain;
        // Unlike inquireResponseEx, this may be the first of several messages: the chain decides
        // whether the inquiry closes, and inquireDataEnh sends the rest under the same ID. The
        // reply has no influence, so a refusal needs an ending chain as well, or the inquiry stays
        // open.
        return busAnswer(kBus, ID, EndsChain(chain), message) == 1 ? succeeded(kAnswer, kBus.operation, conn)
                                                                   : 0;
    });
}

// Sends a further part of an answer begun with inquireResponseEnh. It differs from busInquireData
// in the frame's code and in looking the ID up as a snapshot inquiry.
int CMirelApiListenerInstance::inquireDataEnh(int conn, int ID, const char* className, int dataType,
                                              const void* data, int size, int chain) {
    static const BusAnswer kBus{"inquireDataEnh", "MIRELAPI_TX_BUS_INQUIRE_DATA_ENH",
                                MIRELAPI_BUS_INQUIRE_ENH_DATA, true};
    static const char* const kAnswer = "MIRELAPI_INQUIRE_DATA_ENH_A";
    return MirelApiGuarded("CMirelApiListenerInstance::inquireDataEnh", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_DATA_ENH_Q",
                      "listener[%lld] conn[%d] ID[%d] class[%s] dataType[%d] size[%d] chain[%d] "
                      "[CMirelApiListenerInstance::inquireDataEnh]",
                      traceId(), conn, ID, MirelApiTraceSafe(className).c_str(), dataType, size, chain);
        if (!m_onBus.load()) {
            return busOnly(kAnswer, kBus.operation, false);
        }
        if (!validData(kAnswer, kBus.operation, data, size)) {
            return 0;
        }
        MirelApiBusMessage message = AnswerMessage(0, 0, nullptr, nullptr, className, dataType, data, size);
        message.chain = chain;
        // The part with an ending chain closes the inquiry, and a further call with this ID then
        // returns 0.
        return busAnswer(kBus, ID, EndsChain(chain), message) == 1 ? succeeded(kAnswer, kBus.operation, conn)
                                                                   : 0;
    });
}

int CMirelApiListenerInstance::envelopeBusData(int conn, int SID, int sequence, const char* className,
                                               int dataType, const void* data, int size,
                                               int* envelopedBytes) {
    static const char* const kOperation = "envelopeBusData";
    static const char* const kAnswer = "MIRELAPI_ENVELOPE_BUS_DATA_A";
    return MirelApiGuarded("CMirelApiListenerInstance::envelopeBusData", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENVELOPE_BUS_DATA_Q",
                      "listener[%lld] conn[%d] SID[%d] sequence[%d] class[%s] dataType[%d] size[%d] "
                      "[CMirelApiListenerInstance::envelopeBusData]",
                      traceId(), conn, SID, sequence, MirelApiTraceSafe(className).c_str(), dataType, size);
        if (!m_onBus.load()) {
            return busOnly(kAnswer, kOperation, true);
        }
        if (!validData(kAnswer, kOperation, data, size)) {
            return 0;
        }
        // The result is returned without calling succeeded, because busEnvelopeData writes the
        // outcome itself, in the same category and with the number of bytes enveloped.
        return busEnvelopeData(conn, SID, sequence, className, dataType, data, size, envelopedBytes);
    });
}

// Ends a series of envelopeBusData calls by sending what they gathered. conn is used only for the
// traces and the report of success; it does not limit what is sent to one connection.
int CMirelApiListenerInstance::sendEnvelopedBusData(int conn) {
    static const char* const kOperation = "sendEnvelopedBusData";
    static const char* const kAnswer = "MIRELAPI_SEND_ENVELOPED_DATA_A";
    return MirelApiGuarded("CMirelApiListenerInstance::sendEnvelopedBusData", [&]() -> int {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SEND_ENVELOPED_DATA_Q",
                      "listener[%lld] conn[%d] [CMirelApiListenerInstance::sendEnvelopedBusData]", traceId(),
                      conn);
        if (!m_onBus.load()) {
            return busOnly(kAnswer, kOperation, true);
        }
        return busSendEnvelopedData() == 1 ? succeeded(kAnswer, kOperation, conn) : 0;
    });
}
