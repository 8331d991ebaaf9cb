// What a client connection thread sends for each operation of a client API
// object: each frame is built on the caller's thread in its own builder and
// written through the connection's send queue, so that threads sending on one
// connection leave in one write; the send mutex only orders taking the
// connection against its close. A failed send closes the connection and
// reports it lost with no lock held.
#include <optional>

#include "callbacks.h"
#include "client_thread.h"
#include "kordo/platform.h"
#include "trace.h"

// The common path of the send overloads below. build fills the calling thread's message and
// returns false to refuse; the result is true only when sendFrame reported success. Being a
// template defined in this source file, it can be instantiated only here.
template <class Build>
bool CMirelApiClientThreadTCP::sendOn(int32_t connID, const char* operation, Build&& build, bool secret) {
    try {
        // Empty until the connection is taken under the lock, then kept beyond it: the hold, not
        // the mutex, is what covers the connection while the frame is built and written.
        std::optional<CMirelApiHeldConnection> record;
        {
            // A connection whose loss has begun takes no more frames.
            SendLock lock(m_sendMutex);
            if (!isEnded(connID)) {
                record.emplace(m_registry, connID);
            }
            // Two cases end here: the connection has already ended, so nothing was taken, or the
            // registry had none to give for this ID.
            if (!record || !*record) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Unknown ConnID[%d]; [%s]", connID,
                              operation);
                return false;
            }
        }
        // A frame the builder refuses (traced there) is not sent, and the
        // connection stays as it is.
        CMirelApiMessage& message = MirelApiThreadMessage();
        const bool built = build(message);
        // A refused frame never gets to sendFrame, since the && stops first. sent is then false
        // too, which is why built is tested separately below: only a failed write may close the
        // connection.
        const bool sent =
            built && (**record).sendFrame(message.getMessage(), message.getLength(), ioTimeoutMs());
        // The builder belongs to the thread and is used again for its next frame, so a password
        // would otherwise remain in it. A refused or unsent frame is wiped as well.
        if (secret) {
            message.wipe();
        }
        // Given back before the failure path, so that this thread no longer holds the connection
        // when it closes it.
        record.reset();
        if (!built) {
            return false;
        }
        if (!sent) {
            // Closed, and reported lost, with the send mutex released.
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "m_peer.send() failed. connID[%d] [%s]",
                          connID, operation);
            doCloseConnection(connID);
            return false;
        }
        return true;
    } catch (...) {
        // The caller sees false, as for a failed send, but the connection is not closed from here.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation);
        return false;
    }
}

bool CMirelApiClientThreadTCP::sendContextActivationRequest(int32_t connID, const char* context,
                                                            const char* user, const char* password) {
    return sendOn(
        connID, "CMirelApiClientThreadTCP::sendContextActivationRequest",
        [&](CMirelApiMessage& msg) {
            // In this and the following builders the trace comes after a successful build and
            // before the write. A MIRELAPI_TX_ line therefore says that the frame was built, not
            // that it went out.
            if (!BuildContextActivationFrame(msg, context, user, password)) {
                return false;
            }
            // The connection only: neither the user nor the password.
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_CONTEXT_ACTIV_Q", "connID[%d]", connID);
            return true;
        },
        true);
}

