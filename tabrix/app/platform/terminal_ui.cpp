#include "app/platform/terminal_ui.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/platform/visible_text.h"

namespace Tabrix::Platform {

namespace {

// One line from standard input without its line end; false at its end.
bool ReadLine(std::string* line) {
    line->clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n' || c == '\r')
            return true;
        line->push_back(c);
    }
}

void Write(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Asks with the current value shown; an empty answer keeps it. A secret's
// echo goes off before its prompt shows, so an answer typed as soon as the
// prompt appears is neither shown nor lost; no change of mode discards
// input already typed.
bool Ask(const char* label, std::string* value, bool secret) {
    termios saved{};
    const bool hide = secret && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hide) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    Write(std::string(label) + (secret || value->empty() ? "" : " [" + VisibleText(value->c_str()) + "]") +
          ": ");
    std::string answer;
    const bool got = ReadLine(&answer);
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        Write("\n");
    }
    if (!got) {
        WipeSecret(answer);
        return false;
    }
    if (!answer.empty() || secret) {
        WipeSecret(*value);
        *value = std::move(answer);
    }
    return true;
}

}  // namespace

int TerminalUi::LoginDialog(LoginFields* fields) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (::isatty(STDIN_FILENO) != 1)
        return kDialogCancel;
    Write("Login\n");
    std::string save;
    if (!Ask("User Name", &fields->user, false) || !Ask("Password", &fields->password, true) ||
        !Ask("Member", &fields->member, false) || !Ask("Save Connection data (Y/n)", &save, false))
        return kDialogCancel;
    fields->save = save.empty() || save[0] == 'y' || save[0] == 'Y';
    return kDialogOk;
}

void TerminalUi::MessageBox(const char* text, MessageIcon icon) {
    static const char* const kTitles[] = {"Error", "Warning", "Information"};
    std::fprintf(stderr, "Tabrix %s: %s\n", kTitles[static_cast<int>(icon)], VisibleText(text).c_str());
}

}  // namespace Tabrix::Platform
