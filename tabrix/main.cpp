// The Tabrix program: the start-up steps of its application object, then the
// main dialog, in its window when a display is there and wanted, else on the
// headless main loop with the terminal's prompt.
#include <cstdio>

#include "app/platform/terminal_ui.h"
#include "app/tabrix_app.h"
#include "app/window/toolkit.h"
#include "app/window/window_ui.h"

int main(int argc, char** argv) {
    if (Tabrix::Window::WindowWanted()) {
        Tabrix::Window::WindowToolkit toolkit(argv[0]);
        if (toolkit.Started()) {
            Tabrix::Window::WindowUi ui;
            Tabrix::Window::WindowHost host(ui);
            return Tabrix::TheApp().InitInstance(argc, argv, ui, &host);
        }
        std::fprintf(stderr, "tabrix: the display cannot be opened: running headless\n");
    }
    Tabrix::Platform::TerminalUi ui;
    return Tabrix::TheApp().InitInstance(argc, argv, ui);
}
