// WindowUi: the login prompt and the message boxes as the toolkit's modal
// dialogs. A prompt asked for on another thread (the spread manager's
// re-login) is shown on the main thread while the asking thread waits; once
// the window has closed, the prompt on screen is cancelled and every later
// one answers Cancel at once, so a thread that waits for a prompt can still
// be joined.
//
// Threads: LoginDialog and MessageBox from any thread; Close on the main
// thread. Lifetime: inside the toolkit's (WindowToolkit), past every thread
// that asks for prompts.
#pragma once

#include <wx/event.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/ui_port.h"

class wxDialog;

namespace Tabrix::Window {

class WindowUi : public UiPort {
public:
    int LoginDialog(LoginFields* fields) override;
    void MessageBox(const char* text, MessageIcon icon) override;
    // Cancels the prompt on screen and those asked for from now on.
    void Close();

private:
    // Runs show on the main thread, the caller waiting for its end: false
    // when the window closed before it could run.
    bool OnMainThread(const std::function<void()>& show);
    bool Closed();

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_closed = false;
    wxDialog* m_open = nullptr;  // the prompt on screen; main thread only
    wxEvtHandler m_queue;        // the target of the calls to the main thread
};

}  // namespace Tabrix::Window
