// The Tabrix program: the start-up steps of its application object, with the
// terminal's login prompt until the window layer provides the dialogs.
#include "app/platform/terminal_ui.h"
#include "app/tabrix_app.h"

int main(int argc, char** argv) {
    Tabrix::Platform::TerminalUi ui;
    return Tabrix::TheApp().InitInstance(argc, argv, ui);
}
