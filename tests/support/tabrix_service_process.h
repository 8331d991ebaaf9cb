// The tests' service server as a child process (the program the build
// names TABRIX_SERVICE_SERVER, tests/tabrix_e2e/service_server_main.cpp):
// the test sends it subscriptions, unsubscriptions and inquiries over its
// standard input (submissions too), and a reader thread keeps every line it writes (each
// callback of its listener, byte for byte in the recording event manager's
// form, and the answers to the commands). Kill ends it with SIGKILL, as a
// crash would; the destructor closes its input, waits for it and joins the
// reader.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_for.h"

class ServiceServerProcess {
public:
    ServiceServerProcess() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(TABRIX_SERVICE_SERVER, TABRIX_SERVICE_SERVER, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
        const std::string port = WaitReply("port ");
        m_port = port.empty() ? 0 : std::stoi(port);
    }
    ~ServiceServerProcess() {
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        if (m_reader.joinable())
            m_reader.join();
    }
    ServiceServerProcess(const ServiceServerProcess&) = delete;
    ServiceServerProcess& operator=(const ServiceServerProcess&) = delete;

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // The request's SID, ID or TID, -1 when it could not be sent.
    int Subscribe(const std::string& className, const std::string& data) {
        return Command("subscribe " + className + " " + Hex(data), "sid ");
    }
    int Inquire(const std::string& className, const std::string& data) {
        return Command("inquire " + className + " " + Hex(data), "id ");
    }
    int Submit(const std::string& className, const std::string& data) {
        return Command("submit " + className + " " + Hex(data), "tid ");
    }
    int Unsubscribe(int sid) { return Command("unsubscribe " + std::to_string(sid), "done "); }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }
    // The lines that start with prefix, in order.
    std::vector<std::string> LinesOf(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }
    // Waits until count lines start with prefix.
    bool WaitLines(const std::string& prefix, size_t count) {
        return WaitFor([&] { return LinesOf(prefix).size() >= count; });
    }

private:
    static std::string Hex(const std::string& data) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : data) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out.empty() ? "-" : out;
    }
    int Command(const std::string& line, const std::string& answer) {
        std::lock_guard<std::mutex> one(m_commandLock);
        const size_t before = LinesOf(answer).size();
        const std::string text = line + "\n";
        if (m_input < 0 || ::write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return -1;
        if (!WaitLines(answer, before + 1))
            return -1;
        return std::stoi(LinesOf(answer)[before].substr(answer.size()));
    }
    std::string WaitReply(const std::string& prefix) {
        if (!WaitLines(prefix, 1))
            return "";
        return LinesOf(prefix)[0].substr(prefix.size());
    }
    void Read(int fd) {
        std::string pending;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n <= 0)
                continue;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(fd);
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
    std::thread m_reader;
    std::mutex m_commandLock;  // one command answered at a time
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};
