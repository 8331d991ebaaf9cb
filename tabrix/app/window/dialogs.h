// The program's two small dialog boxes: the login prompt (title "Login") and
// the About box (title "Informazioni su Tabrix").
//
// Threads: the main thread only, like every window of the toolkit.
#pragma once

#include <wx/dialog.h>

#include "app/ui_port.h"

class wxCheckBox;
class wxTextCtrl;

namespace Tabrix::Window {

inline constexpr const char* kAboutVersion = "Tabrix Versione 3.0.1.0";

class LoginDialog : public wxDialog {
public:
    // Filled with *fields; "Save Connection data" ticked when it opens.
    LoginDialog(wxWindow* parent, const LoginFields& fields);
    // The fields as they are now.
    LoginFields Fields() const;

private:
    wxTextCtrl* m_user;
    wxTextCtrl* m_password;
    wxTextCtrl* m_member;
    wxCheckBox* m_save;
};

class AboutDialog : public wxDialog {
public:
    explicit AboutDialog(wxWindow* parent);
};

}  // namespace Tabrix::Window
