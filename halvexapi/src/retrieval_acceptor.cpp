// The sender's retrieval listening socket.
#include "retrieval_acceptor.h"

#include <arpa/inet.h>

#include "trace.h"

CHalvexApi_TCPMessageRetrievalAcceptor::~CHalvexApi_TCPMessageRetrievalAcceptor() {
    close();
}

bool CHalvexApi_TCPMessageRetrievalAcceptor::open(int port, const char* localAddr) {
    if (!m_listener.IPListen(port, true, localAddr)) {
        HalvexApi_Trace(1, HX_CATEGORY, "IPListen failed on TCP port[%d]. Error[%d]", port,
                        m_listener.LastError());
        m_listener.Close(true);
        return false;
    }
    if (!m_listener.SetBlockingMode(true)) {
        HalvexApi_Trace(1, HX_CATEGORY, "SetBlockingMode(true) failed on socket. Error[%d]",
                        m_listener.LastError());
        m_listener.Close(true);
        return false;
    }
    sockaddr_in bound{};
    if (!m_listener.GetIPSockName(&bound)) {
        HalvexApi_Trace(1, HX_CATEGORY, "getsockname failed on TCP port[%d]. Error[%d]", port,
                        m_listener.LastError());
        m_listener.Close(true);
        return false;
    }
    m_port = ntohs(bound.sin_port);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Listening for TCP connection on port[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::open]",
                    m_port);
    m_open = true;
    return true;
}

void CHalvexApi_TCPMessageRetrievalAcceptor::close() {
    if (!m_open) {
        return;
    }
    if (!m_listener.Close(false)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "m_acceptor.close failed [CHalvexApi_TCPMessageRetrievalAcceptor::close]");
    }
    m_open = false;
    m_port = 0;
}
