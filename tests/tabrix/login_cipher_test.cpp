// The login password's encryption against texts computed once with
// OpenSSL's command-line tool, e.g.
//   printf '%s' abcdefgh | openssl enc -des-cbc -K 0123456789abcdef
//       -iv fedcba9876543210 -base64 -provider legacy -provider default
// (one command line)
// (for Blowfish the 8-byte key is given twice: its key schedule repeats a
// short key, so K|K is the same key as K).
#include <gtest/gtest.h>

#include <fstream>

#include "app/login_cipher.h"
#include "tabrix_log_fixture.h"

using namespace Tabrix;

namespace {

const char kLong[] = "The quick brown fox jumps over the lazy dog; 0123456789 (60)!";

struct CipherCase {
    const char* cipher;
    const char* password;
    const char* encrypted;
};

const CipherCase kCases[] = {
    {"DES-CBC", "", "AijuyZH23gg="},
    {"DES-CBC", "a", "YtxYWo+OMys="},
    {"DES-CBC", "abcdefg", "l2CcywApYDg="},
    {"DES-CBC", "abcdefgh", "ilzyOVAU2+slJLUhj6vllQ=="},
    {"DES-CBC", "abcdefghi", "ilzyOVAU2+toCBtkq9tV4A=="},
    {"DES-CBC", "0123456789abcdef", "g3L75JI3lrQIQD3SrYqRzEZOFYesfuz6"},
    {"DES-CBC", kLong,
     "ILc/88diHh3T96yLVRcKXO21tkh1OHhLPUzT8lo1AnpjE4Gli31lKB+XY0MSqumg\nm4t87XkYoLFtbwOZc0yx1A=="},
    {"BF-CBC", "", "lUlxC7N6sy0="},
    {"BF-CBC", "a", "VI5bKhu3sfw="},
    {"BF-CBC", "abcdefg", "31p/nNGYnQg="},
    {"BF-CBC", "abcdefgh", "dSJYRPraFMuoT4SqrkL04w=="},
    {"BF-CBC", "abcdefghi", "dSJYRPraFMt2Q1Kkja6sKg=="},
    {"BF-CBC", "0123456789abcdef", "3iJfPzErLifWIhWfHf+pgBxdli9XTmL6"},
    {"BF-CBC", kLong,
     "tS12P4Poh93ty84O4awFXoRlmmq2EoeVWU9AyBSpu8VojAaJSQIU7MA1baOTuyZ5\nmtG0wgD4N3rZNooLCVkcqw=="},
};

class LoginCipherTest : public TabrixLogTest {
protected:
    bool Read(const std::string& section, std::string* error) {
        const std::string path = m_dir / "Tabrix.cfg";
        std::ofstream(path, std::ios::trunc) << "[LOGIN_CIPHER]\n" << section;
        return ReadLoginCipherSettings(path.c_str(), &settings, error);
    }
    LoginCipherSettings settings;
};

TEST_F(LoginCipherTest, EncryptsAsOpenSslsTool) {
    for (const CipherCase& c : kCases) {
        std::string error;
        ASSERT_TRUE(
            Read(std::string("CIPHER=") + c.cipher + "\nKEY=0123456789ABCDEF\nIV=fedcba9876543210\n", &error))
            << error;
        std::string encrypted;
        EXPECT_EQ(PasswordEncrypt(settings, c.password, &encrypted), 1);
        EXPECT_EQ(encrypted, c.encrypted) << c.cipher << " [" << c.password << "]";
    }
    // Neither key, IV, password nor result was logged.
    EXPECT_EQ(LogText().find("0123456789"), std::string::npos);
}

TEST_F(LoginCipherTest, MissingOrMalformedSettingsAreRefused) {
    const struct {
        const char* section;
        const char* error;
    } cases[] = {
        {"KEY=0123456789abcdef\nIV=fedcba9876543210\n", "key \"CIPHER\" is missing"},
        {"CIPHER=DES-CBC\nIV=fedcba9876543210\n", "key \"KEY\" is missing or not 16 hexadecimal digits"},
        {"CIPHER=DES-CBC\nKEY=0123456789abcdeg\nIV=fedcba9876543210\n", "key \"KEY\""},
        {"CIPHER=DES-CBC\nKEY=0123456789abcdef\nIV=fedcba98\n", "key \"IV\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Read(c.section, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("0123"), std::string::npos);
    }
    // A cipher without a 64-bit block is no login cipher.
    std::string error;
    ASSERT_TRUE(Read("CIPHER=AES-128-CBC\nKEY=0123456789abcdef\nIV=fedcba9876543210\n", &error));
    std::string encrypted;
    EXPECT_EQ(PasswordEncrypt(settings, "pw", &encrypted), 0);
    EXPECT_TRUE(encrypted.empty());
    EXPECT_NE(LogText().find("Error fetching the login cipher \"AES-128-CBC\""), std::string::npos);
}

}  // namespace
