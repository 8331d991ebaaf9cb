// How a client connection thread makes its connections: each connect is
// started non-blocking and completed from the thread's poll, together with
// the reads of its other connections, within the socket layer's connect
// limit; a connected socket is registered, a gateway's context activated and
// the object told UP, a failed one told DOWN.
#include <cstring>
#include <memory>

#include "api_factory.h"
#include "api_instance.h"
#include "callbacks.h"
#include "client_thread.h"
#include "kordo/platform.h"
#include "trace.h"

// Only a connect that is still under way is parked in m_connecting, where serveConnecting,
// abandonConnect or failConnecting ends it later. One that succeeds or fails at once is settled
// within this call through finishConnect, the same path that polled connects take.
void CMirelApiClientThreadTCP::startConnect(std::unique_ptr<CMirelApiClientRequest> request) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Connecting with Port[%d] IP[%s] [CMirelApiClientThreadTCP::connect]", request->port,
                      request->address.c_str());
        auto socket = std::make_unique<Kordo::CSocket>();
        // Non-blocking: the thread serves its other connections while the
        // peer answers, for at most the socket layer's connect limit.
        const Kordo::SockMethRes_t res = socket->TCPConnect(request->address.c_str(), request->port, false);
        if (res == Kordo::SOCK_WOULD_BLOCK) {
            // An absolute time on the monotonic clock, so changes to the system time neither
            // shorten nor extend the limit, and each poll round needs only one comparison.
            const int64_t deadline =
                Kordo::MonotonicMs() + static_cast<int64_t>(Kordo::CSocket::CONNECT_LIMIT_MS);
            m_connecting.push_back(CPendingConnect{std::move(request), std::move(socket), deadline});
            return;
        }
        finishConnect(*request, std::move(socket), res == Kordo::SOCK_DONE ? 0 : socket->LastError());
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::connect");
        reportConnectFailed(*request, "(1)");
    }
}

// Entry i of m_connecting is matched with slot first + i of the poll set. With first at 3, the
// second pending connect is read from slot 4. The set must therefore have been filled in list
// order, and the list not reordered or shortened since.
void CMirelApiClientThreadTCP::serveConnecting(const Kordo::CPollSet& set, size_t first) {
    if (m_connecting.empty()) {
        return;
    }
    // Taken out first: a callback of a finished connect may queue more.
    std::vector<CPendingConnect> pending;
    pending.swap(m_connecting);
    const int64_t now = Kordo::MonotonicMs();
    for (size_t i = 0; i < pending.size(); ++i) {
        CPendingConnect& connect = pending[i];
        const int slot = static_cast<int>(first + i);
        // An entry beyond the end of the set was not polled in this round. It counts as having no
        // events, so it can only time out or wait for the next round.
        const unsigned events = slot < set.Size() ? set.Ready(slot) : 0;
        // Tested before WRITABLE, because a socket whose connect has failed can be reported
        // writable as well and would then pass for connected.
        if ((events & Kordo::CPollSet::FAILED) != 0) {
            finishConnect(*connect.request, std::move(connect.socket), set.Error(slot));
        } else if ((events & Kordo::CPollSet::WRITABLE) != 0) {
            finishConnect(*connect.request, std::move(connect.socket), 0);
        } else if (now >= connect.deadlineMs) {
            finishConnect(*connect.request, std::move(connect.socket), Kordo::KORDO_WSAETIMEDOUT);
        } else {
            m_connecting.push_back(std::move(connect));
        }
    }
}

// False means that no pending connect has this id: it was never started here, or it has already
// been settled and is no longer in m_connecting.
bool CMirelApiClientThreadTCP::abandonConnect(int32_t connID) {
    for (auto it = m_connecting.begin(); it != m_connecting.end(); ++it) {
        if (it->request->connID != connID) {
            continue;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "closing connection conn[%d] [CMirelApiClientThreadTCP::doCloseConnection]", connID);
        // The entry is moved out and erased before anything is reported, because the DOWN callback
        // may change m_connecting and would leave the iterator invalid. The socket is destroyed
        // before the application hears of the failure.
        CPendingConnect abandoned = std::move(*it);
        m_connecting.erase(it);
        abandoned.socket.reset();
        reportConnectFailed(*abandoned.request, "(1)");
        return true;
    }
    return false;
}

