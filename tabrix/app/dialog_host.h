// DialogHost: what runs the main dialog at the last start-up step. The
// window layer gives one that shows the window on the toolkit's main loop;
// without one the program runs the dialog on the headless loop.
//
// Threads: RunDialog on the main thread, which it keeps until the dialog
// has ended.
#pragma once

namespace Tabrix {

class CTabrixDlg;

class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Opens the dialog and runs it to its end: the exit status.
    virtual int RunDialog(CTabrixDlg& dialog) = 0;
};

}  // namespace Tabrix
