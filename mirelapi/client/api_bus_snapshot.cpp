// The request-and-answer traffic of the client API object on the bus: the
// snapshot a subscription made with subscribeBusEx asks of its group's
// publisher (1024, answered by 1025 or by 1035 and 1036), and inquireBus
// (1032, answered by 1033 and 1034). Answers are taken only from the
// publisher the request went to, recorded before it is sent; anything else
// is traced and dropped.
#include <cstring>
#include <string>

#include "api_instance.h"
#include "bus_messages.h"
#include "callbacks.h"
#include "halvexapi/halvexapi.h"
#include "kordo/platform.h"
#include "message.h"
#include "trace.h"

namespace {

// Gives the instance as a long long because the traces print it with %lld, so the argument has to
// have exactly that type.
long long Id(const CMirelApiInstance* api) {
    return Kordo::PtrToTraceId(api);
}

// The decoders' trace texts, by code and fault, as the handlers name them.
struct DecodeTexts {
    int code;
    const char* message;
    const char* handler;       // for a missing string, delimiter or long
    const char* rangeHandler;  // for a reply, data type or chain out of range
};

// One row for each code that DecodeAnswer is called with here. A code without a row is still
// refused, but no text is traced for it, so a new answer code needs its row too. The two handler
// columns differ only for MIRELAPI_BUS_INQUIRE_DATA.
constexpr DecodeTexts kDecodeTexts[] = {
    {MIRELAPI_BUS_INQUIRE_EX_RESP, "Invalid message", "CMirelApiInstance::OnBusInquireResponse",
     "CMirelApiInstance::OnBusInquireResponse"},
    {MIRELAPI_BUS_INQUIRE_RESP, "Invalid message", "CMirelApiInstance::OnBusInquireResponse",
     "CMirelApiInstance::OnBusInquireResponse"},
    {MIRELAPI_BUS_INQUIRE_DATA, "Invalid message", "CMirelApiInstance::onBusInquireData",
     "CMirelApiClientThreadTCP::onInquireData"},
    {MIRELAPI_BUS_INQUIRE_ENH_RESP, "Invalid message", "CMirelApiInstance::onBusInquireEnSnapshotResponse",
     "CMirelApiInstance::onBusInquireEnSnapshotResponse"},
    {MIRELAPI_BUS_INQUIRE_ENH_DATA, "Invalid message", "CMirelApiInstance::onBusInquireEnSnapshotData",
     "CMirelApiInstance::onBusInquireEnSnapshotData"},
};

// Decodes a private answer; false, with the fault traced, when it is refused.
bool DecodeAnswer(int code, const char* frame, int length, MirelApiBusMessage* message) {
    // A zero or negative length is passed on as 0. Casting a negative int straight to size_t would
    // turn -1 into the largest possible size, and the decoder would be told of a huge frame.
    const MirelApiFrameFault fault =
        DecodeBusMessage(code, frame, length > 0 ? static_cast<size_t>(length) : 0, message);
    if (fault == MIRELAPI_FRAME_OK) {
        return true;
    }
    // Looks for the row of this code and lets the fault choose the text: reply, data type and
    // chain faults name rangeHandler, while any other fault uses the row's message and handler.
    // The breaks leave only the switch, so the loop runs on, which is harmless because each code
    // has a single row.
    for (const DecodeTexts& texts : kDecodeTexts) {
        if (texts.code != code) {
            continue;
        }
        switch (fault) {
            case MIRELAPI_FRAME_INVALID_REPLY:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Invalid reply! [%s]",
                              texts.rangeHandler);
                break;
            case MIRELAPI_FRAME_INVALID_DATATYPE:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Invalid dataType! [%s]",
                              texts.rangeHandler);
                break;
            case MIRELAPI_FRAME_INVALID_CHAIN:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Invalid chain! [%s]",
                              texts.rangeHandler);
                break;
            default:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [%s]", texts.message,
                              texts.handler);
                break;
        }
    }
    return false;
}

}  // namespace

// ---- snapshots ----

