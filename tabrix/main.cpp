// The Tabrix program: the start-up steps of its application object, then the
// main dialog, in its window when a display is there and wanted, else on the
// headless main loop with the terminal's prompt. The workbooks are those of
// the LibreOffice Calc on the pipe that "Tabrix.cfg" names.
#include <cstdio>
#include <memory>
#include <string>

#include "app/platform/terminal_ui.h"
#include "app/tabrix_app.h"
#include "app/window/toolkit.h"
#include "app/window/window_ui.h"
#ifdef TABRIX_HAS_CALC_HOST
#include "engine/calc/calc_host.h"
#include "engine/host/host_settings.h"
#endif

namespace {

std::shared_ptr<Tabrix::Host::RunningTable> MakeSpreadsheetHost(const std::string& configPath,
                                                                std::string* why) {
#ifdef TABRIX_HAS_CALC_HOST
    std::string pipe;
    if (!Tabrix::Host::ReadCalcPipeName(configPath, &pipe, why))
        return nullptr;
    return std::make_shared<Tabrix::Host::CalcHost>(pipe);
#else
    (void)configPath;
    *why = "this build has no LibreOffice Calc host";
    return nullptr;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Tabrix::TheApp().m_hostMaker = MakeSpreadsheetHost;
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
