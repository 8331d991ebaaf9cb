// Readiness waits for the I/O threads of the libraries: one thread waits on
// all its sockets at once (64 or more; there is no descriptor ceiling) with a
// time-out, and another thread can wake it through a CWakeup.
//
//     set.Clear();
//     for (Conn& c : conns) c.slot = set.Add(c.sock->Handle(), CPollSet::READABLE);
//     if (set.Wait(200, &wakeup) > 0)
//         for (Conn& c : conns)
//             if (set.Ready(c.slot) & CPollSet::READABLE) Receive(c);
#pragma once

#include <poll.h>

#include <vector>

#include "kordo/export.h"
#include "kordo/socket.h"

namespace Kordo {

// An eventfd another thread signals to end a wait early. Wakes are not
// counted: any number of Wake calls before a wait end it once.
class KORDO_API CWakeup {
public:
    CWakeup();
    ~CWakeup();
    CWakeup(const CWakeup&) = delete;
    CWakeup& operator=(const CWakeup&) = delete;

    // False when no descriptor could be made (LastError() says why).
    bool IsValid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int LastError() const { return m_lastError; }

    // Safe from any thread, and from a signal handler.
    bool Wake();
    // Consumes pending wakes without waiting.
    void Drain();

private:
    int m_fd;
    int m_lastError;
};

// A set of descriptors and what each is waited for; filled, waited on, read,
// cleared and filled again by one thread.
class KORDO_API CPollSet {
public:
    // What a descriptor is waited for (READABLE, WRITABLE) and found ready for.
    // READABLE: a receive or accept will not block; end of stream and a
    //   pending error (a reset) count, so the receive reports them.
    // WRITABLE: a send will not block, or a non-blocking connect succeeded.
    // FAILED: for a descriptor waited on for writing, a failed non-blocking
    //   connect or another pending socket error (Error() holds it, and the
    //   socket no longer reports it); for any descriptor, one that is not open
    //   (10038).
    static constexpr unsigned READABLE = 0x1;
    static constexpr unsigned WRITABLE = 0x2;
    static constexpr unsigned FAILED = 0x4;

    void Clear();
    // The index of the new entry, or -1 when fd is negative or events asks
    // for neither READABLE nor WRITABLE.
    int Add(SOCKET fd, unsigned events);
    int Size() const { return static_cast<int>(m_entries.size()); }

    // Waits until a descriptor is ready, the wake-up is signalled or timeoutMs
    // has passed (0: only looks; INFINITE or more: no time-out). Signals do
    // not end the wait early. A signalled wake-up is drained and reported by
    // Woken(). Returns the number of ready entries (0 on time-out or when only
    // woken), or -1 when the wait itself failed (LastError(), also the
    // thread's socket error).
    int Wait(unsigned long timeoutMs, CWakeup* wakeup = nullptr);

    // Results of the last Wait for the entry at index (0 for a bad index).
    unsigned Ready(int index) const;
    int Error(int index) const;
    SOCKET Fd(int index) const;
    bool Woken() const { return m_woken; }
    int LastError() const { return m_lastError; }

private:
    struct Entry {
        SOCKET fd;
        unsigned want;
        unsigned ready;
        int error;
    };
    void Collect();

    std::vector<Entry> m_entries;
    std::vector<pollfd> m_fds;
    bool m_woken = false;
    int m_lastError = 0;
};

}  // namespace Kordo
