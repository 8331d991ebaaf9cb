// Named pipes on Unix-domain SOCK_SEQPACKET sockets. A seqpacket socket
// keeps message boundaries but cuts a message that does not fit the read
// buffer; each end therefore learns a message's length first (MSG_PEEK |
// MSG_TRUNC) and keeps the rest of a long message for the next Receive.
#include "kordo/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kordo/platform.h"

namespace Kordo {
namespace {

constexpr char kSecondPipeSuffix = '\x02';
constexpr int kPipeListening = KORDO_ERROR_PIPE_LISTENING;

struct DirectorySetting {
    std::mutex mutex;
    std::string dir;  // empty: the default
};

DirectorySetting& Setting() {
    static DirectorySetting* setting = new DirectorySetting;  // outlives every static destructor
    return *setting;
}

std::string DefaultDirectory() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/kordo-pipes";
    return "/tmp/kordo-pipes-" + std::to_string(geteuid());
}

bool IsValidName(const char* name) {
    if (!name || !*name || *name == '.')
        return false;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Makes the private directory, or accepts an existing one only when it is a
// real directory of this user that nobody else may enter.
int EnsurePrivateDirectory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return static_cast<int>(TranslateSystemErrno(errno));
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return static_cast<int>(TranslateSystemErrno(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return KORDO_ERROR_ACCESS_DENIED;
    return 0;
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path))
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerIsThisUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Socket buffers of at least bytes; the system's larger defaults are kept.
void EnsureBuffers(int fd, int bytes) {
    for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
        int current = 0;
        socklen_t len = sizeof(current);
        if (getsockopt(fd, SOL_SOCKET, opt, &current, &len) == 0 && current < bytes)
            setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes));
    }
}

int SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0)
        return errno;
    return 0;
}

// True when nothing listens at path any more (connect refused): the socket
// file is a leftover of an end that did not close.
bool IsStaleSocket(const sockaddr_un& addr) {
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const bool stale =
        connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
    close(probe);
    return stale;
}

// True for a connection whose peer has closed it without sending anything.
bool HasHungUpSilently(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLRDHUP)))
        return false;
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool IsBrokenErrno(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN;
}

}  // namespace

CPipe::CPipe() = default;

CPipe::~CPipe() {
    Close();
}

void CPipe::SetPipeDirectory(const char* dir) {
    DirectorySetting& s = Setting();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dir = dir ? dir : "";
}

std::string CPipe::PipeDirectory() {
    DirectorySetting& s = Setting();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.dir.empty() ? DefaultDirectory() : s.dir;
}

int CPipe::Listen(End& end, const std::string& path, bool blocking, int bufferSize) {
    sockaddr_un addr;
    if (!MakeAddress(path, &addr))
        return KORDO_ERROR_INVALID_PARAMETER;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return static_cast<int>(TranslatePipeErrno(errno));
    int err = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        err = errno;
        struct stat st;
        // Only a socket file in the private directory that nobody listens at
        // any more is removed and taken over.
        if (err == EADDRINUSE && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            IsStaleSocket(addr) && unlink(path.c_str()) == 0)
            err = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    }
    struct stat st;
    if (err == 0 && (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0))
        err = errno;
    if (err == 0 && listen(fd, 4) != 0) {
        err = errno;
        unlink(path.c_str());
    }
    if (err != 0) {
        close(fd);
        return static_cast<int>(TranslatePipeErrno(err));
    }
    end.listenFd = fd;
    end.blocking = blocking;
    end.bufferSize = bufferSize;
    end.path = path;
    end.dev = st.st_dev;
    end.ino = st.st_ino;
    return 0;
}

