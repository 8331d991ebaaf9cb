// The one-time initialisation that the entry functions run, what it leaves
// behind for the rest of the library, and the test of whether a server name
// denotes this computer.
#pragma once

#include <cstdint>

#include "globals.h"

// The environment variable that names the installation folder.
inline constexpr const char* MIRELAPI_INSTALLATION_VARIABLE = "ORVANTA_INSTALLATION_PATH";
// Room for the path of the configuration file, with its NUL.
inline constexpr unsigned MIRELAPI_CONFIG_PATH_BYTES = 10240;

// Initialises the library the first time it is called: sockets, the bus
// library's trace, the time scale, then the configuration file and the bus
// library. Nothing is tried again after that first run, whatever failed in
// it, except when an exception ended it early; then false. Called by the
// entry functions with the library mutex held.
bool MirelApiInit();

// Whether "MirelApi.cfg" was loaded whole; bus operations refuse otherwise.
bool MirelApiConfigurationLoaded();

// The performance-counter factor for milliseconds, set by the initialisation.
int64_t MirelApiTimeScale();

// True when serverName is "localhost" or "127.0.0.1" (letter case counts), or
// exactly this computer's host name as gethostname() gives it.
bool IsLocalServer(const char* serverName);
