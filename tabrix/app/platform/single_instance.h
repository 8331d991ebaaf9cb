// One running instance per user. The first start takes an exclusive flock on
// "Tabrix.lock" and listens on the UNIX socket "Tabrix.sock", both in the
// user's runtime folder ($XDG_RUNTIME_DIR, or /tmp/tabrix-<uid> made 0700
// when that is unset); files are opened with O_NOFOLLOW and the folder must
// belong to the user with no access for group or others. A later start finds
// the lock taken, connects to the socket, sends the one command "activate"
// and ends. The first instance accepts only peers of its own uid
// (SO_PEERCRED) and only that command; it hands it to the activation
// handler on its listening thread.
//
// Threads: Acquire and the destructor on the main thread; the handler runs
// on the listening thread, which the destructor stops and joins.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace Tabrix::Platform {

class SingleInstance {
public:
    enum class Result {
        First,      // this process holds the lock
        Activated,  // another instance runs and took the command
        NotFound,   // the lock is held but no instance answered
        Failed,     // the runtime folder or the lock file is unusable (*error says why)
    };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Result Acquire(std::function<void()> onActivate, std::string* error);

    // The folder that holds the lock and the socket; empty on failure.
    static std::string RuntimeFolder(std::string* error);

private:
    void Serve();

    int m_lockFd = -1;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    std::string m_socketPath;
    std::function<void()> m_onActivate;
    std::thread m_listener;
};

}  // namespace Tabrix::Platform
