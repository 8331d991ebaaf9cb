// Fuzz target of the saved password's text as the configuration file holds
// it: a marker and Base64 text (a keyring id or an AES-256-GCM blob), or a
// plain value. Anything but a text this user's key protected must give no
// secret, and nothing worse.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/platform/user_protect.h"
#include "temp_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = MakeTempFolder("tabrix-secret-fuzz").string();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The key file exists, so blobs reach the decryption.
    std::string stored;
    std::string error;
    Check(Tabrix::Platform::ProtectSecret("ZELXLS_PASSWORD", "seed", "", &stored, &error));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string stored(reinterpret_cast<const char*>(data), size);
    std::string plain;
    std::string why;
    if (!Tabrix::Platform::UnprotectSecret("ZELXLS_PASSWORD", stored, &plain, &why))
        Check(plain.empty() && !why.empty());
    std::string bytes;
    if (Tabrix::Platform::Base64Decode(stored, &bytes))
        Check(Tabrix::Platform::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size()) == stored);
    return 0;
}