// Ends every pending connect without waiting for its deadline. The list is emptied first, so a
// callback that reaches m_connecting does not disturb the loop.
void CMirelApiClientThreadTCP::failConnecting() {
    std::vector<CPendingConnect> pending;
    pending.swap(m_connecting);
    for (CPendingConnect& connect : pending) {
        connect.socket.reset();
        reportConnectFailed(*connect.request, "(1)");
    }
}

// Only a nonzero error makes this return false. The socket options are improvements, not
// conditions: when one is refused, the connection is used without it.
bool CMirelApiClientThreadTCP::configureConnected(Kordo::CSocket& socket, int port, const char* address,
                                                  int error) {
    if (error != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "TCPConnect() failed, Port[%d] IP[%s] Error[%d] [CMirelApiClientThreadTCP::connect]",
                      port, address, error);
        return false;
    }
    if (!socket.SetTCPNoDelay(true)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(true) failed. [CMirelApiClientThreadTCP::connect]");
    } else {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(true) OK. [CMirelApiClientThreadTCP::connect]");
    }
    // Both buffers are raised in steps of 10 KiB up to 200 KiB, and the first refusal ends the
    // climb with the last accepted requests in force. If the receive buffer refuses 130 KiB, its
    // last accepted request is 122880 bytes, while the send buffer has already been granted
    // 133120.
    for (long k = 10; k <= 200; k += 10) {
        if (!socket.SetSendBufSize(k * 1024) || !socket.SetRecvBufSize(k * 1024)) {
            break;
        }
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Connection successfully estabilished: Port[%d] IP[%s] [CMirelApiClientThreadTCP::connect]",
                  port, address);
    return true;
}

// Takes a connect from its socket result to UP or DOWN. The order matters: the socket is
// configured, then registered so that sends can find it by id, then the gateway request goes out,
// then compression starts, and UP comes last. The socket is owned here until registerConnection
// hands it to the registry.
void CMirelApiClientThreadTCP::finishConnect(CMirelApiClientRequest& request,
                                             std::unique_ptr<Kordo::CSocket> socket, int error) {
    const bool gateway = request.message == CMirelApiClientRequest::CONNECT_GATEWAY;
    const char* operation =
        gateway ? "CMirelApiClientThreadTCP::doConnectGateway" : "CMirelApiClientThreadTCP::doConnect";
    try {
        if (!configureConnected(*socket, request.port, request.address.c_str(), error)) {
            socket.reset();
            reportConnectFailed(request, "(1)");
            return;
        }
        if (!registerConnection(request, socket, operation)) {
            // registerConnection has already reported a failed store. Releasing again is harmless,
            // since the request's own flag lets the count drop only once.
            releaseReservation(request);
            return;
        }
        // For a service connection the test stops at the gateway flag and nothing is sent.
        if (gateway && !sendContextActivationRequest(request.connID, request.context.c_str(),
                                                     request.user.c_str(), request.password.c_str())) {
            // A failed send has reported the connection lost already; a
            // request that could not even be built closes it now.
            if (!isEnded(request.connID)) {
                doCloseConnection(request.connID);
            }
            // The text is more than trace wording here: reportConnectFailed compares it with "(3)"
            // to allow DOWN for an object that the lost connection has already reset.
            reportConnectFailed(request, "(3)");
            return;
        }
        // Placed after the context request and before UP, so that request goes out before
        // compression is switched on, and whatever the application sends from its UP callback goes
        // out after.
        applyPendingCompression(request.connID);
        CMirelApiUse use(request.api);
        // The id is compared again because the object may have disconnected since registration,
        // and UP would then announce a connection it has given up. The use is tested first, before
        // anything is called on the pointer.
        if (use && request.api->connectionID() == request.connID) {
            callBackConnectionStatus(request.api, request.eventManager, MIRELAPI_STATUS_UP, request.tag);
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation);
        releaseReservation(request);
    }
}

