// Real processes for the fault tests. A test binary plays the other side of a
// fault itself: it starts itself again (posix_spawn of /proc/self/exe) with a
// filter that runs one disabled test case, the child's role, and an
// environment flag that lets that case run. The parent talks to the child
// through two pipes: the child prints lines starting with "FAULT " on its
// standard output and ends once its standard input closes. The parent may
// stop, continue or kill the child at any moment; every child is reaped.
//
// A role is written as
//
//     TEST(FaultChild, DISABLED_Listener) {
//         if (!faulttest::IsChild("Listener")) GTEST_SKIP();
//         ...
//     }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace faulttest {

inline constexpr const char* kRoleVariable = "MIREL_FAULT_ROLE";
inline constexpr int kChildWaitMs = 20000;

inline constexpr const char* kParentVariable = "MIREL_FAULT_PARENT";

// Whether this process was started as the child of the named role. Such a
// child dies with its parent, even while it is stopped.
inline bool IsChild(const char* role) {
    const char* value = std::getenv(kRoleVariable);
    if (value == nullptr || std::strcmp(value, role) != 0) {
        return false;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = std::getenv(kParentVariable);
    if (parent == nullptr || std::atol(parent) != static_cast<long>(::getppid())) {
        ::_exit(3);  // the parent is gone already
    }
    return true;
}

// Child side: one line to the parent.
inline void Report(const std::string& line) {
    std::printf("FAULT %s\n", line.c_str());
    std::fflush(stdout);
}

// Child side: true once the parent has closed this process's standard input;
// waits at most ms.
inline bool ParentClosed(int ms) {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    if (::poll(&entry, 1, ms) <= 0) {
        return false;
    }
    char buffer[64];
    return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

inline int EnvInt(const char* name, int fallback = 0) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

// A child process running this binary in a role.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs the disabled case FaultChild.DISABLED_<role> with the role flag
    // and the extra variables set.
    bool Start(const std::string& role, const std::map<std::string, std::string>& variables = {}) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) {
            return false;
        }
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return false;
        }
        std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=FaultChild.DISABLED_" + role,
                                              "--gtest_also_run_disabled_tests"};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name != kRoleVariable && name != kParentVariable && variables.count(name) == 0) {
                environment.push_back(text);
            }
        }
        environment.push_back(std::string(kRoleVariable) + "=" + role);
        environment.push_back(std::string(kParentVariable) + "=" + std::to_string(::getpid()));
        for (const auto& [name, value] : variables) {
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> argv;
        for (std::string& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const int rc = ::posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (rc != 0) {
            m_pid = -1;
            ::close(toChild[1]);
            ::close(fromChild[0]);
            return false;
        }
        m_toChild = toChild[1];
        m_fromChild = fromChild[0];
        return true;
    }

    pid_t Pid() const { return m_pid; }

    // The rest of the next "FAULT <prefix>" line; other lines are passed
    // over. Nothing on time-out or once the child's output has ended.
    std::optional<std::string> ReadLine(const std::string& prefix, int ms = kChildWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const std::string wanted = "FAULT " + prefix;
        for (;;) {
            size_t end;
            while ((end = m_pending.find('\n')) != std::string::npos) {
                const std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                if (line.compare(0, wanted.size(), wanted) == 0) {
                    return line.substr(wanted.size());
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || m_fromChild < 0) {
                return std::nullopt;
            }
            pollfd entry{m_fromChild, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(m_fromChild, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Parent side: one line (a newline is added) to the child's standard
    // input, which the child may read as commands.
    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (m_toChild >= 0 && done < text.size()) {
            const ssize_t n = ::write(m_toChild, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return done == text.size();
    }

    bool Signal(int signal) { return m_pid > 0 && ::kill(m_pid, signal) == 0; }

    // Stops the child and returns once the system reports it stopped.
    bool Stop() {
        int status = 0;
        return Signal(SIGSTOP) && ::waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
    }

    // Kills the child with SIGKILL and reaps it; true when it died of it.
    bool Kill() {
        if (m_pid <= 0) {
            ClosePipes();
            return false;
        }
        ::kill(m_pid, SIGKILL);
        const int status = Reap();
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Closes the child's standard input and waits up to ms for it to end;
    // kills it after that. The child's exit status, or -1 when it did not
    // exit by itself.
    int Finish(int ms = kChildWaitMs) {
        if (m_pid <= 0) {
            return -1;
        }
        if (m_toChild >= 0) {
            ::close(m_toChild);
            m_toChild = -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
        ClosePipes();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int Reap() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        ClosePipes();
        return status;
    }
    void ClosePipes() {
        if (m_toChild >= 0) {
            ::close(m_toChild);
            m_toChild = -1;
        }
        if (m_fromChild >= 0) {
            ::close(m_fromChild);
            m_fromChild = -1;
        }
    }

    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    std::string m_pending;
};

}  // namespace faulttest