bool CMirelApiInstance::inquireForSnapshotData(int32_t SID) {
    MirelApiBusActivation request;
    if (!m_subscriptions.getBusActivationData(SID, &request)) {
        return false;
    }
    // Points into request.group, so request must stay alive and its group unchanged for as long as
    // this pointer is used, down to the last trace.
    const char* group = request.group.c_str();
    std::string publisher;
    {
        // Covers both the choice of publisher and the recording of it, since m_groupPublishers and
        // m_snapshotAskedOf are used under this mutex. The scope ends before the frame is built
        // and sent, so the mutex is not held during the send.
        std::lock_guard<std::mutex> guard(m_busMutex);
        if (!m_subscriptions.getBusPublisherPrivateName(group, &publisher)) {
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "SID[%d] There is no publisher in the activation map; probably the publisher has been "
                "activated by another client. I'll get a publisher if available",
                SID);
            auto found = m_groupPublishers.find(request.group);
            if (found == m_groupPublishers.end()) {
                MirelApiTrace(
                    MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                    "There is no publisher for group[%s]! [CMirelApiInstance::inquireForSnapshotData]",
                    group);
                return false;
            }
            // A group whose set of publishers has become empty is dropped from the map here, so
            // the next request for it ends at the lookup above instead.
            if (found->second.empty()) {
                m_groupPublishers.erase(found);
                MirelApiTrace(
                    MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                    "There is no publisher for group[%s] (1)! [CMirelApiInstance::inquireForSnapshotData]",
                    group);
                return false;
            }
            // Several publishers are traced as an error but do not stop the request: the first in
            // the container's order is asked. Only that one is recorded, so an answer from one of
            // the others will be dropped by answeredBy.
            if (found->second.size() > 1) {
                MirelApiTrace(
                    MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                    "There are more than 1 publisher for group[%s]! The snapshot request could be sent "
                    "to the wrong publisher [CMirelApiInstance::inquireForSnapshotData]",
                    group);
            }
            publisher = *found->second.begin();
        }
        // Checked after both ways of finding a name and before anything is recorded, so a refusal
        // here leaves no entry in m_snapshotAskedOf to undo.
        if (publisher.empty()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "(pcPrivateName == NULL). Bug fixing is required! "
                          "[CMirelApiInstance::inquireForSnapshotData]");
            return false;
        }
        // Recorded before the request leaves: the answer may come at once.
        m_snapshotAskedOf[SID] = publisher;
    }
    MirelApiBusMessage message;
    message.group = request.group;
    message.cls = request.cls;
    message.dataType = request.dataType;
    // The subscription's SID travels as the message id, and the answer handlers read it back from
    // message.id to find the subscription.
    message.id = SID;
    message.data = request.data.data();
    message.bytes = static_cast<int32_t>(request.data.size());
    CMirelApiMessage frame;
    // Stays 0 when the frame cannot be built, so a failed build and a failed send both reach the
    // cleanup below. Only a result of 1 from sendToPublisher counts as sent.
    int sent = 0;
    if (BuildBusMessage(frame, MIRELAPI_BUS_INQUIRE_EX_REQ, message)) {
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_BUS_INQUIRE_EX_REQ",
            "Sending inquire snapshot message: ID[%d] privateName[%s] groupToActivate[%s] class[%s] "
            "bytes[%d]",
            SID, publisher.c_str(), group, MirelApiTraceSafe(request.cls).c_str(), message.bytes);
        sent = sendToPublisher(publisher.c_str(), MIRELAPI_BUS_INQUIRE_EX_REQ, frame);
    }
    if (sent != 1) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, "",
            "Failed to send inquire snapshot request. privateName[%s] groupToActivate[%s] class[%s] "
            "bytes[%d]",
            publisher.c_str(), group, MirelApiTraceSafe(request.cls).c_str(), message.bytes);
        // The mutex was released before the send and has to be taken again. Removing the entry
        // means that no publisher is expected to answer for a request that did not go out.
        std::lock_guard<std::mutex> guard(m_busMutex);
        m_snapshotAskedOf.erase(SID);
        return false;
    }
    return true;
}

// True only if ID is recorded in askedOf and the recorded name equals peer exactly. If SID 7 was
// asked of "pubA", an answer for 7 from "pubB" fails on the name, and one for 8 fails on the
// lookup. The map must be one guarded by m_busMutex, and the caller must not hold that mutex,
// since std::mutex cannot be locked twice by one thread. peer must not be null.
bool CMirelApiInstance::answeredBy(const char* peer, const std::map<int32_t, std::string>& askedOf,
                                   int32_t ID, const char* operation) {
    {
        std::lock_guard<std::mutex> guard(m_busMutex);
        auto found = askedOf.find(ID);
        if (found != askedOf.end() && found->second == peer) {
            return true;
        }
    }
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "Answer for ID[%d] from [%s], which was not asked; dropped [CMirelApiInstance::%s]", ID,
                  MirelApiTraceSafe(peer).c_str(), operation);
    return false;
}

