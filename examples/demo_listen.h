// Listening on a port the system picks: the demo listeners take a port of
// 127.0.0.1 that nobody held a moment ago and listen on it (a listener
// listens on every address; the demo's clients connect to 127.0.0.1), and
// tell a script the port in a file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "demo_print.h"
#include "mirelapi/mirelapi.h"

namespace demo {

// A port of 127.0.0.1 that nobody held a moment ago; 0 when none was given.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Listens on a free port, trying a few in case another program took one in
// between: the port, or 0 when none could be had.
inline int ListenOnFreePort(CMirelApiListener* listener, int tag) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = FreePort();
        if (port != 0 && listener->startTCPListening(port, tag) == 1) {
            return port;
        }
    }
    return 0;
}

// Tells a script that the listener is ready: the port, in the file named.
inline bool WritePortFile(const char* path, int port) {
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "%d\n", port);
    return std::fclose(file) == 0;
}

// A listener on a thread pool of its own, for a program that serves one
// port: made first, so that the event manager can hold it before any
// callback, then listening; stopped and torn down in reverse order when it
// goes. A step that fails prints a line saying which.
class PortFileListener {
public:
    explicit PortFileListener(CMirelApiEventManager& events) {
        if (MirelApi_CreateThreadPool(1, &m_pool) != 1) {
            m_pool = -1;
            Print("cannot create the thread pool");
        } else if (MirelApi_CreateListener(m_pool, &events, &m_listener) != 1) {
            m_listener = nullptr;
            Print("cannot create the listener");
        }
    }
    ~PortFileListener() {
        if (m_port != 0) {
            m_listener->stopListening();
        }
        if (m_listener != nullptr) {
            MirelApi_DestroyListener(m_listener);
        }
        if (m_pool >= 0) {
            MirelApi_DestroyThreadPool(m_pool);
        }
    }
    PortFileListener(const PortFileListener&) = delete;
    PortFileListener& operator=(const PortFileListener&) = delete;

    // Null when it could not be made.
    CMirelApiListener* Listener() const { return m_listener; }

    // Listens on a free port and writes it to the file: the port, or 0.
    int Listen(const char* portFile) {
        if (m_listener == nullptr) {
            return 0;
        }
        m_port = ListenOnFreePort(m_listener, 1);
        if (m_port == 0) {
            Print("cannot listen");
        } else if (!WritePortFile(portFile, m_port)) {
            Print("cannot write the port file %s", portFile);
        } else {
            Print("listening on port %d; Tabrix connects to 127.0.0.1:%d", m_port, m_port);
            return m_port;
        }
        return 0;
    }

private:
    int m_pool = -1;
    CMirelApiListener* m_listener = nullptr;
    int m_port = 0;
};

}  // namespace demo