int CPipe::TakePeer(End& end, bool wait) {
    for (;;) {
        if (wait) {
            pollfd p{end.listenFd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return static_cast<int>(TranslatePipeErrno(errno));
            }
        }
        const int fd =
            accept4(end.listenFd, nullptr, nullptr, SOCK_CLOEXEC | (end.blocking ? 0 : SOCK_NONBLOCK));
        if (fd < 0) {
            if (errno == EINTR || (wait && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return kPipeListening;
            return static_cast<int>(TranslatePipeErrno(errno));
        }
        if (!PeerIsThisUser(fd)) {
            // Refused; the pipe goes on listening for the right peer.
            close(fd);
            return KORDO_ERROR_ACCESS_DENIED;
        }
        if (HasHungUpSilently(fd)) {
            // An opener that gave up before it was taken (say, one that
            // retries a pair whose second pipe was not there yet).
            close(fd);
            continue;
        }
        EnsureBuffers(fd, end.bufferSize);
        end.connFd = fd;
        // One connection per name: later openers find no listener.
        close(end.listenFd);
        end.listenFd = -1;
        return 0;
    }
}

int CPipe::Connect(End& end, const std::string& path, bool blocking, int bufferSize) {
    sockaddr_un addr;
    if (!MakeAddress(path, &addr))
        return KORDO_ERROR_INVALID_PARAMETER;
    // Non-blocking while connecting: a busy pipe fails at once.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return static_cast<int>(TranslatePipeErrno(errno));
    int err = 0;
    while (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINTR) {
            err = static_cast<int>(TranslatePipeErrno(errno));
            break;
        }
    }
    if (err == 0 && !PeerIsThisUser(fd))
        err = KORDO_ERROR_ACCESS_DENIED;
    if (err == 0 && (err = SetBlocking(fd, blocking)) != 0)
        err = static_cast<int>(TranslatePipeErrno(err));
    if (err != 0) {
        close(fd);
        return err;
    }
    EnsureBuffers(fd, bufferSize);
    end.connFd = fd;
    end.blocking = blocking;
    end.bufferSize = bufferSize;
    return 0;
}

bool CPipe::Open(const char* name, bool server, OpenMode_t mode, bool blocking, int msgCount, int msgSize) {
    m_mode = mode;
    m_lastError = 0;
    if (mode < PIPE_READ || mode > PIPE_READ_WRITE) {
        m_lastError = KORDO_ERROR_INVALID_DATA;
        return false;
    }
    if (m_first.IsOpen() || m_second.IsOpen()) {
        m_lastError = KORDO_ERROR_ALREADY_EXISTS;
        return false;
    }
    const long long bufferSize = static_cast<long long>(msgCount) * msgSize;
    if (!IsValidName(name) || msgCount < 0 || msgSize < 0 || bufferSize > INT_MAX) {
        m_lastError = KORDO_ERROR_INVALID_PARAMETER;
        return false;
    }
    const int buffers = static_cast<int>(bufferSize);
    const std::string dir = PipeDirectory();
    const std::string first = dir + "/" + name;
    const std::string second = first + kSecondPipeSuffix;
    sockaddr_un probe;
    if (!MakeAddress(second, &probe)) {
        m_lastError = KORDO_ERROR_INVALID_PARAMETER;
        return false;
    }
    int err = 0;
    if (server) {
        if (mode == PIPE_READ_WRITE)
            m_creatingEnd = true;
        // The first pipe of a pair never waits for its peer at creation: the
        // opening end opens it before the second, so once the second has its
        // peer the first one's peer is already there.
        err = EnsurePrivateDirectory(dir);
        if (err == 0)
            err = Listen(m_first, first, blocking, buffers);
        if (err == 0 && mode != PIPE_READ_WRITE && blocking)
            err = TakePeer(m_first, true);
        if (err == 0 && mode == PIPE_READ_WRITE) {
            err = Listen(m_second, second, blocking, buffers);
            if (err == 0 && blocking)
                err = TakePeer(m_second, true);
            if (err == 0 && blocking)
                err = TakePeer(m_first, true);
        }
    } else {
        if (mode == PIPE_READ_WRITE)
            m_creatingEnd = false;
        err = Connect(m_first, first, blocking, buffers);
        if (err == 0 && mode == PIPE_READ_WRITE)
            err = Connect(m_second, second, blocking, buffers);
    }
    m_lastError = err;
    return err == 0;
}

int CPipe::CloseEnd(End& end) {
    int err = 0;
    // A descriptor is gone after close even when close reports an error, so
    // it is never kept for a second close that could hit a reused number.
    if (end.connFd >= 0 && close(end.connFd) != 0)
        err = errno;
    if (end.listenFd >= 0 && close(end.listenFd) != 0 && err == 0)
        err = errno;
    end.connFd = -1;
    end.listenFd = -1;
    struct stat st;
    // Removed only while the file is still the one this end created: a
    // newer end may have taken the name over.
    if (!end.path.empty() && lstat(end.path.c_str(), &st) == 0 && st.st_dev == end.dev &&
        st.st_ino == end.ino)
        unlink(end.path.c_str());
    end.path.clear();
    end.pending.clear();
    end.pendingOffset = 0;
    return err == 0 ? 0 : static_cast<int>(TranslatePipeErrno(err));
}

bool CPipe::Close() {
    m_lastError = 0;
    for (End* end : {&m_first, &m_second}) {
        if (!end->IsOpen() && end->path.empty())
            continue;
        m_lastError = CloseEnd(*end);
        if (m_lastError != 0)
            return false;
    }
    return true;
}

CPipe::MethRes_t CPipe::Receive(char* buffer, int size, int* received) {
    m_lastError = 0;
    if (m_mode != PIPE_READ && m_mode != PIPE_READ_WRITE) {
        m_lastError = KORDO_ERROR_READ_FAULT;
        return PIPE_ERROR;
    }
    if (!buffer || size < 0) {
        m_lastError = KORDO_ERROR_INVALID_PARAMETER;
        return PIPE_ERROR;
    }
    End& end = (m_second.IsOpen() && !m_creatingEnd) ? m_second : m_first;
    if (!end.IsOpen()) {
        m_lastError = KORDO_ERROR_INVALID_HANDLE;
        return PIPE_ERROR;
    }
    if (end.connFd < 0 && (m_lastError = TakePeer(end, end.blocking)) != 0)
        return PIPE_ERROR;

    auto result = [&](MethRes_t res, int err, size_t n) {
        m_lastError = err;
        if (received)
            *received = static_cast<int>(n);
        return res;
    };
    auto keepRest = [&]() {
        const size_t left = end.pending.size() - end.pendingOffset;
        const size_t n = std::min(left, static_cast<size_t>(size));
        memcpy(buffer, end.pending.data() + end.pendingOffset, n);
        end.pendingOffset += n;
        if (end.pendingOffset < end.pending.size())
            return result(PIPE_MORE_DATA, KORDO_ERROR_MORE_DATA, n);
        end.pending.clear();
        end.pendingOffset = 0;
        return result(PIPE_DONE, 0, n);
    };

    if (!end.pending.empty())
        return keepRest();

    ssize_t length;
    while ((length = recv(end.connFd, nullptr, 0, MSG_PEEK | MSG_TRUNC)) < 0 && errno == EINTR) {
    }
    if (length < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return result(PIPE_NO_DATA, KORDO_ERROR_NO_DATA, 0);
        if (IsBrokenErrno(errno))
            return result(PIPE_BROKEN, KORDO_ERROR_BROKEN_PIPE, 0);
        m_lastError = static_cast<int>(TranslatePipeErrno(errno));
        return PIPE_ERROR;
    }
    if (length == 0) {
        // An empty message, or the end of the connection when the peer is gone.
        pollfd p{end.connFd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)))
            return result(PIPE_BROKEN, KORDO_ERROR_BROKEN_PIPE, 0);
    }
    const bool fits = length <= size;
    char* target = buffer;
    if (!fits) {
        end.pending.resize(static_cast<size_t>(length));
        target = end.pending.data();
    }
    ssize_t n;
    while ((n = recv(end.connFd, target, fits ? static_cast<size_t>(size) : end.pending.size(), 0)) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) {
        end.pending.clear();
        if (IsBrokenErrno(errno))
            return result(PIPE_BROKEN, KORDO_ERROR_BROKEN_PIPE, 0);
        m_lastError = static_cast<int>(TranslatePipeErrno(errno));
        return PIPE_ERROR;
    }
    if (fits)
        return result(PIPE_DONE, 0, static_cast<size_t>(n));
    end.pending.resize(static_cast<size_t>(n));
    return keepRest();
}