// Handles both forms of first answer. The plain one carries no chain and is taken as the whole
// snapshot; the chained one may be followed by frames for onSnapshotData. Nothing about the
// subscription is changed until the frame has decoded, the subscription is found waiting and the
// sender is the publisher that was asked.
void CMirelApiInstance::onSnapshotResponse(const char* peer, int code, const char* frame, int length) {
    const bool chained = code == MIRELAPI_BUS_INQUIRE_ENH_RESP;
    const char* handler = chained ? "onBusInquireEnSnapshotResponse" : "OnBusInquireResponse";
    MirelApiBusMessage message;
    if (!DecodeAnswer(code, frame, length, &message)) {
        return;
    }
    const std::string mkt = MirelApiTraceSafe(message.marketReplyCode);
    const std::string spec = MirelApiTraceSafe(message.spec);
    if (chained) {
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_INQUIRE_ENH_RESP",
            "AppID[%d] ID[%d] reply[%d] replyCode[%d] mkReplyCode[%s] spec[%s] dataType[%d] bytes[%d] "
            "SN[%d] chain[%d]",
            m_myApplication.load(), message.id, message.reply, message.replyCode, mkt.c_str(), spec.c_str(),
            message.dataType, message.bytes, message.sequenceNumber, message.chain);
    } else {
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_INQUIRE_EX_RESP",
            "AppID[%d] ID[%d] reply[%d] replyCode[%d] mkReplyCode[%s] spec[%s] dataType[%d] bytes[%d] "
            "SN[%d]",
            m_myApplication.load(), message.id, message.reply, message.replyCode, mkt.c_str(), spec.c_str(),
            message.dataType, message.bytes, message.sequenceNumber);
    }
    const int32_t SID = message.id;
    if (!m_subscriptions.isWaitingForInquiryResponse(SID)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Subscription isn't waiting for Inquiry [CMirelApiInstance::%s]", handler);
        return;
    }
    if (!answeredBy(peer, m_snapshotAskedOf, SID, handler)) {
        return;
    }
    // Remains 0 if the lookup finds nothing. completeSnapshot looks the SID up again before it
    // calls the application.
    int32_t tag = 0;
    m_subscriptions.getBusSubscribeTag(SID, &tag);
    // A refusal has two outcomes. If checkForBusResponse returns true, the application gets a
    // failed subscribe response with the publisher's spec and the subscription is ended. Otherwise
    // the subscription is kept, its status is set to down, and no callback is made from here.
    if (message.reply == MIRELAPI_FAILED) {
        if (m_subscriptions.checkForBusResponse(SID)) {
            callBackSubscribeResponse(m_eventManager, SID, MIRELAPI_FAILED, 0, "", 0, 1, "",
                                      message.spec.c_str(), tag);
            unsubscribeFromBus(SID, false);
        } else {
            m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_DOWN);
        }
        return;
    }
    // A plain answer has no further frames, so it is given the end of a chain and completeSnapshot
    // finishes at once. With the chained form, the publisher's own chain value decides.
    int chain = chained ? message.chain : MIRELAPI_CHAIN_END;
    // Snapshot data past its budget counts as a broken chain.
    if (message.bytes > 0 &&
        !m_subscriptions.storeInquireExData(SID, message.sequenceNumber, message.data, message.bytes)) {
        chain = MIRELAPI_CHAIN_BROKEN;
    }
    completeSnapshot(SID, message.cls.c_str(), tag, message.dataType, message.data, message.bytes, chain);
}

