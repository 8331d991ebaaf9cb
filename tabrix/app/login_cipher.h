// The login password's encryption: a 64-bit-block cipher of OpenSSL's EVP
// interface with an 8-byte key and an 8-byte IV and the interface's default
// block padding, the result as Base64 with a line feed after every 64
// characters and none at the end. Which cipher, and the key and the IV,
// must equal the configuration server's; they are settings of the section
// [LOGIN_CIPHER] of "Tabrix.cfg": CIPHER (an EVP name such as "DES-CBC" or
// "BF-CBC"), KEY and IV (16 hexadecimal digits each). They are never built
// in and never logged.
//
// The ciphers of that block size live in OpenSSL 3's legacy provider: the
// program fetches them from a library context of its own into which the
// legacy and default providers are loaded once, so the process's default
// context is left as it is.
//
// Threads: any thread. Key, IV, plain and encrypted texts are wiped when
// they go.
#pragma once

#include <string>

namespace Tabrix {

inline constexpr const char* kLoginCipherSection = "LOGIN_CIPHER";

struct LoginCipherSettings {
    std::string cipher;
    unsigned char key[8] = {};
    unsigned char iv[8] = {};

    LoginCipherSettings() = default;
    LoginCipherSettings(const LoginCipherSettings&) = delete;
    LoginCipherSettings& operator=(const LoginCipherSettings&) = delete;
    ~LoginCipherSettings();
};

// Reads [LOGIN_CIPHER] of the file: true, or false with *error naming the
// key that is missing or malformed (never its value).
bool ReadLoginCipherSettings(const char* configPath, LoginCipherSettings* settings, std::string* error);

// Encrypts the password into *encrypted (Base64 text): 1, or 0 with the
// failure logged at ERROR (and *encrypted empty).
int PasswordEncrypt(const LoginCipherSettings& settings, const std::string& password, std::string* encrypted);

// The BIO Base64 filter over a memory BIO: a line feed after every 64
// characters, the final one removed.
std::string base64(const unsigned char* data, size_t size);

}  // namespace Tabrix
