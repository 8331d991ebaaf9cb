// UiPort: the program's login prompt and message boxes, behind the small
// interface that the window layer implements with real dialogs. The headless
// form (platform/terminal_ui.h) asks on the terminal; ScriptedUi answers from
// a script, for tests.
//
// Threads: the prompt is shown on the thread that asks for it (the main
// thread at start-up, the spread manager later), one at a time.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/user_protect.h"

namespace Tabrix {

inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

enum class MessageIcon { Error, Warning, Information };

// The fields of the login prompt. The password is wiped when they go.
struct LoginFields {
    std::string user;
    std::string password;
    std::string member;
    bool save = true;  // "Save Connection data", ticked when the prompt opens

    LoginFields() = default;
    LoginFields(const LoginFields&) = default;
    LoginFields& operator=(const LoginFields&) = default;
    ~LoginFields() { Platform::WipeSecret(password); }
};

class UiPort {
public:
    virtual ~UiPort() = default;
    // Shows the prompt filled with *fields: kDialogOk with the fields as
    // given, or kDialogCancel.
    virtual int LoginDialog(LoginFields* fields) = 0;
    virtual void MessageBox(const char* text, MessageIcon icon) = 0;
};

// Answers each prompt with the next scripted answer (Cancel when none is
// left) and keeps every prompt's fields as shown and every message box.
class ScriptedUi : public UiPort {
public:
    struct Answer {
        int result = kDialogOk;
        LoginFields fields;
    };

    void Push(const Answer& answer) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers.push_back(answer);
    }
    int LoginDialog(LoginFields* fields) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_shown.push_back(*fields);
        if (m_answers.empty())
            return kDialogCancel;
        const Answer answer = m_answers.front();
        m_answers.pop_front();
        if (answer.result == kDialogOk)
            *fields = answer.fields;
        return answer.result;
    }
    void MessageBox(const char* text, MessageIcon) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.emplace_back(text);
    }
    std::vector<LoginFields> Shown() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_shown;
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_messages;
    }

private:
    std::mutex m_lock;
    std::deque<Answer> m_answers;
    std::vector<LoginFields> m_shown;
    std::vector<std::string> m_messages;
};

}  // namespace Tabrix
