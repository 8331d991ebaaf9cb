// Readiness waits on poll(2) and a wake-up eventfd.
#include "kordo/poll.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "kordo/platform.h"
#include "socket_error.h"

namespace Kordo {

// Waits until sockets are ready, a time-out passes or a wake-up arrives through an eventfd.
// Callers Add descriptors, keep the returned indexes, call Wait and then read Ready and Error by
// index; the next Wait resets those results. Wait rebuilds the pollfd array in entry order with
// the wake-up descriptor last, and Collect relies on that order to pair the two arrays. The
// eventfd keeps its count until drained, so a Wake made before the wait still ends it.
CWakeup::CWakeup() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_lastError(0) {
    if (m_fd < 0) {
        m_lastError = static_cast<int>(TranslateSocketErrno(errno));
    }
}

CWakeup::~CWakeup() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool CWakeup::Wake() {
    const uint64_t one = 1;
    for (;;) {
        if (write(m_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN: the counter is saturated, so a wake is pending anyway.
        return errno == EAGAIN;
    }
}

void CWakeup::Drain() {
    uint64_t count;
    // One read resets the count to zero, so several Wake calls collapse into one. The descriptor
    // is non-blocking: with nothing pending the read fails with EAGAIN and the loop ends.
    while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void CPollSet::Clear() {
    m_entries.clear();
    m_woken = false;
}

int CPollSet::Add(SOCKET fd, unsigned events) {
    events &= READABLE | WRITABLE;
    if (fd < 0 || events == 0) {
        return -1;
    }
    // The index is the position in m_entries and stays valid until Clear. Adding the same
    // descriptor twice makes two separate entries.
    m_entries.push_back(Entry{fd, events, 0, 0});
    return static_cast<int>(m_entries.size()) - 1;
}

int CPollSet::Wait(unsigned long timeoutMs, CWakeup* wakeup) {
    m_woken = false;
    m_lastError = 0;
    m_fds.clear();
    for (Entry& e : m_entries) {
        e.ready = 0;
        e.error = 0;
        short events = 0;
        if (e.want & READABLE) {
            events |= POLLIN;
        }
        if (e.want & WRITABLE) {
            events |= POLLOUT;
        }
        m_fds.push_back(pollfd{e.fd, events, 0});
    }
    const bool withWakeup = wakeup != nullptr && wakeup->IsValid();
    if (withWakeup) {
        m_fds.push_back(pollfd{wakeup->Fd(), POLLIN, 0});
    }

    const bool infinite = IsInfinite(timeoutMs);
    // A fixed deadline means that a poll restarted after a signal waits only for the time still
    // left, not for the whole time-out again.
    const int64_t deadline = infinite ? 0 : MonotonicMs() + static_cast<int64_t>(timeoutMs);
    int n;
    for (;;) {
        int slice = -1;
        if (!infinite) {
            const int64_t left = deadline - MonotonicMs();
            slice = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        n = poll(m_fds.data(), m_fds.size(), slice);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A long time-out is waited in slices of at most INT_MAX ms.
        if (n == 0 && !infinite && slice != 0 && deadline - MonotonicMs() > 0) {
            continue;
        }
        break;
    }
    if (n < 0) {
        m_lastError = static_cast<int>(TranslateSocketErrno(errno));
        SetThreadSocketError(m_lastError);
        return -1;
    }
    // The wake-up was pushed last, so it is at the back. Draining it here keeps the next Wait from
    // returning at once for the same wake.
    if (withWakeup && m_fds.back().revents != 0) {
        wakeup->Drain();
        m_woken = true;
    }
    Collect();
    int ready = 0;
    for (const Entry& e : m_entries) {
        if (e.ready != 0) {
            ++ready;
        }
    }
    // A wake-up is not counted: 0 means a time-out or a wake alone, and m_woken tells which.
    return ready;
}

void CPollSet::Collect() {
    for (size_t i = 0; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        const short revents = m_fds[i].revents;
        if (revents == 0) {
            continue;
        }
        if (revents & POLLNVAL) {
            e.ready = FAILED;
            e.error = KORDO_WSAENOTSOCK;
            continue;
        }
        // A hang-up or error counts as readable because the next receive returns at once and
        // reports it.
        if ((e.want & READABLE) && (revents & (POLLIN | POLLHUP | POLLERR))) {
            e.ready |= READABLE;
        }
        if ((e.want & WRITABLE) && (revents & (POLLOUT | POLLHUP | POLLERR))) {
            // A finished non-blocking connect is writable whether it worked or
            // not; only the pending socket error tells the two apart.
            int err = 0;
            socklen_t len = sizeof err;
            // Reading SO_ERROR also clears it, so the number is kept in e.error; a second query
            // would find 0.
            if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
            if (err != 0) {
                e.ready |= FAILED;
                e.error = static_cast<int>(TranslateSocketErrno(err));
            } else {
                e.ready |= WRITABLE;
            }
        }
    }
}

unsigned CPollSet::Ready(int index) const {
    return index >= 0 && index < Size() ? m_entries[static_cast<size_t>(index)].ready : 0;
}

int CPollSet::Error(int index) const {
    return index >= 0 && index < Size() ? m_entries[static_cast<size_t>(index)].error : 0;
}

SOCKET CPollSet::Fd(int index) const {
    return index >= 0 && index < Size() ? m_entries[static_cast<size_t>(index)].fd : INVALID_SOCKET;
}

}  // namespace Kordo