// Takes the frames that follow a chained first answer, with the same checks in the same order.
// Each piece is added to the stored snapshot, and the chain value then tells completeSnapshot
// whether to wait, fail or deliver.
void CMirelApiInstance::onSnapshotData(const char* peer, const char* frame, int length) {
    MirelApiBusMessage message;
    if (!DecodeAnswer(MIRELAPI_BUS_INQUIRE_ENH_DATA, frame, length, &message)) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_INQUIRE_ENH_DATA",
                  "AppID[%d] ID[%d] dataType[%d] bytes[%d] chain[%d]", m_myApplication.load(), message.id,
                  message.dataType, message.bytes, message.chain);
    const int32_t SID = message.id;
    if (!m_subscriptions.isWaitingForInquiryResponse(SID)) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "Subscription isn't waiting for Inquiry [CMirelApiInstance::onBusInquireEnSnapshotData]");
        return;
    }
    if (!answeredBy(peer, m_snapshotAskedOf, SID, "onBusInquireEnSnapshotData")) {
        return;
    }
    int32_t tag = 0;
    m_subscriptions.getBusSubscribeTag(SID, &tag);
    int chain = message.chain;
    // Uses the overload without a sequence number: these frames pass none, unlike the first
    // answer, which hands its number over along with its data. An empty frame stores nothing but
    // can still end the chain.
    if (message.bytes > 0 && !m_subscriptions.storeInquireExData(SID, message.data, message.bytes)) {
        chain = MIRELAPI_CHAIN_BROKEN;
    }
    completeSnapshot(SID, message.cls.c_str(), tag, message.dataType, message.data, message.bytes, chain);
}

// Acts on the chain value once a piece has been stored: continue returns, broken fails the
// subscription, and any other value completes it. Completion reports the subscription first, then
// delivers the stored snapshot, then the updates buffered meanwhile. The data and size parameters
// are unnamed because delivery reads from the subscription's caches, not from the last frame.
void CMirelApiInstance::completeSnapshot(int32_t SID, const char* className, int32_t tag, int dataType,
                                         const char*, int, int chain) {
    MirelApiGuarded("CMirelApiInstance::onBusInquireEnSnapshotResponse", [&] {
        int32_t known = 0;
        // Serves only to test that the subscription still exists. The value read into known is not
        // used; the callbacks get the tag that was passed in.
        if (!m_subscriptions.getBusSubscribeTag(SID, &known)) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Unknwon SID[%d]", SID);
            return;
        }
        if (chain == MIRELAPI_CHAIN_CONTINUE) {
            return;  // more is to come
        }
        if (chain == MIRELAPI_CHAIN_BROKEN) {
            callBackSubscribeResponse(m_eventManager, SID, MIRELAPI_FAILED, 0, "", 0, 1, "", "Chain Broken",
                                      tag);
            // Comes after the callback, so the application hears of the failure while the
            // subscription has not yet been ended from here.
            unsubscribeFromBus(SID, false);
            return;
        }
        // The status is set before any callback, so the application is told of a state already
        // recorded. If a subscribe response is still owed, it goes out ahead of the status
        // callback, and both precede the first data.
        m_subscriptions.setBusStatus(SID, MIRELAPI_STATUS_UP);
        if (m_subscriptions.checkForBusResponse(SID)) {
            respondOK(SID, tag);
        }
        callBackSubscriptionStatus(m_eventManager, SID, MIRELAPI_STATUS_UP, tag);
        {
            // The chain is finished, so the publisher's entry is no longer needed. The lock covers
            // only the erase: the deliveries below run application code, which may call
            // inquireBus, and that locks the same mutex.
            std::lock_guard<std::mutex> guard(m_busMutex);
            m_snapshotAskedOf.erase(SID);
        }
        const std::string shownClass = MirelApiTraceSafe(className);
        // Hands one cached item to the application. The pointer given to onSubscribeData belongs
        // to an item in the local lists below, which are cleared or destroyed later, so it is good
        // only during the call.
        auto deliver = [&](const MirelApiCachedItem& item) {
            const int bytes = static_cast<int>(item.data.size());
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onSubscribeData] SID[%d] class[%s] dataSize[%d] tag[%d]", SID,
                          shownClass.c_str(), bytes, tag);
            MirelApiGuarded("CMirelApiInstance::completeSnapshot", [&] {
                m_eventManager->onSubscribeData(SID, className, dataType,
                                                bytes > 0 || dataType == 0 ? item.data.c_str() : nullptr,
                                                bytes, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                          "SID[%d] class[%s] dataSize[%d] tag[%d]", SID, shownClass.c_str(), bytes, tag);
        };
        MirelApiCachedItems buffered;
        MirelApiCachedItems snapshot;
        int32_t snapshotNumber = 0;
        m_subscriptions.takeBusDataCache(SID, buffered);
        m_subscriptions.getBusInquiryExCache(SID, &snapshotNumber, snapshot);
        // The snapshot has to go out before the buffered updates, because the updates are changes
        // that come after it.
        for (const MirelApiCachedItem& item : snapshot) {
            deliver(item);
        }
        // Updates that came while the application took the snapshot are
        // buffered meanwhile; the wait ends only once none is left.
        for (;;) {
            for (const MirelApiCachedItem& item : buffered) {
                // Updates numbered up to and including the snapshot's number are skipped. With
                // snapshotNumber at 5 and buffered items 4, 5 and 6, only 6 is delivered. The same
                // test applies to the items fetched in later rounds.
                if (item.sequenceNumber > snapshotNumber) {
                    deliver(item);
                }
            }
            // Empties the list before it is passed on to be filled again, so an item handled in
            // this round cannot be left in it for the next.
            buffered.clear();
            // True means that nothing was left and the wait has ended. Otherwise buffered holds
            // the updates that arrived during the deliveries, and another round is needed. Ending
            // the wait without this check could leave those updates undelivered or let newer ones
            // overtake them.
            if (m_subscriptions.endWaitingForInquiryResponseWhenDrained(SID, buffered)) {
                break;
            }
        }
    });
}

