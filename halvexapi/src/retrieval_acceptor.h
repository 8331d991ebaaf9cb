// The listening side of a sender's TCP retrieval service: the socket on which
// receivers open their retrieval channels, bound to the address the sender
// announces in its join requests. While it is open the announced port is
// live (connections wait in the backlog), and a port that is in use fails
// open.
#pragma once

#include "kordo/socket.h"

class CHalvexApi_TCPMessageRetrievalAcceptor {
public:
    CHalvexApi_TCPMessageRetrievalAcceptor() = default;
    ~CHalvexApi_TCPMessageRetrievalAcceptor();
    CHalvexApi_TCPMessageRetrievalAcceptor(const CHalvexApi_TCPMessageRetrievalAcceptor&) = delete;
    CHalvexApi_TCPMessageRetrievalAcceptor& operator=(const CHalvexApi_TCPMessageRetrievalAcceptor&) = delete;

    // Listens on localAddr:port; port 0 lets the system choose one.
    bool open(int port, const char* localAddr);
    // Closes the listening socket; nothing to do when not open.
    void close();
    bool isOpen() const { return m_open; }
    // The port listened on (the chosen one for port 0); 0 when not open.
    int port() const { return m_port; }

private:
    Kordo::CSocket m_listener;
    bool m_open = false;
    int m_port = 0;
};
