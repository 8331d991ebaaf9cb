#include "app/window/toolkit.h"

#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <cstring>

#include "app/log.h"
#include "app/tabrix_dlg.h"
#include "app/window/window_loop.h"

namespace {

// The toolkit's application object: the program's own start-up steps run
// outside it, so it has nothing to initialise.
class TabrixWxApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// A failed check inside the toolkit goes to the program log, not to a
// dialog box that would stop the program.
void LogToolkitAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                      const wxString& message) {
    Tabrix::LogFormatted(Tabrix::kLogError, Tabrix::kEventIdEngine, "wxWidgets: %s(%d) %s: \"%s\" failed: %s",
                         file.utf8_str().data(), line, func.utf8_str().data(), cond.utf8_str().data(),
                         message.utf8_str().data());
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(TabrixWxApp);

namespace Tabrix::Window {

bool WindowWanted() {
    const char* headless = std::getenv("TABRIX_HEADLESS");
    if (headless != nullptr && headless[0] != '\0' && std::strcmp(headless, "0") != 0)
        return false;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

WindowToolkit::WindowToolkit(const char* programName) : m_programName(programName) {
    // The toolkit sees the program's name alone: the command line is the
    // program's own (login items), not the toolkit's options.
    wxSetAssertHandler(LogToolkitAssert);
    char* argv[] = {m_programName.data(), nullptr};
    int argc = 1;
    if (!wxEntryStart(argc, argv))
        return;
    if (!wxTheApp->CallOnInit()) {
        wxEntryCleanup();
        return;
    }
    wxTheApp->SetExitOnFrameDelete(false);
    m_started = true;
}

WindowToolkit::~WindowToolkit() {
    if (!m_started)
        return;
    wxTheApp->OnExit();
    wxEntryCleanup();
}

WindowHost::WindowHost(WindowUi& ui) : m_ui(ui) {}

WindowHost::~WindowHost() = default;

int WindowHost::RunDialog(CTabrixDlg& dialog) {
    m_loop = std::make_unique<WindowLoop>(dialog, m_ui);
    return dialog.DoModal(*m_loop, m_loop.get());
}

}  // namespace Tabrix::Window
