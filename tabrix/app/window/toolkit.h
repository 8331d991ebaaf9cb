// The window layer's entry: starting and ending wxWidgets, and the
// DialogHost that runs the main dialog in its window. This folder is the only
// code of the program that uses the toolkit.
//
// Threads: everything here on the main thread. Lifetime: the toolkit is
// started before the first prompt (the login at start-up) and ended after
// the dialog and every thread that asks for prompts are gone.
#pragma once

#include <memory>
#include <string>

#include "app/dialog_host.h"

namespace Tabrix::Window {

class WindowLoop;
class WindowUi;

// True when a window can be shown and is wanted: a display is named
// (DISPLAY or WAYLAND_DISPLAY) and TABRIX_HEADLESS is unset, empty or "0".
bool WindowWanted();

class WindowToolkit {
public:
    explicit WindowToolkit(const char* programName);
    ~WindowToolkit();
    WindowToolkit(const WindowToolkit&) = delete;
    WindowToolkit& operator=(const WindowToolkit&) = delete;

    // False when the toolkit could not start (the display cannot be opened).
    bool Started() const { return m_started; }

private:
    std::string m_programName;
    bool m_started = false;
};

// Keeps the window past the dialog's end, as DoModal asks; it goes with the
// host, before the toolkit ends.
class WindowHost : public DialogHost {
public:
    explicit WindowHost(WindowUi& ui);
    ~WindowHost() override;
    int RunDialog(CTabrixDlg& dialog) override;

private:
    WindowUi& m_ui;
    std::unique_ptr<WindowLoop> m_loop;
};

}  // namespace Tabrix::Window