// The type of op selects the overload; its values supply the frame type and the names for the
// traces. One body thus serves submit, subscribe, inquire and data notifications.
bool CMirelApiClientThreadTCP::send(const MirelApiSendRequest& op, int32_t connID, int32_t id,
                                    const char* className, int32_t dataType, const void* data,
                                    int32_t bytes) {
    return sendOn(connID, op.name, [&](CMirelApiMessage& msg) {
        if (!BuildRequestFrame(msg, op.type, id, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category, "connID[%d] %s[%d] class[%s] dataType[%d] bytes[%d]",
                      connID, op.idName, id, TraceText(className), dataType, bytes);
        return true;
    });
}

// For frames whose whole content is one number, which is also the ID shown in the trace.
bool CMirelApiClientThreadTCP::send(const MirelApiSendValue& op, int32_t connID, int32_t value) {
    return sendOn(connID, op.name, [&](CMirelApiMessage& msg) {
        if (!BuildLongFrame(msg, op.type, value)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category, "connID[%d] %s[%d]", connID, op.idName, value);
        return true;
    });
}

bool CMirelApiClientThreadTCP::send(const MirelApiSendResponse& op, int32_t connID, int32_t id, int32_t reply,
                                    int32_t dataType, const void* data, int32_t bytes, int32_t replyCode,
                                    const char* marketReplyCode, const char* spec) {
    return sendOn(connID, op.name, [&](CMirelApiMessage& msg) {
        if (!BuildResponseFrame(msg, op.type, id, reply, replyCode, marketReplyCode, spec, dataType, data,
                                bytes)) {
            return false;
        }
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, op.category,
            "connID[%d] %s[%d] reply[%d] replyCode[%d] marketReplyCode[%s] spec[%s] dataType[%d] bytes[%d]",
            connID, op.idName, id, reply, replyCode, TraceText(marketReplyCode), TraceText(spec), dataType,
            bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::send(const MirelApiSendInquireData& op, int32_t connID, int32_t id,
                                    const char* className, int32_t dataType, const void* data, int32_t bytes,
                                    int32_t chain) {
    return sendOn(connID, op.name, [&](CMirelApiMessage& msg) {
        // No frame type is passed, unlike in the other overloads: this builder makes one kind of
        // frame.
        if (!BuildInquireDataFrame(msg, id, chain, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category,
                      "connID[%d] %s[%d] chain[%d] class[%s] dataType[%d] bytes[%d]", connID, op.idName, id,
                      chain, TraceText(className), dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::send(const MirelApiSendIdStatus& op, int32_t connID, int32_t id,
                                    int32_t status) {
    return sendOn(connID, op.name, [&](CMirelApiMessage& msg) {
        if (!BuildLongPairFrame(msg, op.type, id, status)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, op.category, "connID[%d] %s[%d] status[%d]", connID, op.idName,
                      id, status);
        return true;
    });
}

// Lets the compression switch be called through send like the other operations. Its argument has
// no name because enableCompression writes its traces with its own texts.
bool CMirelApiClientThreadTCP::send(const MirelApiSendCompressionSwitch&, int32_t connID) {
    return enableCompression(connID);
}

// Does not go through sendOn: here the send mutex is held from taking the connection until the
// frame is written, and the frame is built in the member m_message, which threads share and the
// mutex guards.
bool CMirelApiClientThreadTCP::enableCompression(int32_t connID) {
    try {
        {
            SendLock lock(m_sendMutex);
            CMirelApiTCPConnection* record = nullptr;
            // Not a failure: the wish is kept for when the connection becomes active, and true is
            // returned. True therefore means sent or stored.
            if (!m_registry.getSendStream(connID, &record)) {
                setPendingCompression(connID);
                MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                              "ConnID[%d] is not yet active. Storing the request "
                              "[CMirelApiClientThreadTCP::enableCompression]",
                              connID);
                return true;
            }
            const bool built = BuildEnableCompressionFrame(m_message);
            if (built) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_ENABLE_COMPRESSION", "connID[%d]", connID);
            }
            // The type 37 frame leaves plain, and no other frame can follow it
            // before the deflate stream exists.
            const bool sent = built && record->sendFrameAndEnableCompression(
                                           m_message.getMessage(), m_message.getLength(), ioTimeoutMs());
            // Done only after a successful send. As on the receiving side, a failure here is
            // traced and does not undo the switch.
            if (sent && !record->socket().SetTCPNoDelay(false)) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "SetTCPNoDelay(false) failed. [CMirelApiClientThreadTCP::enableCompression]");
            }
            // Gives back what getSendStream took, before the result is looked at, so a refused and
            // a failed frame pass through here too.
            m_registry.resetSendStream(connID);
            if (!built) {
                return false;
            }
            // A frame that was built but not sent falls out of the block, which releases the mutex
            // before the connection is closed below. A refused frame has returned false already,
            // with the connection left open.
            if (sent) {
                return true;
            }
        }
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_peer.send() failed. connID[%d] [CMirelApiClientThreadTCP::enableCompression]",
                      connID);
        doCloseConnection(connID);
        return false;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::enableCompression");
        return false;
    }
}
