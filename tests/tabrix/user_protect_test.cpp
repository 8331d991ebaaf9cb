// The saved password's protection: the keyring when a Secret Service runs on
// the session bus (the CI starts a private D-Bus session with an unlocked
// gnome-keyring), the key file otherwise; and what counts as plain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/platform/user_protect.h"
#include "app/tabrix_app.h"
#include "tabrix_log_fixture.h"

using namespace Tabrix;
using Platform::ProtectSecret;
using Platform::UnprotectSecret;

namespace {

// Checks secrets at two levels: ProtectSecret and UnprotectSecret called directly, and CTabrixApp
// saving them to the configuration file and loading them back. The fixture puts the configuration
// file and the user's config home in separate folders under m_dir, and one test makes them
// coincide to provoke a refusal. Tests of the key file call NoSessionBus before protecting
// anything; the keyring test leaves the bus alone and skips itself when no service answers.
constexpr char kPurpose[] = "ZELXLS_PASSWORD";
constexpr char kSecret[] = "Pa55-w0rd!";

class UserProtectTest : public TabrixLogTest {
protected:
    void SetUp() override {
        TabrixLogTest::SetUp();
        setenv("XDG_CONFIG_HOME", (m_dir / "config-home").c_str(), 1);
        std::filesystem::create_directories(m_dir / "install/config");
        configPath = m_dir / "install/config/Tabrix.cfg";
        // The temporary stream closes at the end of this statement, so the section header is on
        // disk before the mode is set. The file starts out private to its owner because a wider
        // mode is what SavedAndHandWrittenPasswords uses to provoke a logged warning.
        std::ofstream(configPath) << "[CONNECTION_SETTINGS]\n";
        ::chmod(configPath.c_str(), 0600);
    }
    // Without a session bus the key file is the store.
    void NoSessionBus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    // Uses EXPECT rather than ASSERT because ASSERT macros need a void function. After a failure
    // the caller still gets whatever is in stored.
    std::string Protect(const std::string& plain) {
        std::string stored;
        std::string error;
        EXPECT_TRUE(ProtectSecret(kPurpose, plain, m_dir / "install/config", &stored, &error)) << error;
        return stored;
    }
    std::string configPath;
};

TEST_F(UserProtectTest, TheKeyFileProtectsAndIsCheckedAtEveryRead) {
    NoSessionBus();
    const std::string stored = Protect(kSecret);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    ASSERT_EQ(stored.rfind("{tabrix-keyfile}", 0), 0u);
    EXPECT_EQ(stored.find(kSecret), std::string::npos);
    const std::string keyPath = Platform::UserKeyPath();
    struct stat st;
    // Stops the test on failure, since st would otherwise be read uninitialised below.
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    std::string plain;
    std::string why;
    ASSERT_TRUE(UnprotectSecret(kPurpose, stored, &plain, &why)) << why;
    EXPECT_EQ(plain, kSecret);
    // Another purpose is other associated data: no secret.
    EXPECT_FALSE(UnprotectSecret("OTHER", stored, &plain, &why));

    // An altered blob does not decrypt.
    std::string bytes;
    // The marker "{tabrix-keyfile}" is 16 characters long, so the Base64 text starts at index 16.
    ASSERT_TRUE(Platform::Base64Decode(stored.substr(16), &bytes));
    // Flips one bit and keeps the length, so the text is still well-formed Base64 behind a valid
    // marker and only its content can make it fail.
    bytes[20] ^= 1;
    const std::string altered =
        "{tabrix-keyfile}" +
        Platform::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_FALSE(UnprotectSecret(kPurpose, altered, &plain, &why));

    // A key file others can read is refused.
    ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
    // The same text decrypted above, so the file's mode is the only thing that changed.
    EXPECT_FALSE(UnprotectSecret(kPurpose, stored, &plain, &why));
    EXPECT_NE(why.find("refused"), std::string::npos);
    ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);

    // A blob made with another key does not decrypt.
    std::filesystem::remove(keyPath);
    // With the key file gone, protecting again has to create a new key.
    const std::string other = Protect(kSecret);
    // Shows that the new key works, so the failure on the next line comes from the old blob and
    // not from a broken key file.
    EXPECT_TRUE(UnprotectSecret(kPurpose, other, &plain, &why));
    EXPECT_FALSE(UnprotectSecret(kPurpose, stored, &plain, &why));
}

TEST_F(UserProtectTest, TheKeyFileIsNeverInTheConfigurationFolder) {
    NoSessionBus();
    // Moves the config home so that its tabrix subfolder is the same folder passed below as the
    // configuration folder.
    setenv("XDG_CONFIG_HOME", (m_dir / "install").c_str(), 1);
    std::filesystem::create_directories(m_dir / "install/tabrix");
    std::string stored;
    std::string error;
    EXPECT_FALSE(ProtectSecret(kPurpose, kSecret, m_dir / "install/tabrix", &stored, &error));
    EXPECT_NE(error.find("folder of the configuration file"), std::string::npos);
}

