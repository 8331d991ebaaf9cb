#include "app/window/window_loop.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include "app/log.h"
#include "app/tabrix_app.h"
#include "app/window/dialogs.h"
#include "app/window/window_ui.h"
#include "app/window/wx_text.h"

namespace Tabrix::Window {

namespace {

// The entries of menu 128: its menus, each entry's id and text (id 0 for a
// separator), and whether it is a check mark.
struct MenuEntry {
    int id;
    const char* text;
    bool check;
};
struct MenuTable {
    const char* title;
    std::vector<MenuEntry> entries;
};
const MenuTable kMenu128[] = {
    {"&File",
     {{kMenuLogin, "&Login", false},
      {kMenuReload, "&Reload Configuration", false},
      {0, "", false},
      {kMenuExit, "E&xit", false}}},
    {"&Config", {{kMenuAutologon, "Au&tologon...", true}}},
    {"&Help", {{kMenuAbout, "&About...", false}}},
};

// The toolkit takes ids below 0x7fff only: a menu command's item has the
// command's id less this.
constexpr int kMenuItemOffset = 30000;

// How often the loop looks at the close signals' flag, and how soon it
// looks again whether the main loop may end.
constexpr int kSignalPollMs = 100;

int ItemOf(int command) {
    return command - kMenuItemOffset;
}

}  // namespace

// A window timer: its tick on the main thread with its id.
class WindowLoop::WindowTimer : public wxTimer {
public:
    WindowTimer(int id, std::function<void(int)> onTick) : m_id(id), m_onTick(std::move(onTick)) {}
    void SetTick(std::function<void(int)> onTick) { m_onTick = std::move(onTick); }
    void Notify() override {
        // A copy: the tick may set this timer again.
        const std::function<void(int)> onTick = m_onTick;
        onTick(m_id);
    }

private:
    const int m_id;
    std::function<void(int)> m_onTick;
};

WindowLoop::WindowLoop(CTabrixDlg& dialog, WindowUi& ui) : m_dialog(dialog), m_ui(ui) {
    m_frame =
        new wxFrame(nullptr, wxID_ANY, "Tabrix", wxDefaultPosition, wxSize(640, 480), wxDEFAULT_FRAME_STYLE);
    m_list = new wxListBox(m_frame, 1001, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                           wxLB_SINGLE | wxLB_HSCROLL | wxLB_NEEDED_SB);
    m_menu = new wxMenuBar;
    for (const MenuTable& table : kMenu128) {
        auto* menu = new wxMenu;
        for (const MenuEntry& entry : table.entries) {
            if (entry.id == 0)
                menu->AppendSeparator();
            else
                menu->Append(ItemOf(entry.id), entry.text, wxEmptyString,
                             entry.check ? wxITEM_CHECK : wxITEM_NORMAL);
        }
        m_menu->Append(menu, table.title);
    }
    m_frame->SetMenuBar(m_menu);
    m_frame->Bind(wxEVT_MENU, &WindowLoop::OnMenu, this);
    m_frame->Bind(wxEVT_CLOSE_WINDOW, &WindowLoop::OnCloseWindow, this);
    m_frame->Bind(wxEVT_ACTIVATE, &WindowLoop::OnActivate, this);
    wxTheApp->SetTopWindow(m_frame);
    m_signalPoll = std::make_unique<WindowTimer>(0, [this](int) {
        if (m_signals.Take())
            m_dialog.PostClose();
    });
    m_signalPoll->Start(kSignalPollMs);
    m_exitRetry = std::make_unique<WindowTimer>(0, [this](int) { ExitWhenOutermost(); });
}

WindowLoop::~WindowLoop() {
    {
        std::lock_guard<std::mutex> hold(m_postLock);
        m_accepting = false;
    }
    m_signalPoll->Stop();
    m_exitRetry->Stop();
    for (auto& [id, timer] : m_timers)
        timer->Stop();
    m_timers.clear();
    wxTheApp->SetTopWindow(nullptr);
    m_frame->Unbind(wxEVT_MENU, &WindowLoop::OnMenu, this);
    m_frame->Unbind(wxEVT_CLOSE_WINDOW, &WindowLoop::OnCloseWindow, this);
    m_frame->Unbind(wxEVT_ACTIVATE, &WindowLoop::OnActivate, this);
    // Deleted at once: no main loop runs any more to delete it later.
    delete m_frame;
}

bool WindowLoop::Post(std::function<void()> work) {
    std::lock_guard<std::mutex> hold(m_postLock);
    if (!m_accepting)
        return false;
    m_queue.CallAfter([work = std::move(work)] { work(); });
    return true;
}

bool WindowLoop::SetTimer(int id, int32_t periodMs, std::function<void(int)> onTick) {
    if (periodMs <= 0)
        return false;
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        it = m_timers.emplace(id, std::make_unique<WindowTimer>(id, onTick)).first;
    else
        it->second->SetTick(std::move(onTick));
    return it->second->Start(periodMs);
}

void WindowLoop::KillTimer(int id) {
    // Stopped, not deleted: the tick that kills its own timer still runs.
    auto it = m_timers.find(id);
    if (it != m_timers.end())
        it->second->Stop();
}

void WindowLoop::AddLine(const std::string& line) {
    const int at = m_list->Append(FromBytes(line));
    m_list->SetSelection(at);
    m_list->EnsureVisible(at);
}

void WindowLoop::ClearLines() {
    m_list->Clear();
}

void WindowLoop::Flash(bool on) {
    if (on && !m_frame->IsActive())
        m_frame->RequestUserAttention(wxUSER_ATTENTION_INFO);
}

bool WindowLoop::Confirm(const char* text) {
    wxMessageDialog question(m_frame, FromBytes(text), "Tabrix", wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION);
    const bool yes = question.ShowModal() == wxID_YES;
    LogFormatted(kLogDebug, kEventIdNone, "Window: \"%s\" answered %s", text, yes ? "Yes" : "No");
    return yes;
}

int WindowLoop::Run() {
    m_frame->Show();
    m_frame->Raise();
    wxTheApp->OnRun();
    return m_status;
}

void WindowLoop::Quit(int status) {
    {
        std::lock_guard<std::mutex> hold(m_postLock);
        m_accepting = false;
        m_status = status;
    }
    m_ui.Close();
    m_frame->Hide();
    ExitWhenOutermost();
}

void WindowLoop::ExitWhenOutermost() {
    // Quit may run inside a modal dialog's loop (the prompt that it has just
    // cancelled): the toolkit would end that loop alone. The main loop ends
    // once it is the one running again.
    if (wxEventLoopBase::GetActive() == wxTheApp->GetMainLoop())
        wxTheApp->ExitMainLoop();
    else
        m_exitRetry->StartOnce(kSignalPollMs);
}

void WindowLoop::EnableLoginMenu(bool enable) {
    m_menu->Enable(ItemOf(kMenuLogin), enable);
    m_menu->Enable(ItemOf(kMenuReload), enable);
}

void WindowLoop::CheckAutologon(bool checked) {
    m_menu->Check(ItemOf(kMenuAutologon), checked);
}

void WindowLoop::OnMenu(wxCommandEvent& event) {
    const int command = event.GetId() + kMenuItemOffset;
    if (command == kMenuAbout) {
        AboutDialog about(m_frame);
        about.ShowModal();
        return;
    }
    m_dialog.OnMenuCommand(command);
    // The toolkit ticked the entry already; the dialog's flag decides.
    if (command == kMenuAutologon)
        CheckAutologon(m_dialog.IsAutoLogon());
}

void WindowLoop::OnCloseWindow(wxCloseEvent& event) {
    // The close sequence asks first; the window goes when the dialog ends.
    if (event.CanVeto()) {
        event.Veto();
        m_dialog.PostClose();
        return;
    }
    Quit(kExitDone);
}

void WindowLoop::OnActivate(wxActivateEvent& event) {
    if (event.GetActive() && !m_frame->IsIconized())
        m_dialog.OnActivate();
    event.Skip();
}

}  // namespace Tabrix::Window