// ---- inquiries ----

int CMirelApiInstance::inquireBus(int* ID, const char* group, const char* className, int dataType,
                                  const void* data, int bytes, int tag) {
    return MirelApiGuarded("CMirelApiInstance::inquireBus", [&]() -> int {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_BUS_Q",
            "api[%lld] group[%s] class[%s] dataType[%d] bytes[%d] tag[%d] [CMirelApiInstance::inquireBus]",
            Id(this), TraceText(group), TraceText(className), dataType, bytes, tag);
        if (!m_activeOnBus.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRE_BUS_A",
                          "reply[MIRELAPI_FAILED] api instance is not connected with bus; "
                          "[CMirelApiInstance::inquireBus]");
            return MIRELAPI_FAILED;
        }
        if (className == nullptr || className[0] == '\0') {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRE_BUS_A",
                          "reply[MIRELAPI_FAILED] api instance[%lld] invalid class name (is empty!); "
                          "[CMirelApiInstance::inquireBus]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        // A group that does not fit the bus's 1024-byte names is refused, not cut.
        if (ID == nullptr || group == nullptr || std::strlen(group) > kMaxGroupChars || bytes < 0 ||
            (bytes > 0 && data == nullptr)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRE_BUS_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Invalid argument] "
                          "[CMirelApiInstance::inquireBus]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        int32_t made = 0;
        if (!m_subscriptions.createApiBusInquiry(group, tag, &made)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRE_BUS_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to create inquiry] "
                          "[CMirelApiInstance::inquireBus]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        *ID = made;
        if (!sendBusInquireRequest(made, group, className, dataType, data, bytes)) {
            // Takes back the inquiry created above, so that a request which was not sent leaves
            // nothing waiting for an answer.
            m_subscriptions.destroyApiBusInquiry(made);
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRE_BUS_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to send inquiry request] "
                          "[CMirelApiInstance::inquireBus]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_BUS_A",
                      "reply[MIRELAPI_OK] api[%lld] ID[%d] [CMirelApiInstance::inquireBus]", Id(this), made);
        return MIRELAPI_OK;
    });
}

