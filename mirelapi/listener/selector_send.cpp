// The selector's send operations: each runs on the caller's thread, builds
// its frame in the thread's own builder and writes it through the
// connection's own send queue; a failed send marks the connection down for the selector
// thread to close and report.
#include <algorithm>

#include "event_callbacks.h"
#include "globals.h"
#include "listener_thread_pool.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "selector.h"
#include "trace.h"

namespace {

// Lower bound for sendTimeoutMs, so that a very short keep-alive setting does not leave a send
// almost no time.
constexpr unsigned long kMinSendTimeoutMs = 1000;

// Data is written only when there is some: a size of 0 or less sends none.
int32_t DataSize(int32_t size) {
    // For example, 12 stays 12, while 0 and -1 both give 0. The callers also pass a null pointer
    // when the result is 0, so the data pointer they were given is then not used.
    return size > 0 ? size : 0;
}

}  // namespace

// Half the keep-alive timeout, kept between the two limits. A keep-alive of 1500 ms gives 750,
// which is raised to 1000. The setting is read anew for every send, so a change applies from the
// next one.
unsigned long CMirelApiListenerThreadSelector::sendTimeoutMs() {
    const unsigned long half =
        static_cast<unsigned long>(MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs()) / 2;
    // std::clamp is defined only if the lower limit does not exceed the upper one; keep that in
    // mind when changing either constant.
    return std::clamp(half, kMinSendTimeoutMs, MIRELAPI_LISTENER_SEND_TIMEOUT_MS);
}

// Writes the frame already built in message to a record the caller holds. On failure it only marks
// the connection, shuts the socket and wakes the selector thread; it does not call the
// application, as this may be any caller's thread.
bool CMirelApiListenerThreadSelector::sendBuilt(CMirelApiTCPConnection& record, CMirelApiMessage& message,
                                                const char* operation, bool thenCompress) {
    const int32_t connID = record.connectionID();
    const char* frame = message.getMessage();
    // A missing frame or a record no longer alive counts as a failed send and takes the same path
    // as a write that failed.
    const bool sent =
        frame != nullptr && record.isAlive() &&
        (thenCompress ? record.sendFrameAndEnableCompression(frame, message.getLength(), sendTimeoutMs())
                      : record.sendFrame(frame, message.getLength(), sendTimeoutMs()));
    if (sent) {
        return true;
    }
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "m_peer.send() failed. connID[%d] [CMirelApiListenerThreadSelector::%s]", connID,
                  operation);
    // A frame may have left in part: nothing more may follow it. The
    // selector thread closes the connection and reports it lost.
    m_registry.connectionDown(connID);
    record.shutdownSocket();
    // The wake comes last, so that the selector thread finds the connection already marked down
    // when it looks.
    m_wakeup.Wake();
    return false;
}

// Common course of the send overloads: look up the connection, build, trace, write. Both callables
// run before this returns, so they may capture the caller's arguments by reference. An unknown
// connection or a failed build gives false and leaves the connection alone; only a failed write
// marks it down.
template <class Build, class Trace>
bool CMirelApiListenerThreadSelector::sendOn(int32_t connID, const char* operation, Build&& build,
                                             Trace&& trace) {
    try {
        // The hold lasts until the end of the try block and so covers the build, the trace and the
        // write.
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::%s]", connID, operation);
            return false;
        }
        // The builder belongs to the calling thread, so concurrent senders do not overwrite each
        // other's frames; the next build on this thread replaces its content.
        CMirelApiMessage& message = MirelApiThreadMessage();
        if (!build(message)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "The message could not be built; nothing sent. connID[%d] "
                          "[CMirelApiListenerThreadSelector::%s]",
                          connID, operation);
            return false;
        }
        // Traced only once the frame has been built, so a transmit trace stands for a frame that
        // was really handed on to be written.
        trace();
        return sendBuilt(*record, message, operation, false);
    } catch (...) {
        // Exceptions end here: the application that called a send operation sees false instead.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiListenerThreadSelector::%s", operation);
        return false;
    }
}

