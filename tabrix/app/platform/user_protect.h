// Protection of a secret the program stores in its configuration file (the
// saved login password) for the current user, in place of the Windows
// data-protection service. The stored text is a marker and Base64 text:
//
//   "{tabrix-keyring}" + Base64(lookup id)  the secret is an item of the
//       user's keyring (the Secret Service on the session bus, libsecret),
//       found by that random id and the uid;
//   "{tabrix-keyfile}" + Base64(blob)  the secret is encrypted with
//       AES-256-GCM under a random 32-byte key of the user's own, the file
//       "$XDG_CONFIG_HOME/tabrix/userkey" (or "$HOME/.config/tabrix/userkey"),
//       mode 0600, owner and mode checked at every read. The blob is a
//       version byte, a 12-byte random nonce, the cipher text and the
//       16-byte tag; the purpose and the uid are its associated data.
//
// The keyring is used when a Secret Service answers on the session bus and
// takes the item; otherwise the key file. A text without a marker, or one that does not
// decrypt or is not found, is no protected secret: the caller takes it as
// plain text.
//
// Threads: any thread. Secrets pass through std::string values that the
// functions wipe before they free them; callers wipe theirs (WipeSecret).
#pragma once

#include <string>

namespace Tabrix::Platform {

// Overwrites the text's bytes and empties it.
void WipeSecret(std::string& text);

// Whether a Secret Service answers on the session bus (none when
// DBUS_SESSION_BUS_ADDRESS is unset).
bool SecretServiceAvailable();

// The key file's path; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string UserKeyPath();

// Protects plain (not empty) for the purpose into *stored. The key file is
// refused when it would lie in forbiddenFolder (the configuration file's
// folder). False with *error set (no secret in it) on failure.
bool ProtectSecret(const char* purpose, const std::string& plain, const std::string& forbiddenFolder,
                   std::string* stored, std::string* error);

// The secret of a protected text into *plain: true; false (with *why, never
// the secret) when the text has no marker or does not give a secret.
bool UnprotectSecret(const char* purpose, const std::string& stored, std::string* plain, std::string* why);

// Removes the keyring item a protected text names (nothing for other texts).
void ForgetSecret(const std::string& stored);

// Base64 without line breaks; Decode is false for anything that is not
// canonical Base64.
std::string Base64Encode(const unsigned char* data, size_t size);
bool Base64Decode(const std::string& text, std::string* bytes);

}  // namespace Tabrix::Platform