// Builds the frame, records the publisher under ID and sends. The inquiry must already exist, and
// on false the caller destroys it; this method undoes only its own entry in m_inquiryAskedOf.
bool CMirelApiInstance::sendBusInquireRequest(int32_t ID, const char* group, const char* className,
                                              int dataType, const void* data, int bytes) {
    std::string publisher;
    // The publisher known for the group is preferred. choosePublisher is tried only when there is
    // none, and if that fails too, nothing has been recorded yet.
    if (!m_subscriptions.getBusPublisherPrivateName(group, &publisher) &&
        !choosePublisher("sendBusInquireRequest", &publisher)) {
        return false;
    }
    MirelApiBusMessage message;
    message.group = group;
    message.cls = className;
    message.dataType = dataType;
    message.id = ID;
    message.data = static_cast<const char*>(data);
    message.bytes = bytes;
    CMirelApiMessage frame;
    if (!BuildBusMessage(frame, MIRELAPI_BUS_INQUIRE_Q, message)) {
        return false;
    }
    // Application data is shown only as a bounded, escaped prefix.
    const std::string shownClass = MirelApiTraceSafe(className);
    // Only type 0 data is shown as text. For other types the trace has an empty data field, and
    // the bytes count still tells the size.
    const std::string shownData =
        dataType == 0 && data != nullptr ? MirelApiTraceSafe(static_cast<const char*>(data), bytes) : "";
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_BUS_INQUIRE_Q",
                  "Sending inquire request: privateName[%s] class[%s] data[%s] bytes[%d]", publisher.c_str(),
                  shownClass.c_str(), shownData.c_str(), bytes);
    {
        // Recorded before the send, since an answer could otherwise arrive first and be dropped by
        // answeredBy as coming from a publisher that was not asked. The block releases the mutex
        // before the send.
        std::lock_guard<std::mutex> guard(m_busMutex);
        m_inquiryAskedOf[ID] = publisher;
    }
    if (sendToPublisher(publisher.c_str(), MIRELAPI_BUS_INQUIRE_Q, frame) != 1) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, "MIRELAPI_TX_BUS_INQUIRE_Q",
            "Failed to send the inquire request. ID[%d] privateName[%s] class[%s] data[%s] bytes[%d]", ID,
            publisher.c_str(), shownClass.c_str(), shownData.c_str(), bytes);
        std::lock_guard<std::mutex> guard(m_busMutex);
        m_inquiryAskedOf.erase(ID);
        return false;
    }
    // Links the inquiry to its publisher once the request is out. checkPendingInquiries asks for
    // the inquiries of a publisher to find those it has to end.
    m_subscriptions.storePublisherInquiry(publisher.c_str(), ID);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "ID[%d] class[%s] data[%s] bytes[%d] [CMirelApiApiThreadBus::sendBusInquireRequest]", ID,
                  shownClass.c_str(), shownData.c_str(), bytes);
    return true;
}

// Handles the first answer to an inquiry. A failed reply ends the inquiry; any other reply keeps
// both the inquiry and its recorded publisher, because data frames may follow and onBusInquireData
// checks them against the same entries.
void CMirelApiInstance::onBusInquireResponse(const char* peer, const char* frame, int length) {
    MirelApiBusMessage message;
    if (!DecodeAnswer(MIRELAPI_BUS_INQUIRE_RESP, frame, length, &message)) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_INQUIRE_RESP",
                  "AppID[%d] ID[%d] reply[%d] replyCode[%d] mkReplyCode[%s] spec[%s] dataType[%d] bytes[%d]",
                  m_myApplication.load(), message.id, message.reply, message.replyCode,
                  MirelApiTraceSafe(message.marketReplyCode).c_str(), MirelApiTraceSafe(message.spec).c_str(),
                  message.dataType, message.bytes);
    const int32_t ID = message.id;
    int32_t tag = 0;
    // An unknown or already ended ID is dropped without an error trace, and the sender is compared
    // only for a live inquiry. The tag is read here because the inquiry may be destroyed before
    // the callback needs it.
    if (!m_subscriptions.getApiBusInquiryData(ID, &tag) ||
        !answeredBy(peer, m_inquiryAskedOf, ID, "OnBusInquireResponse")) {
        return;
    }
    // Has to outlive the callback, since the callback data made from it may point into it.
    std::string buffer;
    const MirelApiCallbackData data =
        MirelApiDataWithNul(buffer, message.dataType, message.data, message.bytes);
    if (message.reply == MIRELAPI_FAILED) {
        // The result decides who reports the failure: if the inquiry has already been destroyed
        // elsewhere, for instance by checkPendingInquiries, no second failed response is given.
        if (m_subscriptions.destroyApiBusInquiry(ID)) {
            {
                std::lock_guard<std::mutex> guard(m_busMutex);
                m_inquiryAskedOf.erase(ID);
            }
            callBackInquireResponse(m_eventManager, ID, MIRELAPI_FAILED, message.dataType, data.data,
                                    data.bytes, message.replyCode, message.marketReplyCode.c_str(),
                                    message.spec.c_str(), tag);
        }
        return;
    }
    // Marks the response as received before the application is called. From then on,
    // checkPendingInquiries ends this inquiry with a broken chain and not with a failed response.
    m_subscriptions.endBusInquiryWaitingForResponse(ID);
    callBackInquireResponse(m_eventManager, ID, MIRELAPI_OK, message.dataType, data.data, data.bytes,
                            message.replyCode, message.marketReplyCode.c_str(), message.spec.c_str(), tag);
}

