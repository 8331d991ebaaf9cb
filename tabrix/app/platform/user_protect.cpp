/*
 * Turns a secret into a marked text and back, either through a keyring item or through a blob
 * encrypted under a per-user key file. ProtectSecret tries the keyring first and falls back to the
 * key file, while UnprotectSecret chooses by the marker in the text, so a value stays tied to the
 * store that took it. Between calls the state lives in the keyring and the key file, not in this
 * code. Base64 and the marker form the outer layer of both kinds, and outputs are assigned after
 * the last step that can fail.
 */
#include "app/platform/user_protect.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace Tabrix::Platform {

namespace {

// Saved texts begin with one of these markers; changing one leaves the values already stored under
// it unrecognised.
constexpr char kKeyringMarker[] = "{tabrix-keyring}";
constexpr char kKeyFileMarker[] = "{tabrix-keyfile}";
constexpr unsigned char kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kLookupIdSize = 16;

// With SECRET_SCHEMA_NONE the schema name takes part in the match, so renaming it hides items
// already stored. The null entry ends the attribute list.
const SecretSchema kSchema = {"org.tabrix.ConnectionPassword",
                              SECRET_SCHEMA_NONE,
                              {{"id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"uid", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// The destructor wipes the key on every way out of a function, early error returns included.
struct Key {
    unsigned char bytes[kKeySize];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string Uid() {
    return std::to_string(::getuid());
}

// Purpose "login" and uid 1000 give "Tabrix login uid=1000". Decryption must build the same bytes,
// so a blob fails its tag check under another purpose or uid.
std::string AssociatedData(const char* purpose) {
    return std::string("Tabrix ") + purpose + " uid=" + Uid();
}

bool StartsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares unequal, so it needs no length check first.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both indexes within 0..15 for bytes from 0x80 up: 0xAF gives "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads the key, refusing a file that is not ours alone. false with *error.
bool ReadKey(const std::string& path, Key* key, std::string* error) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
    // descriptor, so the file examined is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the key file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // The mask 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
    if (ok && (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
               st.st_size != static_cast<off_t>(kKeySize))) {
        *error = "key file \"" + path + "\" refused: it must be a 32-byte file of this user with mode 0600";
        ok = false;
    }
    if (ok && ::read(fd, key->bytes, kKeySize) != static_cast<ssize_t>(kKeySize)) {
        *error = "cannot read the key file \"" + path + "\"";
        ok = false;
    }
    ::close(fd);
    return ok;
}

// Makes the key file when it does not exist yet, then reads it.
bool ReadOrCreateKey(const std::string& path, Key* key, std::string* error) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // Parent folders get the default mode; just the last one is made 0700. The result in ec is not
    // looked at because mkdir fails next if the parent is missing.
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create \"" + folder.string() + "\": " + std::strerror(errno);
        return false;
    }
    // O_EXCL joins the existence test and the creation in one step, so an existing key is never
    // overwritten; EEXIST leads on to ReadKey.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Key fresh;
        // A short write counts as failure, and fsync comes before the key's first use so that no
        // blob is made under a key not yet flushed.
        const bool written = RAND_bytes(fresh.bytes, kKeySize) == 1 &&
                             ::write(fd, fresh.bytes, kKeySize) == static_cast<ssize_t>(kKeySize) &&
                             ::fsync(fd) == 0;
        ::close(fd);
        // A partial file left behind would fail ReadKey's size check on later calls and block the
        // creation of a new one.
        if (!written) {
            ::unlink(path.c_str());
            *error = "cannot write the key file \"" + path + "\"";
            return false;
        }
    } else if (errno != EEXIST) {
        *error = "cannot create the key file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    // A new key is read back through the same owner, mode and size checks as an old one.
    return ReadKey(path, key, error);
}

// AES-256-GCM of in with the key; encrypt or decrypt (which checks the tag).
bool Gcm(bool encrypt, const Key& key, const unsigned char* nonce, const std::string& aad,
         const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0;
    // The order matters: cipher, nonce length, key and nonce, associated data (null output), then
    // the text. The -1 keeps the direction set by the first call. When decrypting, out is filled
    // before the tag is checked, so a caller must discard it on false.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce, -1) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) != 1)
        return false;
    // The expected tag has to be in place before the final call, which compares it.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1)
        return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1)
        return false;
    // When encrypting, the tag exists only after the final call.
    return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

bool ProtectWithKeyFile(const char* purpose, const std::string& plain, const std::string& forbiddenFolder,
                        std::string* stored, std::string* error) {
    const std::string path = UserKeyPath();
    if (path.empty()) {
        *error = "neither XDG_CONFIG_HOME nor HOME is set";
        return false;
    }
    std::error_code ec;
    // weakly_canonical resolves links and dots and accepts a folder that does not exist yet. The
    // test comes before ReadOrCreateKey, so a refusal creates nothing.
    if (!forbiddenFolder.empty() &&
        std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path(), ec) ==
            std::filesystem::weakly_canonical(forbiddenFolder, ec)) {
        *error = "the key file would lie in the folder of the configuration file";
        return false;
    }
    Key key;
    if (!ReadOrCreateKey(path, &key, error))
        return false;
    // A 10-byte secret takes 1 + 12 + 10 + 16 = 39 bytes: version at 0, nonce at 1, cipher text at
    // 13, tag at 23.
    std::vector<unsigned char> blob(1 + kNonceSize + plain.size() + kTagSize);
    blob[0] = kBlobVersion;
    unsigned char* nonce = blob.data() + 1;
    unsigned char* tag = blob.data() + 1 + kNonceSize + plain.size();
    // Each call draws a new nonce, since GCM must not repeat one under the same key; equal secrets
    // therefore give different texts.
    const bool ok =
        RAND_bytes(nonce, kNonceSize) == 1 &&
        Gcm(true, key, nonce, AssociatedData(purpose), reinterpret_cast<const unsigned char*>(plain.data()),
            plain.size(), blob.data() + 1 + kNonceSize, tag);
    if (!ok)
        *error = "AES-256-GCM encryption failed";
    else
        *stored = kKeyFileMarker + Base64Encode(blob.data(), blob.size());
    return ok;
}

bool UnprotectWithKeyFile(const char* purpose, const std::string& bytes, std::string* plain,
                          std::string* why) {
    // At least 29 bytes are needed, which also keeps the subtraction for size below from wrapping.
    if (bytes.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(bytes[0]) != kBlobVersion) {
        *why = "the protected value has no blob of a known version";
        return false;
    }
    Key key;
    // ReadKey and not ReadOrCreateKey: a newly made key could not decrypt an old blob. An empty
    // path fails in open.
    if (!ReadKey(UserKeyPath(), &key, why))
        return false;
    const auto* blob = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size() - 1 - kNonceSize - kTagSize;
    std::string out(size, '\0');
    unsigned char tag[kTagSize];
    std::memcpy(tag, blob + 1 + kNonceSize + size, kTagSize);
    if (!Gcm(false, key, blob + 1, AssociatedData(purpose), blob + 1 + kNonceSize, size,
             reinterpret_cast<unsigned char*>(out.data()), tag)) {
        // Gcm has already written unverified text here, so it is wiped and *plain stays untouched.
        WipeSecret(out);
        *why = "the protected value does not decrypt with this user's key";
        return false;
    }
    *plain = std::move(out);
    return true;
}

// Each call stores a new item under a new random id; an earlier one remains until ForgetSecret
// gets its text.
bool ProtectWithKeyring(const char* purpose, const std::string& plain, std::string* stored,
                        std::string* error) {
    unsigned char id[kLookupIdSize];
    if (RAND_bytes(id, sizeof id) != 1) {
        *error = "no random bytes for the keyring id";
        return false;
    }
    // Keyring attributes are strings, so the id is searched as hex, while the stored text carries
    // it as Base64; LookupId turns the latter back into the same hex.
    const std::string idHex = Hex(std::string(reinterpret_cast<char*>(id), sizeof id));
    const std::string label = std::string("Tabrix ") + purpose;
    GError* failure = nullptr;
    const gboolean done =
        secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), plain.c_str(), nullptr,
                                   &failure, "id", idHex.c_str(), "uid", Uid().c_str(), nullptr);
    if (!done) {
        *error =
            std::string("the keyring refused the item: ") + (failure != nullptr ? failure->message : "?");
        if (failure != nullptr)
            g_error_free(failure);
        return false;
    }
    *stored = kKeyringMarker + Base64Encode(id, sizeof id);
    return true;
}