// The socket comes by reference so that the caller's pointer is emptied in either outcome: on true
// the registry owns the connection, on false the socket has been destroyed.
bool CMirelApiClientThreadTCP::registerConnection(CMirelApiClientRequest& request,
                                                  std::unique_ptr<Kordo::CSocket>& socket,
                                                  const char* operation) {
    CMirelApiUse use(request.api);
    if (!use) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Api[%lld] [Invalid API (2)] [%s]",
                      Kordo::PtrToTraceId(request.api), operation);
        socket.reset();
        return false;
    }
    // The object disconnected, or gave the connection up, while it was
    // being made: nobody waits for it any more.
    if (request.api->connectionID() != request.connID) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Api[%lld] connID[%d] is no longer awaited; connection dropped [%s]",
                      Kordo::PtrToTraceId(request.api), request.connID, operation);
        socket.reset();
        return false;
    }
    // The registry is given a plain pointer and becomes the owner only when the store succeeds.
    // Until the release below, the unique pointer still owns the socket and can destroy it.
    if (!m_registry.storeConnection(socket.get(), request.address.c_str(), request.tag, request.eventManager,
                                    request.connID, request.api)) {
        socket.reset();
        reportConnectFailed(request, "(2)");
        return false;
    }
    (void)socket.release();  // the registry's now
    // Released only after the store, so the connection counts as reserved until the registry has
    // it.
    releaseReservation(request);
    return true;
}

// Gives back everything the request still holds, then tells the application DOWN if the object was
// still waiting for this connection. The reservation and the compression mark go first, because
// they must be cleared even when the object no longer exists.
void CMirelApiClientThreadTCP::reportConnectFailed(CMirelApiClientRequest& request, const char* invalidText) {
    const char* operation = request.message == CMirelApiClientRequest::CONNECT_GATEWAY
                                ? "CMirelApiClientThreadTCP::doConnectGateway"
                                : "CMirelApiClientThreadTCP::doConnect";
    releaseReservation(request);
    {
        SendLock lock(m_sendMutex);
        // Without this, a compression request made while connecting would stay behind for an id
        // that never came up.
        m_pendingCompression.erase(request.connID);
    }
    CMirelApiUse use(request.api);
    if (!use) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Api[%lld] [Invalid API %s] [%s]",
                      Kordo::PtrToTraceId(request.api), invalidText, operation);
        return;
    }
    // A failed context activation has been reported lost (and the object
    // reset) already; DOWN follows once more, unless the application has
    // connected anew meanwhile.
    const bool alreadyReset = std::strcmp(invalidText, "(3)") == 0 && request.api->connectionID() == -1;
    // resetConnection stands on the left so that it runs in every case. The second test only adds
    // the "(3)" case where the id is already -1; if the application has connected anew and the id
    // is 8, alreadyReset is false.
    if (request.api->resetConnection(request.connID) || alreadyReset) {
        callBackConnectionStatus(request.api, request.eventManager, MIRELAPI_STATUS_DOWN, request.tag);
    }
}

// Several paths of one connect may call this. The flag, changed under the queue lock together with
// the count, makes the first call lower m_reserved and the later ones do nothing.
void CMirelApiClientThreadTCP::releaseReservation(CMirelApiClientRequest& request) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (request.reserved) {
        request.reserved = false;
        --m_reserved;
    }
}

// The erase both tests and clears the mark in one step under the lock, so it is acted on once. The
// lock is released before enableCompression is called.
void CMirelApiClientThreadTCP::applyPendingCompression(int32_t connID) {
    bool pending = false;
    {
        SendLock lock(m_sendMutex);
        pending = m_pendingCompression.erase(connID) != 0;
    }
    if (pending) {
        enableCompression(connID);
    }
}

// Takes no lock itself, while the other uses of this set hold m_sendMutex, so the caller has to
// hold it. The mark stays until the connect is finished or reported as failed.
void CMirelApiClientThreadTCP::setPendingCompression(int32_t connID) {
    m_pendingCompression.insert(connID);
}
