// A temporary installation of the Tabrix program for the tests that run it:
// <root>/bin/tabrix (a copy of the built program), <root>/config/Tabrix.cfg,
// <root>/log, the event-log file, and a runtime folder, a home and a
// configuration home of its own. The program runs with an environment made
// of these alone (no session bus), with standard input from /dev/null or
// from a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tabrix_log_fixture.h"
#include "temp_dir.h"
#include "wait_for.h"

class TabrixInstallation {
public:
    TabrixInstallation() {
        for (const char* folder : {"bin", "config", "log", "home", "run"})
            std::filesystem::create_directories(m_root / folder);
        ::chmod((m_root / "run").c_str(), 0700);
        std::filesystem::copy_file(TABRIX_PROGRAM, Program());
    }

    std::string Root() const { return m_root.path(); }
    std::string Program() const { return m_root / "bin/tabrix"; }
    std::string ConfigPath() const { return m_root / "config/Tabrix.cfg"; }
    std::string LogPath() const { return m_root / "log/Tabrix.log"; }
    std::string EventLogPath() const { return m_root / "events.log"; }
    std::string ConfigHome() const { return m_root / "home/.config"; }
    void WriteConfig(const std::string& text) const { std::ofstream(ConfigPath(), std::ios::trunc) << text; }
    std::string Config() const { return ReadWholeFile(ConfigPath()); }
    std::string Log() const { return ReadWholeFile(LogPath()); }
    std::string EventLog() const { return ReadWholeFile(EventLogPath()); }
    // What the program wrote to its standard output (its on-screen log when
    // headless) when started without a pseudo-terminal.
    std::string ScreenPath() const { return m_root / "screen.txt"; }
    std::string Screen() const { return ReadWholeFile(ScreenPath()); }

    std::vector<std::string> Environment() const {
        return {"HOME=" + (m_root / "home"),           "XDG_RUNTIME_DIR=" + (m_root / "run"),
                "XDG_CONFIG_HOME=" + ConfigHome(),     "TABRIX_EVENT_LOG_FILE=" + EventLogPath(),
                "ORVANTA_INSTALLATION_PATH=" + Root(), "PATH=/usr/bin:/bin"};
    }

    // Starts the program; ptyMaster: null for /dev/null as input, else it
    // receives the pseudo-terminal's master side; extraEnv adds to the
    // environment. The child's pid.
    pid_t Start(const std::vector<std::string>& args, int* ptyMaster,
                const std::vector<std::string>& extraEnv = {}) const {
        std::vector<std::string> env = Environment();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = {Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = ptyMaster != nullptr ? ::forkpty(ptyMaster, nullptr, nullptr, nullptr) : ::fork();
        if (pid == 0) {
            if (ptyMaster == nullptr) {
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, STDIN_FILENO);
                const int screen = ::open(ScreenPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(screen, STDOUT_FILENO);
            }
            if (::chdir(Root().c_str()) != 0)
                ::_exit(126);
            std::vector<char*> cargs, cenv;
            for (auto& a : argv)
                cargs.push_back(a.data());
            cargs.push_back(nullptr);
            for (auto& e : env)
                cenv.push_back(e.data());
            cenv.push_back(nullptr);
            ::execve(cargs[0], cargs.data(), cenv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Runs the program to its end with /dev/null as input: its exit status.
    int Run(const std::vector<std::string>& args = {}) const { return Wait(Start(args, nullptr)); }

    static int Wait(pid_t pid) {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    TempDir m_root{"tabrix-install"};
};

// Reads the pseudo-terminal until the text has appeared; what was read is
// kept in *seen.
inline bool ReadUntil(int fd, const std::string& text, std::string* seen) {
    return WaitFor([&] {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) == 1) {
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                seen->append(buffer, static_cast<size_t>(n));
        }
        return seen->find(text) != std::string::npos;
    });
}

inline void Type(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}