// The type of op selects the overload, and its value supplies the operation name and trace
// category for the steps in sendOn.
bool CMirelApiListenerThreadSelector::send(const MirelApiSendContextStatus& op, int32_t connID,
                                           const char* market, const char* context, int32_t status) {
    return sendOn(
        connID, op.name,
        [&](CMirelApiMessage& m) { return BuildContextStatusFrame(m, market, context, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category, "connID[%d] market[%s] context[%s] status[%d]",
                          connID, TraceText(market), TraceText(context), status);
        });
}

bool CMirelApiListenerThreadSelector::send(const MirelApiSendResponse& op, int32_t connID, int32_t id,
                                           int32_t reply, int32_t dataType, const void* data, int32_t size,
                                           int32_t replyCode, const char* marketReplyCode, const char* spec) {
    return sendOn(
        connID, op.name,
        [&](CMirelApiMessage& m) {
            return BuildResponseFrame(m, op.type, id, reply, replyCode, marketReplyCode, spec, dataType,
                                      DataSize(size) > 0 ? data : nullptr, DataSize(size));
        },
        [&] {
            // The trace shows the size as the caller gave it. A size of -1 is traced as -1,
            // although the frame carries no data.
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category,
                          "connID[%d] %s[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] "
                          "dataSize[%d]",
                          connID, op.idName, id, reply, replyCode, TraceText(marketReplyCode),
                          TraceText(spec), dataType, size);
        });
}

// Sends a request of the type given by op. Only an inquiry needs bookkeeping in this selector,
// since inquiryTag later compares the answering connection with the one filed here.
bool CMirelApiListenerThreadSelector::send(const MirelApiSendRequest& op, int32_t connID, int32_t id,
                                           const char* className, int32_t dataType, const void* data,
                                           int32_t size) {
    // An inquiry is filed first: the client's answer may come back before
    // the send returns.
    const bool inquiry = op.type == MIRELAPI_MSG_INQUIRE_Q;
    if (inquiry) {
        // Released before the send: a write can last until its timeout, and the selector thread
        // needs this lock in inquiryTag to accept answers.
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        // Assignment replaces an earlier entry, so an ID used again belongs to the connection it
        // was last sent to.
        m_inquiryConnections[id] = connID;
    }
    const bool sent = sendOn(
        connID, op.name,
        [&](CMirelApiMessage& m) {
            return BuildRequestFrame(m, op.type, id, className, dataType, DataSize(size) > 0 ? data : nullptr,
                                     DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category,
                          "connID[%d] %s[%d] class[%s] dataType[%d] dataSize[%d]", connID, op.idName, id,
                          TraceText(className), dataType, size);
        });
    // The request did not go out, so its entry is withdrawn; otherwise it would stay in the map
    // with no answer to remove it.
    if (inquiry && !sent) {
        forgetInquiry(id);
    }
    return sent;
}

// The chain value is passed on unchanged: the caller decides which frame is the last, and this
// side keeps no count of the frames sent.
bool CMirelApiListenerThreadSelector::send(const MirelApiSendInquireData& op, int32_t connID, int32_t id,
                                           const char* className, int32_t dataType, const void* data,
                                           int32_t size, int32_t chain) {
    return sendOn(
        connID, op.name,
        [&](CMirelApiMessage& m) {
            return BuildInquireDataFrame(m, id, chain, className, dataType,
                                         DataSize(size) > 0 ? data : nullptr, DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category,
                          "connID[%d] %s[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", connID,
                          op.idName, id, chain, TraceText(className), dataType, size);
        });
}

bool CMirelApiListenerThreadSelector::send(const MirelApiSendIdStatus& op, int32_t connID, int32_t id,
                                           int32_t status) {
    return sendOn(
        connID, op.name, [&](CMirelApiMessage& m) { return BuildLongPairFrame(m, op.type, id, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category, "connID[%d] %s[%d] status[%d]", connID,
                          op.idName, id, status);
        });
}

// The frame carries the one value and nothing else; op decides its type and the name it has in the
// trace.
bool CMirelApiListenerThreadSelector::send(const MirelApiSendValue& op, int32_t connID, int32_t value) {
    return sendOn(
        connID, op.name, [&](CMirelApiMessage& m) { return BuildLongFrame(m, op.type, value); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category, "connID[%d] %s[%d]", connID, op.idName, value);
        });
}

