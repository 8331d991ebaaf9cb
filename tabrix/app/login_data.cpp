// The login data: from "Tabrix.cfg" (with its protected password) or from
// the command line, the login prompt, and saving them back.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "app/ini_file.h"
#include "app/log.h"
#include "app/platform/user_protect.h"
#include "app/tabrix_app.h"
#include "app/text_utils.h"

namespace Tabrix {

namespace {

// Longer values are shortened silently, not refused; the limit counts bytes.
std::string Cut(const std::string& text) {
    return text.substr(0, std::min(text.size(), kLoginValueMax));
}

// Changes ASCII letters only, whatever the locale; bytes of other characters stay as they are.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A path without a folder, such as "Tabrix.cfg", gives an empty string.
std::string ConfigFolder(const std::string& configPath) {
    return std::filesystem::path(configPath).parent_path().string();
}

}  // namespace

// The three values are copied under one lock, so they come from the same SetLogin call. A null
// pointer skips that value.
void CTabrixApp::GetLogin(std::string* user, std::string* password, std::string* member) {
    std::lock_guard<std::mutex> hold(m_loginLock);
    if (user != nullptr)
        *user = m_user;
    if (password != nullptr)
        *password = m_password;
    if (member != nullptr)
        *member = m_member;
}

// The old password is wiped before the new one is assigned, so the password argument must not
// refer to m_password itself.
void CTabrixApp::SetLogin(const std::string& user, const std::string& password, const std::string& member) {
    std::lock_guard<std::mutex> hold(m_loginLock);
    m_user = Cut(user);
    Platform::WipeSecret(m_password);
    m_password = Cut(password);
    m_member = Cut(member);
}

// Missing or empty keys are only reported, and the result is still 1; 0 means that an exception
// was caught.
int CTabrixApp::LoadGlobalConfig() {
    try {
        CIniFile ini;
        const char* path = m_configPath.c_str();
        char value[kIniValueSize];
        auto read = [&](const char* key) {
            ini.GetKeyValue(path, kConnectionSection, key, value, sizeof value);
            std::string text = TrimSpaces(value);
            // A key that is present but blank is reported the same way as a missing one.
            if (text.empty())
                ReportWarningEventEx(
                    kEventIdPostManager,
                    FormatText("Unable to find key \"%s\" in section [%s] of file \"%s\"%s", key,
                               kConnectionSection, path,
                               std::strcmp(key, "ZELXLS_AUTOLOGON") == 0 ? ". Value \"0\" will be used" : "")
                        .c_str());
            return text;
        };
        m_autoLogon = DecimalToInt32(read("ZELXLS_AUTOLOGON").c_str()) != 0;
        const std::string user = read("ZELXLS_USERNAME");
        std::string stored = read(kPasswordKey);
        const std::string member = read("ZELXLS_MEMBER");
        // The member name was read last, but the tail of a longer password text may still lie
        // behind it in the buffer.
        OPENSSL_cleanse(value, sizeof value);
        std::string password;
        std::string why;
        // An empty value is not passed to UnprotectSecret; it simply means no password, without
        // the warning about plain text.
        if (stored.empty() || Platform::UnprotectSecret(kPasswordKey, stored, &password, &why)) {
            Platform::WipeSecret(stored);
        } else {
            // A password written by hand keeps working, but is reported.
            password = std::move(stored);
            LogFormatted(
                kLogWarning, kEventIdNone,
                "CTabrixApp::LoadGlobalConfig(): the value of key \"%s\" in section [%s] is not protected "
                "(%s); it is used as a plain password",
                kPasswordKey, kConnectionSection, why.c_str());
            // LogFormatted sends only ERROR lines to the event log, so this warning needs a call
            // of its own.
            ReportWarningEventEx(
                kEventIdPostManager,
                FormatText("The value of key \"%s\" in section [%s] of file \"%s\" is not protected",
                           kPasswordKey, kConnectionSection, path)
                    .c_str());
        }
        struct stat st;
        // 044 is the read bit of the group and of others: mode 0640 is reported, 0600 is not. A
        // failing stat skips the check without stopping the load.
        if (!password.empty() && ::stat(path, &st) == 0 && (st.st_mode & 044) != 0)
            LogFormatted(
                kLogWarning, kEventIdNone,
                "CTabrixApp::LoadGlobalConfig(): file \"%s\" holds a password and can be read by other "
                "users (mode %03o)",
                path, static_cast<unsigned>(st.st_mode & 0777));
        SetLogin(user, password, member);
        Platform::WipeSecret(password);
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdPostManager, "%s",
                     "Exception handled in CTabrixApp::LoadGlobalConfig()");
        return 0;
    }
}

// Returns the text between the first occurrence of the key, which includes its "=", and the next
// ";". For "USER=ANNA;" that is "ANNA", with *begin 5 and *end 9. A value without a closing ";"
// counts as not found, and both positions stay npos.
std::string CommandLineValue(const std::string& line, const char* key, size_t* begin, size_t* end) {
    *begin = *end = std::string::npos;
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + std::strlen(key);
    // The key ends the line, so there is no value to look for.
    if (start + 1 > line.size())
        return std::string();
    const size_t stop = line.find(';', start + 1);
    if (stop == std::string::npos)
        return std::string();
    *begin = start;
    *end = stop;
    return line.substr(start, stop - start);
}