// Passes each accepted data frame to the application as it comes, with its chain value; unlike a
// snapshot, nothing is collected first.
void CMirelApiInstance::onBusInquireData(const char* peer, const char* frame, int length) {
    MirelApiBusMessage message;
    if (!DecodeAnswer(MIRELAPI_BUS_INQUIRE_DATA, frame, length, &message)) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_BUS_INQUIRE_DATA",
                  "AppID[%d] InquireID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]",
                  m_myApplication.load(), message.id, message.chain, MirelApiTraceSafe(message.cls).c_str(),
                  message.dataType, message.bytes);
    const int32_t ID = message.id;
    int32_t tag = 0;
    if (!m_subscriptions.getApiBusInquiryData(ID, &tag) ||
        !answeredBy(peer, m_inquiryAskedOf, ID, "onBusInquireData")) {
        return;
    }
    // Any chain value but continue ends the inquiry, a broken chain included. For continue,
    // continue, end, the first two frames leave it in place and the third removes it, yet all
    // three reach the callback. The cleanup comes first, so the application sees the last frame
    // when the inquiry is already gone.
    if (message.chain != MIRELAPI_CHAIN_CONTINUE) {
        m_subscriptions.destroyApiBusInquiry(ID);
        std::lock_guard<std::mutex> guard(m_busMutex);
        m_inquiryAskedOf.erase(ID);
    }
    std::string buffer;
    const MirelApiCallbackData data =
        MirelApiDataWithNul(buffer, message.dataType, message.data, message.bytes);
    callBackInquireData(m_eventManager, ID, message.cls.c_str(), message.dataType, data.data, data.bytes,
                        message.chain, tag);
}

// Ends all inquiries still listed for a publisher, telling the application of each in the form
// that fits how far it had got.
void CMirelApiInstance::checkPendingInquiries(const char* publisher) {
    MirelApiGuarded("CMirelApiInstance::checkPendingInquiries", [&] {
        MirelApiIdTags pending;
        m_subscriptions.getPublisherInquiries(publisher, pending);
        // Runs over a local list, so destroying inquiries inside the loop does not disturb the
        // iteration. The mutex is taken only for the erase and is free again when the callbacks
        // run.
        for (const auto& [ID, tag] : pending) {
            {
                std::lock_guard<std::mutex> guard(m_busMutex);
                m_inquiryAskedOf.erase(ID);
            }
            // Without a first response, the application is still owed one, so it gets a failed
            // response, and only if this call is the one that destroyed the inquiry.
            if (m_subscriptions.isBusInquiryWaitingForResponse(ID)) {
                if (m_subscriptions.destroyApiBusInquiry(ID)) {
                    callBackInquireResponse(m_eventManager, ID, MIRELAPI_FAILED, 0, "", 0, 11, "",
                                            "Service unreachable", tag);
                }
                continue;
            }
            // The response has already been given here, so the end is reported as an empty data
            // frame with a broken chain.
            callBackInquireData(m_eventManager, ID, "", 0, "", 0, MIRELAPI_CHAIN_BROKEN, tag);
            m_subscriptions.destroyApiBusInquiry(ID);
        }
    });
}

// Sends each private frame to the handler for its type. Both forms of first snapshot answer share
// a handler, which needs msgType to tell them apart. Other types are traced and dropped.
void CMirelApiInstance::onBusPrivateData(const char* peer, int msgType, const char* data, int length) {
    MirelApiGuarded("CMirelApiInstance::onBusPrivateData", [&] {
        switch (msgType) {
            case MIRELAPI_BUS_INQUIRE_EX_RESP:
            case MIRELAPI_BUS_INQUIRE_ENH_RESP:
                onSnapshotResponse(peer, msgType, data, length);
                break;
            case MIRELAPI_BUS_INQUIRE_ENH_DATA:
                onSnapshotData(peer, data, length);
                break;
            case MIRELAPI_BUS_INQUIRE_RESP:
                onBusInquireResponse(peer, data, length);
                break;
            case MIRELAPI_BUS_INQUIRE_DATA:
                onBusInquireData(peer, data, length);
                break;
            default:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "Unknown dataType[%d] [CMirelApiInstance::onBusPrivateData]", msgType);
                break;
        }
    });
}
