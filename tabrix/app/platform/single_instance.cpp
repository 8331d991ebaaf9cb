/*
 * Lets one process at a time be the first instance for a runtime folder: a file lock decides
 * which, and a Unix socket beside it carries a later process's request to the first. Acquire takes
 * the lock before it touches the socket file, then starts a thread in Serve, which runs until the
 * destructor writes to a pipe. A process that finds the lock held sends the command instead and
 * waits for a one-byte answer.
 */
#include "app/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Tabrix::Platform {

namespace {

constexpr char kActivate[] = "activate";

// Reads errno, so call it before anything else can change it.
std::string Errno(const char* what, const std::string& path) {
    return std::string(what) + " \"" + path + "\": " + std::strerror(errno);
}

// The folder must be a real folder of ours that nobody else can enter.
bool CheckPrivateFolder(const std::string& path, bool create, std::string* error) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = Errno("cannot create", path);
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        *error = Errno("cannot read", path);
        return false;
    }
    // lstat does not follow links, so a symbolic link to a folder fails here too. The mask covers
    // group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        *error = "folder \"" + path + "\" is not a private folder of this user";
        return false;
    }
    return true;
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // Equal length is refused as well, since the terminating NUL needs the last byte.
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Sends the command to the running instance: true when it took it.
bool SendActivate(const std::string& path) {
    sockaddr_un address;
    if (!SocketAddress(path, &address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(sizeof kActivate - 1);
    if (sent) {
        ::shutdown(fd, SHUT_WR);
        char ack;
        pollfd entry{fd, POLLIN, 0};
        // Sent bytes may still sit unread in the socket, so only the answer counts. A peer that
        // closes without one makes recv return 0, which reads as not taken.
        sent = ::poll(&entry, 1, 5000) == 1 && ::recv(fd, &ack, 1, 0) == 1;
    }
    ::close(fd);
    return sent;
}

}  // namespace

std::string SingleInstance::RuntimeFolder(std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative path counts as unset. An absolute one that fails the check is an error, with no
    // fallback to the folder under /tmp.
    if (runtime != nullptr && runtime[0] == '/') {
        const std::string path = runtime;
        return CheckPrivateFolder(path, false, error) ? path : std::string();
    }
    const std::string path = "/tmp/tabrix-" + std::to_string(::getuid());
    return CheckPrivateFolder(path, true, error) ? path : std::string();
}

SingleInstance::Result SingleInstance::Acquire(std::function<void()> onActivate, std::string* error) {
    const std::string folder = RuntimeFolder(error);
    if (folder.empty())
        return Result::Failed;
    const std::string lockPath = folder + "/Tabrix.lock";
    m_socketPath = folder + "/Tabrix.sock";
    sockaddr_un address;
    if (!SocketAddress(m_socketPath, &address)) {
        *error = "socket path \"" + m_socketPath + "\" is too long";
        return Result::Failed;
    }
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        *error = Errno("cannot open", lockPath);
        return Result::Failed;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Taken before close, which may change errno.
        const bool held = errno == EWOULDBLOCK;
        if (!held)
            *error = Errno("cannot lock", lockPath);
        ::close(m_lockFd);
        m_lockFd = -1;
        if (!held)
            return Result::Failed;
        return SendActivate(m_socketPath) ? Result::Activated : Result::NotFound;
    }
    // We hold the lock: a socket file left by a crashed instance is stale.
    ::unlink(m_socketPath.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 4) != 0 || ::pipe2(m_wakeFd, O_CLOEXEC) != 0) {
        *error = Errno("cannot listen on", m_socketPath);
        return Result::Failed;
    }
    // Stored before the thread starts, so Serve can read it without a lock.
    m_onActivate = std::move(onActivate);
    m_listener = std::thread([this] { Serve(); });
    return Result::First;
}

// Handles one connection at a time and runs the callback on this thread. The answer goes out after
// the callback returns, so a callback slower than the sender's 5 seconds makes the sender report
// failure.
void SingleInstance::Serve() {
    for (;;) {
        pollfd entries[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before accept, so a shutdown goes ahead of waiting connections.
        if (entries[1].revents != 0)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool ours =
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
        char command[sizeof kActivate] = {};
        size_t got = 0;
        pollfd entry{fd, POLLIN, 0};
        // A stream may deliver the 8 letters in pieces, such as 3 and then 5; each piece gets up
        // to 2 seconds.
        while (ours && got < sizeof command - 1 && ::poll(&entry, 1, 2000) == 1) {
            const ssize_t n = ::recv(fd, command + got, sizeof command - 1 - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (ours && got == sizeof kActivate - 1 && std::memcmp(command, kActivate, got) == 0) {
            if (m_onActivate)
                m_onActivate();
            ::send(fd, "1", 1, MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

SingleInstance::~SingleInstance() {
    if (m_listener.joinable()) {
        // The value is never read; Serve only looks at whether the pipe is ready.
        const char byte = 0;
        (void)!::write(m_wakeFd[1], &byte, 1);
        m_listener.join();
    }
    for (int fd : {m_wakeFd[0], m_wakeFd[1]})
        if (fd >= 0)
            ::close(fd);
    // The thread has ended by now, so the descriptors are out of use. The socket file goes while
    // the lock is still held; released earlier, a new first instance could lose its fresh socket
    // file here.
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(m_socketPath.c_str());
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

}  // namespace Tabrix::Platform
