// The headless UiPort: with a terminal on standard input it asks there for
// the user, the password (without echo), the member and whether to save
// them, and writes message boxes to standard error; without one every
// prompt answers Cancel.
//
// Threads: one prompt at a time (a lock of its own).
#pragma once

#include <mutex>

#include "app/ui_port.h"

namespace Tabrix::Platform {

class TerminalUi : public UiPort {
public:
    int LoginDialog(LoginFields* fields) override;
    void MessageBox(const char* text, MessageIcon icon) override;

private:
    std::mutex m_lock;
};

}  // namespace Tabrix::Platform
