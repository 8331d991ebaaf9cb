// WindowLoop: the main dialog's MainLoop and IDialogWindow on the toolkit:
// the frame titled "Tabrix" (resizable, with minimise and maximise) whose one
// control, a list box, is the on-screen log; menu 128 with its entries; the
// window timers as toolkit timers; the attention request for flashing; the
// Yes/No question as a message box. Work posted from other threads goes
// through the toolkit's event queue. SIGINT and SIGTERM ask to close as the
// window's close box does: the question is asked.
//
// Threads: Post from any thread; everything else on the main thread.
// Lifetime: made before the dialog runs, ended after DoModal returned (the
// dialog still kills its timers and stops flashing after the loop ends).
#pragma once

#include <wx/event.h>

#include <map>
#include <memory>
#include <mutex>

#include "app/main_loop.h"
#include "app/platform/close_signals.h"
#include "app/tabrix_dlg.h"

class wxFrame;
class wxListBox;
class wxMenuBar;

namespace Tabrix::Window {

class WindowUi;

class WindowLoop : public MainLoop, public IDialogWindow {
public:
    WindowLoop(CTabrixDlg& dialog, WindowUi& ui);
    ~WindowLoop() override;
    WindowLoop(const WindowLoop&) = delete;
    WindowLoop& operator=(const WindowLoop&) = delete;

    bool Post(std::function<void()> work) override;
    bool SetTimer(int id, int32_t periodMs, std::function<void(int)> onTick) override;
    void KillTimer(int id) override;
    void AddLine(const std::string& line) override;
    void ClearLines() override;
    void Flash(bool on) override;
    bool Confirm(const char* text) override;
    int Run() override;
    void Quit(int status) override;

    void EnableLoginMenu(bool enable) override;
    void CheckAutologon(bool checked) override;

private:
    class WindowTimer;

    void ExitWhenOutermost();
    void OnMenu(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnActivate(wxActivateEvent& event);

    CTabrixDlg& m_dialog;
    WindowUi& m_ui;
    wxFrame* m_frame = nullptr;  // the toolkit's; destroyed with the loop
    wxListBox* m_list = nullptr;
    wxMenuBar* m_menu = nullptr;
    std::map<int, std::unique_ptr<WindowTimer>> m_timers;
    Platform::CloseSignals m_signals;
    std::unique_ptr<WindowTimer> m_signalPoll;
    std::unique_ptr<WindowTimer> m_exitRetry;
    int m_status = 0;

    std::mutex m_postLock;
    bool m_accepting = true;  // Post queues work until Quit
    wxEvtHandler m_queue;     // the target of posted work
};

}  // namespace Tabrix::Window