// What SaveConnectionData writes is read back by LoadGlobalConfig; a value
// that is no protected text (written by hand, or not decrypting) is the
// plain password, with a warning that names only the key.
TEST_F(UserProtectTest, SavedAndHandWrittenPasswords) {
    NoSessionBus();
    CTabrixApp app;
    ScriptedUi ui;
    app.m_configPath = configPath;
    ASSERT_EQ(app.SaveConnectionData(configPath, "ANN", kSecret, "M1", ui), 1);
    EXPECT_TRUE(ui.Messages().empty());
    const std::string file = ReadWholeFile(configPath);
    EXPECT_EQ(file.find(kSecret), std::string::npos);
    EXPECT_NE(file.find("ZELXLS_USERNAME=ANN"), std::string::npos);
    ASSERT_EQ(app.LoadGlobalConfig(), 1);
    std::string user, password, member;
    app.GetLogin(&user, &password, &member);
    EXPECT_EQ(password, kSecret);
    // No such warning may exist yet, because the count of 3 further down covers the whole log and
    // must come from the loop alone.
    EXPECT_EQ(LogText().find("is not protected"), std::string::npos);

    const struct {
        const char* name;
        std::string value;
    } plains[] = {{"byHand", "hand-written"},
                  {"markerWithoutBase64", "{tabrix-keyfile}not base64!"},
                  {"keyringWithoutBus", "{tabrix-keyring}AAAAAAAAAAAAAAAAAAAAAA=="}};
    for (const auto& plain : plains) {
        ::chmod(configPath.c_str(), 0644);
        // Truncating an existing file keeps its permissions, so the 0644 set just before still
        // holds when the file is loaded.
        std::ofstream(configPath, std::ios::trunc)
            << "[CONNECTION_SETTINGS]\nZELXLS_PASSWORD=" << plain.value << "\n";
        ASSERT_EQ(app.LoadGlobalConfig(), 1);
        app.GetLogin(nullptr, &password, nullptr);
        // The text comes back whole, marker included: the second value is not valid Base64, and
        // the third is but has no bus to reach a keyring.
        EXPECT_EQ(password, plain.value) << plain.name;
    }
    const std::string log = LogText();
    // One warning of each kind for each of the three loads in the loop.
    EXPECT_EQ(
        CountOf(log,
                "the value of key \"ZELXLS_PASSWORD\" in section [CONNECTION_SETTINGS] is not protected"),
        3u);
    EXPECT_EQ(CountOf(log, "holds a password and can be read by other users"), 3u);
    EXPECT_EQ(log.find("hand-written"), std::string::npos);
    EXPECT_EQ(EventLogText().find("hand-written"), std::string::npos);
}

TEST_F(UserProtectTest, TheKeyringHoldsTheSavedPassword) {
    if (!Platform::SecretServiceAvailable())
        GTEST_SKIP() << "no Secret Service on the session bus (the CI runs this under dbus-run-session with "
                        "gnome-keyring)";
    CTabrixApp app;
    ScriptedUi ui;
    app.m_configPath = configPath;
    ASSERT_EQ(app.SaveConnectionData(configPath, "ANN", kSecret, "M1", ui), 1);
    const std::string file = ReadWholeFile(configPath);
    EXPECT_NE(file.find("ZELXLS_PASSWORD={tabrix-keyring}"), std::string::npos);
    EXPECT_EQ(file.find(kSecret), std::string::npos);
    // Looks for the encoded password too, since a secret merely put into Base64 would pass the
    // search above. The size less 1 drops the terminating null, leaving 10 bytes.
    EXPECT_EQ(file.find(Platform::Base64Encode(reinterpret_cast<const unsigned char*>(kSecret),
                                               sizeof kSecret - 1)),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Platform::UserKeyPath()));
    ASSERT_EQ(app.LoadGlobalConfig(), 1);
    std::string password;
    app.GetLogin(nullptr, &password, nullptr);
    EXPECT_EQ(password, kSecret);

    // Clearing the saved data removes the keyring item as well.
    const size_t at = file.find("{tabrix-keyring}");
    // Cuts the value from its marker up to the line end, out of the text read before clearing, as
    // the file will no longer hold it.
    const std::string stored = file.substr(at, file.find('\n', at) - at);
    ASSERT_EQ(app.SaveConnectionData(configPath, "", "", "", ui), 1);
    std::string plain;
    std::string why;
    // The purpose and the text are those of the earlier save, so what is left in the file does not
    // give the password back once the item is gone.
    EXPECT_FALSE(UnprotectSecret(kPurpose, stored, &plain, &why));
}

}  // namespace
