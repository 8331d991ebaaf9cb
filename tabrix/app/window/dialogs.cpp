/*
 * Builds the login prompt and the About box whole in their constructors, so a caller only has to
 * show them with ShowModal. The login controls start from a LoginFields value, and Fields reads
 * them back into a new one, leaving the caller's value alone. The buttons need no handlers here:
 * the toolkit ends the modal loop with the id of the button pressed, and the caller compares it
 * with the affirmative id before using Fields.
 */
#include "app/window/dialogs.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/window/wx_text.h"

namespace Tabrix::Window {

namespace {

// The control ids of the login prompt.
enum LoginControl : int {
    kUserField = 1002,
    kPasswordField = 1003,
    // ShowModal gives the button ids back as its result, 1004 for Login and 1005 for Exit, so a
    // test against wxID_OK would not match.
    kLoginButton = 1004,
    kExitButton = 1005,
    kSaveBox = 1006,
    kMemberField = 1007,
};

}  // namespace

LoginDialog::LoginDialog(wxWindow* parent, const LoginFields& fields)
    : wxDialog(parent, wxID_ANY, "Login", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
    m_user = new wxTextCtrl(this, kUserField, FromBytes(fields.user));
    m_password = new wxTextCtrl(this, kPasswordField, FromBytes(fields.password), wxDefaultPosition,
                                wxDefaultSize, wxTE_PASSWORD);
    m_member = new wxTextCtrl(this, kMemberField, FromBytes(fields.member));
    m_save = new wxCheckBox(this, kSaveBox, "Save Connection data");
    // fields.save is not looked at: the box opens ticked even when it holds false.
    m_save->SetValue(true);

    auto* grid = new wxFlexGridSizer(2, wxSize(8, 8));
    grid->AddGrowableCol(1);
    const std::pair<const char*, wxTextCtrl*> rows[] = {
        {"User Name", m_user}, {"Password", m_password}, {"Member", m_member}};
    for (const auto& [label, field] : rows) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(field, 1, wxEXPAND);
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* login = new wxButton(this, kLoginButton, "Login");
    login->SetDefault();
    buttons->Add(login, 0, wxRIGHT, 8);
    buttons->Add(new wxButton(this, kExitButton, "E&xit"));
    // These two calls let buttons with ids of our own end the dialog; Escape then counts as Exit.
    SetAffirmativeId(kLoginButton);
    SetEscapeId(kExitButton);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(grid, 0, wxEXPAND | wxALL, 12);
    top->Add(m_save, 0, wxLEFT | wxRIGHT, 12);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 12);
    SetSizerAndFit(top);
    // Replaces the minimum size that the first fit has set: at least 320 wide, the height left
    // free. The second Fit then sizes the window under that rule.
    SetMinSize(wxSize(320, -1));
    Fit();
    m_user->SetFocus();
}

LoginFields LoginDialog::Fields() const {
    LoginFields fields;
    fields.user = ToBytes(m_user->GetValue());
    fields.password = ToBytes(m_password->GetValue());
    fields.member = ToBytes(m_member->GetValue());
    fields.save = m_save->GetValue();
    return fields;
}

AboutDialog::AboutDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Informazioni su Tabrix", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    auto* texts = new wxBoxSizer(wxVERTICAL);
    texts->Add(new wxStaticText(this, wxID_ANY, kAboutVersion));
    texts->Add(new wxStaticText(this, wxID_ANY, "Tabrix spreadsheet listener"), 0, wxTOP, 8);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(
        new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)), 0,
        wxRIGHT, 12);
    row->Add(texts, 1);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(row, 0, wxALL, 12);
    top->Add(CreateButtonSizer(wxOK), 0, wxALIGN_RIGHT | wxALL, 12);
    SetSizerAndFit(top);
}

}  // namespace Tabrix::Window