// Accepts the keyring marker followed by Base64 of exactly 16 bytes (24 characters) and gives 32
// hex digits.
bool LookupId(const std::string& stored, std::string* idHex) {
    std::string id;
    if (!StartsWith(stored, kKeyringMarker) ||
        !Base64Decode(stored.substr(std::strlen(kKeyringMarker)), &id) || id.size() != kLookupIdSize)
        return false;
    *idHex = Hex(id);
    return true;
}

}  // namespace

void WipeSecret(std::string& text) {
    // OPENSSL_cleanse is not optimised away, as a plain memset before clear could be.
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::string UserKeyPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and HOME gets its turn, so the key's place does not
    // depend on the working directory.
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/tabrix/userkey";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/tabrix/userkey";
    return std::string();
}

bool SecretServiceAvailable() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || bus[0] == '\0')
        return false;
    GError* failure = nullptr;
    // OPEN_SESSION makes the call negotiate a session, so success means more than a proxy object.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &failure);
    if (failure != nullptr)
        g_error_free(failure);
    if (service == nullptr)
        return false;
    g_object_unref(service);
    return true;
}

bool ProtectSecret(const char* purpose, const std::string& plain, const std::string& forbiddenFolder,
                   std::string* stored, std::string* error) {
    // A keyring that refuses the item (locked, no default collection)
    // leaves the key file.
    if (SecretServiceAvailable() && ProtectWithKeyring(purpose, plain, stored, error))
        return true;
    // *error may still hold the keyring's refusal when this succeeds, so callers go by the return
    // value.
    return ProtectWithKeyFile(purpose, plain, forbiddenFolder, stored, error);
}

