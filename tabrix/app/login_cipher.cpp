/*
 * Reads a cipher name, key and IV from the configuration file and encrypts the login password with
 * them into Base64 text. ReadLoginCipherSettings fills the settings, PasswordEncrypt takes them,
 * fetches the cipher from a private library context and passes the encrypted bytes to base64. That
 * context is the one piece of state that calls share. Reading reports failure through *error,
 * while encrypting and encoding catch their exceptions and hand back an empty text.
 */
#include "app/login_cipher.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app/ini_file.h"
#include "app/log.h"
#include "app/platform/user_protect.h"
#include "app/text_utils.h"

namespace Tabrix {

namespace {

// The program's own library context, with the legacy and default providers;
// it lives as long as the process.
OSSL_LIB_CTX* CipherContext() {
    // Initialised once, even when several threads arrive together. A null result is kept as well,
    // so a failed load is not retried while the process runs.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        // Loading a provider explicitly stops OpenSSL from activating the default one by itself,
        // so both are named.
        if (made == nullptr || OSSL_PROVIDER_load(made, "legacy") == nullptr ||
            OSSL_PROVIDER_load(made, "default") == nullptr) {
            LogFormatted(kLogError, kEventIdNone, "%s",
                         "Error loading the OpenSSL legacy and default providers");
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return made;
    }();
    return context;
}

// Takes exactly 16 digits of either case, without prefix or spaces, so callers trim first. On a
// bad digit the bytes before it have already been written to out.
bool ParseHex8(const char* text, unsigned char* out) {
    if (std::strlen(text) != 16)
        return false;
    for (int i = 0; i < 16; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return false;
        // The even digit sets the high half and clears the low one, the odd digit is merged in:
        // "3f" gives 0x30, then 0x3f.
        out[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? digit << 4 : out[i / 2] | digit);
    }
    return true;
}

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is about to
// die.
LoginCipherSettings::~LoginCipherSettings() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
}

bool ReadLoginCipherSettings(const char* configPath, LoginCipherSettings* settings, std::string* error) {
    CIniFile ini;
    char value[kIniValueSize];
    bool ok = true;
    ini.GetKeyValue(configPath, kLoginCipherSection, "CIPHER", value, sizeof value);
    settings->cipher = TrimSpaces(value);
    if (settings->cipher.empty()) {
        *error = "key \"CIPHER\" is missing";
        ok = false;
    }
    ini.GetKeyValue(configPath, kLoginCipherSection, "KEY", value, sizeof value);
    // Testing ok first keeps the message of the first bad key; later keys are still read but
    // cannot replace it.
    if (ok && !ParseHex8(TrimSpaces(value), settings->key)) {
        *error = "key \"KEY\" is missing or not 16 hexadecimal digits";
        ok = false;
    }
    ini.GetKeyValue(configPath, kLoginCipherSection, "IV", value, sizeof value);
    if (ok && !ParseHex8(TrimSpaces(value), settings->iv)) {
        *error = "key \"IV\" is missing or not 16 hexadecimal digits";
        ok = false;
    }
    // The same buffer held KEY and then IV, so its full size is wiped, not just the length of the
    // last text.
    OPENSSL_cleanse(value, sizeof value);
    if (!ok)
        *error = "[" + std::string(kLoginCipherSection) + "] of file \"" + configPath + "\": " + *error;
    return ok;
}

int PasswordEncrypt(const LoginCipherSettings& settings, const std::string& password,
                    std::string* encrypted) {
    encrypted->clear();
    try {
        OSSL_LIB_CTX* context = CipherContext();
        // The null test matters: a fetch with a null context would search the process's default
        // context instead.
        std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
            context != nullptr ? EVP_CIPHER_fetch(context, settings.cipher.c_str(), nullptr) : nullptr);
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
        // A cipher of variable key length (Blowfish, CAST5, RC2) is set to
        // 8 bytes; the block and the IV must be 8 bytes.
        const bool usable = cipher && ctx && EVP_CIPHER_get_block_size(cipher.get()) == 8 &&
                            EVP_CIPHER_get_iv_length(cipher.get()) == 8 &&
                            EVP_EncryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) == 1 &&
                            (EVP_CIPHER_CTX_get_key_length(ctx.get()) == 8 ||
                             EVP_CIPHER_CTX_set_key_length(ctx.get(), 8) == 1);
        // OpenSSL reads as many key and IV bytes as the cipher asks for, so any length but 8 would
        // run past the arrays in the settings. The first init above binds the cipher without a
        // key, because the key length must be set before the key is given.
        if (!usable) {
            LogFormatted(kLogError, kEventIdNone,
                         "Error fetching the login cipher \"%s\": it must be a cipher "
                         "with a 64-bit block, an 8-byte key and an 8-byte IV",
                         settings.cipher.c_str());
            return 0;
        }
        // Padding adds 1 to 8 bytes, so 8 spare bytes are enough: 10 characters become 16 bytes,
        // and 8 characters also become 16.
        std::vector<unsigned char> out(password.size() + 8);
        int n = 0;
        int tail = 0;
        // A null cipher keeps the cipher and key length chosen above and adds the key and IV.
        if (EVP_EncryptInit_ex2(ctx.get(), nullptr, settings.key, settings.iv, nullptr) != 1) {
            LogFormatted(kLogError, kEventIdNone, "%s", "Error calling EVP_EncryptInit_ex2");
            return 0;
        }
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &n,
                              reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<int>(password.size())) != 1) {
            LogFormatted(kLogError, kEventIdNone, "%s", "Error calling EVP_EncryptUpdate");
            OPENSSL_cleanse(out.data(), out.size());
            return 0;
        }
        // Update wrote whole blocks only. For 10 characters n is 8, and this call writes the last
        // 2 with 6 bytes of padding, so tail is 8.
        if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
            LogFormatted(kLogError, kEventIdNone, "%s", "Error calling EVP_EncryptFinal_ex");
            OPENSSL_cleanse(out.data(), out.size());
            return 0;
        }
        *encrypted = base64(out.data(), static_cast<size_t>(n + tail));
        OPENSSL_cleanse(out.data(), out.size());
        // Even an empty password encrypts to one block, so an empty text here means that the
        // encoding failed.
        return encrypted->empty() ? 0 : 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CTabrixDlg::PasswordEncrypt");
        return 0;
    }
}

std::string base64(const unsigned char* data, size_t size) {
    try {
        BIO* encoder = BIO_new(BIO_f_base64());
        BIO* memory = BIO_new(BIO_s_mem());
        if (encoder == nullptr || memory == nullptr) {
            // BIO_free accepts null, so whichever of the two was made is released.
            BIO_free(encoder);
            BIO_free(memory);
            return std::string();
        }
        BIO* chain = BIO_push(encoder, memory);
        std::string text;
        // The flush makes the filter write its last incomplete group and the closing line feed;
        // without it the text would be cut short.
        if (BIO_write(chain, data, static_cast<int>(size)) == static_cast<int>(size) &&
            BIO_flush(chain) == 1) {
            // The buffer belongs to the memory BIO, so it is copied and wiped before the chain is
            // freed.
            BUF_MEM* buffer = nullptr;
            BIO_get_mem_ptr(memory, &buffer);
            text.assign(buffer->data, buffer->length);
            OPENSSL_cleanse(buffer->data, buffer->length);
        }
        BIO_free_all(chain);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CTabrixDlg::base64");
        return std::string();
    }
}

}  // namespace Tabrix
