/*
 * Shows modal dialogs on the main thread for whichever thread asks. OnMainThread runs the given
 * function directly, or queues it and sleeps on m_changed until it has run or Close has come
 * first; LoginDialog and MessageBox pass it the code that shows their dialog. m_lock guards
 * m_closed and each queued call's progress flags, and is not held while a dialog is up.
 */
#include "app/window/window_ui.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>

#include <memory>

#include "app/window/dialogs.h"
#include "app/window/wx_text.h"

namespace Tabrix::Window {

namespace {

long IconStyle(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return wxICON_ERROR;
        case MessageIcon::Warning:
            return wxICON_WARNING;
        default:
            return wxICON_INFORMATION;
    }
}

}  // namespace

bool WindowUi::Closed() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_closed;
}

bool WindowUi::OnMainThread(const std::function<void()>& show) {
    // Queueing here would make the main thread wait for itself. This way skips the m_closed test
    // below, so LoginDialog asks Closed itself.
    if (wxIsMainThread()) {
        show();
        return true;
    }
    // The call's progress, shared with the queued call, which may run after
    // the caller has given up on it.
    struct Call {
        bool started = false;
        bool abandoned = false;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_closed)
        return false;
    m_queue.CallAfter([this, call, &show] {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (call->abandoned)
                return;
            call->started = true;
        }
        show();
        std::lock_guard<std::mutex> guard(m_lock);
        call->done = true;
        m_changed.notify_all();
    });
    // A call that has started is waited for even after Close, because show lives in the caller's
    // frame. One that has not is marked abandoned under the same lock, so it returns later without
    // touching show.
    m_changed.wait(hold, [&] { return call->done || (m_closed && !call->started); });
    if (!call->done) {
        call->abandoned = true;
        return false;
    }
    return true;
}

int WindowUi::LoginDialog(LoginFields* fields) {
    int result = kDialogCancel;
    OnMainThread([&] {
        if (Closed())
            return;
        Window::LoginDialog dialog(wxTheApp->GetTopWindow(), *fields);
        m_open = &dialog;
        const int answer = dialog.ShowModal();
        m_open = nullptr;
        // Close may have come while the prompt was up: the answer is then Cancel and *fields keeps
        // its old contents.
        if (answer == dialog.GetAffirmativeId() && !Closed()) {
            *fields = dialog.Fields();
            result = kDialogOk;
        }
    });
    return result;
}

void WindowUi::MessageBox(const char* text, MessageIcon icon) {
    const wxString message = FromBytes(text);
    OnMainThread([&] {
        wxMessageDialog box(wxTheApp->GetTopWindow(), message, "Tabrix", wxOK | IconStyle(icon));
        box.ShowModal();
    });
}

void WindowUi::Close() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }
    if (m_open != nullptr)
        m_open->EndModal(wxID_CANCEL);
}

}  // namespace Tabrix::Window