bool UnprotectSecret(const char* purpose, const std::string& stored, std::string* plain, std::string* why) {
    std::string bytes;
    if (StartsWith(stored, kKeyFileMarker)) {
        if (!Base64Decode(stored.substr(std::strlen(kKeyFileMarker)), &bytes)) {
            *why = "the protected value is not Base64";
            return false;
        }
        return UnprotectWithKeyFile(purpose, bytes, plain, why);
    }
    std::string idHex;
    if (!LookupId(stored, &idHex)) {
        *why = "the value carries no protection marker";
        return false;
    }
    if (!SecretServiceAvailable()) {
        *why = "no keyring answers on the session bus";
        return false;
    }
    GError* failure = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &failure, "id", idHex.c_str(), "uid",
                                                Uid().c_str(), nullptr);
    if (failure != nullptr)
        g_error_free(failure);
    // A failed lookup and a missing item both give null and end here with the same reason.
    if (secret == nullptr) {
        *why = "the keyring holds no such item";
        return false;
    }
    *plain = secret;
    // Clears the library's copy before freeing it, which g_free would not do.
    secret_password_free(secret);
    return true;
}

// Key-file texts fail LookupId, so the key file stays for other values encrypted under it. Errors
// from the keyring are not reported.
void ForgetSecret(const std::string& stored) {
    std::string idHex;
    if (!LookupId(stored, &idHex) || !SecretServiceAvailable())
        return;
    secret_password_clear_sync(&kSchema, nullptr, nullptr, "id", idHex.c_str(), "uid", Uid().c_str(),
                               nullptr);
}

std::string Base64Encode(const unsigned char* data, size_t size) {
    // EVP_EncodeBlock also writes an end zero, hence the extra byte, which resize drops: 4 bytes
    // need 9 and give 8 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
    // The limit keeps the length within int, and a non-empty multiple of 4 makes the two last
    // characters readable below.
    if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20))
        return false;
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as decoded bytes: "QQ==" returns 3, and taking off 2 leaves
    // the single byte "A".
    const size_t padding = (text.end()[-1] == '=') + (text.end()[-2] == '=');
    size -= padding;
    out.resize(size);
    // Only the canonical form: encoding the bytes again gives the text.
    if (Base64Encode(reinterpret_cast<const unsigned char*>(out.data()), out.size()) != text) {
        // "QR==" ends here: it also decodes to "A", but that encodes as "QQ==".
        WipeSecret(out);
        return false;
    }
    *bytes = std::move(out);
    return true;
}

}  // namespace Tabrix::Platform