// Does not go through sendOn, because the frame must be sent together with the switch to
// compression and the socket option changed afterwards. The result tells whether the frame was
// sent.
bool CMirelApiListenerThreadSelector::enableCompression(int32_t connID) {
    try {
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::enableCompression]", connID);
            return false;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        if (!BuildEnableCompressionFrame(message)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_ENABLE_COMPRESSION", "connID[%d]", connID);
        // The true asks the record to send and switch in a single call, so this code leaves no gap
        // between the two in which another thread could send.
        if (!sendBuilt(*record, message, "enableCompression", true)) {
            return false;
        }
        // Reached only after a successful send. If the option cannot be set, this is traced and
        // the result stays true, since compression is already on.
        if (!(*record).socket().SetTCPNoDelay(false)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "SetTCPNoDelay(false) failed. [CMirelApiListenerThreadSelector::enableCompression]");
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::enableCompression");
        return false;
    }
}

// Returns false only if the connections could not be listed. With three connections of which one
// fails, the other two are still switched and the result is true; the failure shows in the traces.
bool CMirelApiListenerThreadSelector::enableCompression() {
    std::vector<int32_t> connIDs;
    if (!m_registry.getAllSendStreams(connIDs, kAllConnections)) {
        return false;
    }
    // The list is a snapshot. A connection lost since then is reported as unknown by the call and
    // the loop goes on.
    for (int32_t connID : connIDs) {
        enableCompression(connID);
    }
    return true;
}

void CMirelApiListenerThreadSelector::traceServiceStatus(int32_t connID,
                                                         const CMirelApiServiceStatus& status) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SERVICE_OP_STATUS",
                  "ConnID[%d] applicationCode[%d] resource[%s] member[%s] status[%d]", connID, status.appID,
                  status.market.c_str(), status.member.c_str(), status.status);
}

// Sends one status to every connection listed. The result says that the status was built and
// offered, not that each client got it.
bool CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(int appID, const char* member,
                                                                     const char* market, int32_t status) {
    try {
        std::vector<int32_t> connIDs;
        if (!m_registry.getAllSendStreams(connIDs, kAllConnections)) {
            return false;
        }
        // With nobody connected there is nothing to fail, so this is a success and no frame is
        // built.
        if (connIDs.empty()) {
            return true;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        // Built once and sent to each connection in turn. The loop below must not build anything
        // else in this thread's message, or later connections would get the wrong frame.
        if (!BuildServiceOpStatusFrame(message, appID, market, member, status)) {
            return false;
        }
        // Mind the order: the member comes before the market here, but after it in the build call
        // above.
        const CMirelApiServiceStatus traced{appID, TraceText(member), TraceText(market), status};
        for (int32_t connID : connIDs) {
            CMirelApiHeldConnection record(m_registry, connID);
            if (!record) {
                continue;  // lost meanwhile
            }
            traceServiceStatus(connID, traced);
            // The result is ignored on purpose of the loop: sendBuilt has already marked a failing
            // connection down, and the others must still get the status.
            sendBuilt(*record, message, "notifyServiceOperationalStatus", false);
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::notifyServiceOperationalStatus");
        return false;
    }
}

// Brings a single connection up to date with every status the pool knows, one frame for each. The
// connection is held throughout, and an empty list sends nothing.
void CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(int32_t connID) {
    try {
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(1)]",
                connID);
            return;
        }
        std::vector<CMirelApiServiceStatus> statuses;
        if (!m_pool.getAllServiceOperationalStatus(statuses)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "m_pConnectionData->getAllServiceOperationalStatus() failed. ConnID[%d]; "
                          "[CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(1)]",
                          connID);
            return;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        for (const CMirelApiServiceStatus& status : statuses) {
            if (!BuildServiceOpStatusFrame(message, status.appID, status.market.c_str(),
                                           status.member.c_str(), status.status)) {
                // A status that cannot be built is left out, and the rest are still sent.
                continue;
            }
            traceServiceStatus(connID, status);
            // Unlike in the broadcast, a failed write ends the loop: the remaining frames are for
            // this same connection, which is now marked down.
            if (!sendBuilt(*record, message, "notifyServiceOperationalStatus(1)", false)) {
                return;
            }
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::notifyServiceOperationalStatus");
    }
}