// Replaces the whole login: a key that is not found is reported and stored as empty, not taken
// from the configuration file. Automatic logon is switched on, so DoLogon skips the prompt when
// user and member were both given.
void CTabrixApp::ExtractLoginParameters(const std::string& commandLine) {
    size_t begin;
    size_t end;
    std::string member = Cut(CommandLineValue(commandLine, "MEMBER=", &begin, &end));
    std::string user = Cut(CommandLineValue(commandLine, "USER=", &begin, &end));
    std::string password = Cut(CommandLineValue(commandLine, "PASSWORD=", &begin, &end));
    for (auto [value, key] :
         {std::pair{&member, "MEMBER"}, std::pair{&user, "USER"}, std::pair{&password, "PASSWORD"}})
        if (value->empty())
            ReportWarningEventEx(kEventIdPostManager,
                                 FormatText("Unable to find key %s in commandline", key).c_str());
    if (!password.empty())
        LogFormatted(
            kLogWarning, kEventIdNone, "%s",
            "CTabrixApp::ExtractLoginParameters(): a password was given on the command line; other users "
            "of this computer may have seen it");
    SetLogin(user, password, member);
    Platform::WipeSecret(password);
    m_autoLogon = true;
}

// The prompt is skipped only with automatic logon and both user and member present; an empty
// password does not bring it up. Otherwise the dialog starts with the current login filled in.
int CTabrixApp::DoLogon(UiPort& ui) {
    try {
        LoginFields fields;
        GetLogin(&fields.user, &fields.password, &fields.member);
        if (m_autoLogon && !fields.user.empty() && !fields.member.empty())
            return kDialogOk;
        return PromptLogon(ui, &fields);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CTabrixApp::DoLogon()");
        return kDialogCancel;
    }
}

// The caller's fields serve as both the dialog's initial values and its result. Cancelling leaves
// the stored login and the file untouched.
int CTabrixApp::PromptLogon(UiPort& ui, LoginFields* shown) {
    try {
        LoginFields& fields = *shown;
        if (ui.LoginDialog(&fields) != kDialogOk)
            return kDialogCancel;
        // User and member are upper-cased, while the password below keeps its case.
        fields.user = Upper(Cut(fields.user));
        fields.member = Upper(Cut(fields.member));
        fields.password = Cut(fields.password);
        // The login is set before saving, so it holds for this run even if the file cannot be
        // written.
        SetLogin(fields.user, fields.password, fields.member);
        // Without the save choice the three keys are written empty, which removes a login saved
        // earlier.
        if (fields.save)
            SaveConnectionData(m_configPath, fields.user, fields.password, fields.member, ui);
        else
            SaveConnectionData(m_configPath, "", "", "", ui);
        return kDialogOk;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CTabrixApp::PromptLogon()");
        return kDialogCancel;
    }
}

// Each key is written on its own, and each failure gets its own log line and message box without
// stopping the rest. The result is 1 even then; 0 means that an exception was caught.
int CTabrixApp::SaveConnectionData(const std::string& file, const std::string& user,
                                   const std::string& password, const std::string& member, UiPort& ui) {
    try {
        CIniFile ini;
        char previous[kIniValueSize];
        // Read before the loop overwrites it, because the old value is needed to release its
        // keyring item.
        ini.GetKeyValue(file.c_str(), kConnectionSection, kPasswordKey, previous, sizeof previous);
        std::string stored;
        bool protectedOk = true;
        // An empty password needs no protection: stored stays empty and protectedOk stays true, so
        // the key is blanked.
        if (!password.empty()) {
            std::string error;
            protectedOk =
                Platform::ProtectSecret(kPasswordKey, password, ConfigFolder(file), &stored, &error);
            if (!protectedOk)
                LogFormatted(kLogError, kEventIdNone,
                             "CTabrixApp::SaveConnectionData(): the password cannot be protected: %s",
                             error.c_str());
        }
        struct Item {
            const char* key;
            const std::string* value;
            const char* shown;
            const char* box;
        };
        // The shown text of the password is empty, so not even its protected form reaches the log.
        // The value pointers refer to the parameters and to stored, which outlive the loop.
        const Item items[] = {
            {"ZELXLS_USERNAME", &user, user.c_str(), "Error saving User Name!"},
            {kPasswordKey, &stored, "", "Error saving Password!"},
            {"ZELXLS_MEMBER", &member, member.c_str(), "Error saving Member!"},
        };
        for (const Item& item : items) {
            // Comparing addresses picks out the password item. When protection failed, SetKeyValue
            // is not called for it, so the file keeps its old value and the failure is reported
            // below.
            const bool ok =
                (item.value != &stored || protectedOk) &&
                ini.SetKeyValue(file.c_str(), kConnectionSection, item.key, item.value->c_str()) != 0;
            if (ok)
                continue;
            const std::string text = FormatText(
                "CTabrixApp::SaveConnectionData(): SetKeyValue() failed. Config file=\"%s\". Section=\"%s\". "
                "Key=\"%s\". Value=\"%s\"",
                file.c_str(), kConnectionSection, item.key, item.shown);
            LogFormatted(kLogError, kEventIdEngine, "%s", text.c_str());
            ui.MessageBox(item.box, MessageIcon::Error);
        }
        // The keyring item of the value replaced is of no use any more.
        if (protectedOk && stored != previous)
            Platform::ForgetSecret(previous);
        // The old value may be a plain password written by hand, which LoadGlobalConfig accepts.
        OPENSSL_cleanse(previous, sizeof previous);
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "Exception handled in CTabrixApp::SaveConnectionData()");
        return 0;
    }
}

}  // namespace Tabrix
