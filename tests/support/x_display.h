// An X server of the tests' own (Xvfb on a free display number, no TCP, no
// window manager) and the X tools run against it: xdotool to find windows,
// size them and type, ImageMagick's import for screenshots.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wait_for.h"

// True when the program can be found on the PATH.
inline bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class XvfbDisplay {
public:
    // Starts the server; Display() is empty when it did not start.
    XvfbDisplay() {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "1024x768x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // The server writes its display number once it takes connections.
        std::string number;
        char c;
        while (::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~XvfbDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& Display() const { return m_display; }

    // Runs a shell command against this display: its standard output.
    std::string Run(const std::string& command) const {
        std::string out;
        if (FILE* pipe = ::popen(("DISPLAY=" + m_display + " " + command + " 2>/dev/null").c_str(), "r")) {
            char buffer[256];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }

    // The ids of the visible windows with exactly that title, but other.
    std::vector<std::string> FindWindows(const std::string& title, const std::string& other = "") const {
        std::vector<std::string> ids;
        std::istringstream out(Run("xdotool search --onlyvisible --name '^" + title + "$'"));
        for (std::string id; std::getline(out, id);)
            if (!id.empty() && id != other)
                ids.push_back(id);
        return ids;
    }
    std::string FindWindow(const std::string& title, const std::string& other = "") const {
        const std::vector<std::string> ids = FindWindows(title, other);
        return ids.empty() ? std::string() : ids[0];
    }
    // Waits for a visible window with that title, but other: its id, or empty.
    std::string WaitWindow(const std::string& title, const std::string& other = "") const {
        std::string id;
        WaitFor([&] {
            id = FindWindow(title, other);
            if (id.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return !id.empty();
        });
        return id;
    }
    bool WaitWindowGone(const std::string& title) const {
        return WaitFor([&] {
            const bool gone = FindWindow(title).empty();
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return gone;
        });
    }
    // Focuses the window and types the keys (xdotool key names) into it.
    void Keys(const std::string& window, const std::string& keys) const {
        Run("xdotool windowfocus " + window + " key --delay 50 " + keys);
    }
    void Type(const std::string& window, const std::string& text) const {
        Run("xdotool windowfocus " + window + " type --delay 50 '" + text + "'");
    }
    // How many pixels of the rectangle of the screenshot are not the near
    // white background of a list or a dialog (text, a selected line).
    int MarkedPixels(const std::string& png, int x, int y, int width, int height) const {
        const std::string count =
            Run("convert " + png + " -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                std::to_string(x) + "+" + std::to_string(y) +
                " -colorspace Gray -threshold 90% -negate -format '%[fx:mean*w*h]' info:");
        return count.empty() ? -1 : static_cast<int>(std::stod(count));
    }
    bool Screenshot(const std::string& png) const {
        Run("import -window root " + png);
        return ::access(png.c_str(), R_OK) == 0;
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};
