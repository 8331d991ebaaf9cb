// The Tabrix program: the start-up steps of its application object, then the
// main dialog, here on the headless main loop with the terminal's prompt.
#include "app/platform/terminal_ui.h"
#include "app/tabrix_app.h"

int main(int argc, char** argv) {
    Tabrix::Platform::TerminalUi ui;
    return Tabrix::TheApp().InitInstance(argc, argv, ui);
}