CPipe::MethRes_t CPipe::Send(const char* data, int size, int* sent) {
    m_lastError = 0;
    if (m_mode != PIPE_WRITE && m_mode != PIPE_READ_WRITE) {
        m_lastError = KORDO_ERROR_WRITE_FAULT;
        return PIPE_ERROR;
    }
    if (size < 0 || (!data && size > 0)) {
        m_lastError = KORDO_ERROR_INVALID_PARAMETER;
        return PIPE_ERROR;
    }
    End& end = (m_second.IsOpen() && m_creatingEnd) ? m_second : m_first;
    if (!end.IsOpen()) {
        m_lastError = KORDO_ERROR_INVALID_HANDLE;
        return PIPE_ERROR;
    }
    if (end.connFd < 0 && (m_lastError = TakePeer(end, end.blocking)) != 0)
        return PIPE_ERROR;
    ssize_t n;
    while ((n = send(end.connFd, data, static_cast<size_t>(size), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n >= 0) {
        if (sent)
            *sent = static_cast<int>(n);
        return PIPE_DONE;
    }
    if (IsBrokenErrno(errno)) {
        m_lastError = KORDO_ERROR_BROKEN_PIPE;
        if (sent)
            *sent = 0;
        return PIPE_BROKEN;
    }
    m_lastError = static_cast<int>(TranslatePipeErrno(errno));
    return PIPE_ERROR;
}

}  // namespace Kordo
