#include "library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "halvexapi/halvexapi.h"
#include "kordo/perf_timing.h"
#include "kordo/socket.h"
#include "mirelapi/mirelapi.h"
#include "../sharedmem/keep_alive_sender.h"
#include "trace.h"

namespace {

std::atomic<bool> g_initialised{false};
std::atomic<bool> g_configurationLoaded{false};
std::atomic<int64_t> g_timeScale{0};

}  // namespace

bool MirelApiConfigurationLoaded() {
    return g_configurationLoaded.load();
}

int64_t MirelApiTimeScale() {
    return g_timeScale.load(std::memory_order_relaxed);
}

bool MirelApiInit() {
    if (g_initialised.load()) {
        return true;
    }
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (g_initialised.load()) {
            return true;
        }
        // The shared-memory keep-alive thread starts here, first of all; its
        // start is idempotent, since an exception in the steps below brings
        // the next entry call back to this point.
        MirelApiKeepAliveSender().Start();
        Kordo::CSocket::InitLib();
        HalvexApi_SetTraceFunction(busTraceCallback);
        int64_t scale = 0;
        if (Kordo::PMInitScaleFactor(&scale, Kordo::PM_MILLISECONDS)) {
            g_timeScale.store(scale);
        }
        // From here on nothing is tried again, whatever fails below.
        g_initialised.store(true);

        // An empty value would name the file system's root, and a path cut to
        // the buffer another file: both count as no value at all.
        const char* installation = std::getenv(MIRELAPI_INSTALLATION_VARIABLE);
        char path[MIRELAPI_CONFIG_PATH_BYTES];
        const int pathLength =
            installation != nullptr && installation[0] != '\0'
                ? std::snprintf(path, sizeof path, "%s/%s/%s", installation, CMirelApiConfiguration::FOLDER,
                                CMirelApiConfiguration::FILE_NAME)
                : -1;
        if (pathLength < 0 || static_cast<unsigned>(pathLength) >= sizeof path) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "No environment variable[%s] value has been found! [init()]",
                          MIRELAPI_INSTALLATION_VARIABLE);
            return true;
        }

        CMirelApiConfiguration& configuration = MirelApiConfiguration();
        g_configurationLoaded.store(configuration.load(path));
        MirelApiKeepAliveSender().SetTimeoutMs(configuration.getMirelApiKeepAliveTimeoutMs());
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                      "Environment variable[%s] value [%s] has been found [init()]",
                      MIRELAPI_INSTALLATION_VARIABLE, path);

        // The bus starts also when the file was missing or incomplete; its
        // objects then refuse for want of a channel.
        HalvexApi_SetTimeBeginPeriod(configuration.getTimeBeginPeriod());
        HalvexApi_Init();
        const char* tcpInterface = configuration.getTCPInterface();
        if (tcpInterface != nullptr && HalvexApi_SetTcpInterface(tcpInterface) != 1) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Failed to set the TCP interface [%s]! [init()]", tcpInterface);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool IsLocalServer(const char* serverName) {
    if (serverName == nullptr) {
        return false;
    }
    if (std::strcmp(serverName, "localhost") == 0 || std::strcmp(serverName, "127.0.0.1") == 0) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY, "IsLocalServer true serverName[%s]",
                      serverName);
        return true;
    }
    char localServer[256];
    localServer[0] = '\0';
    // A name that did not fit whole is no name to compare with.
    if (::gethostname(localServer, sizeof localServer) != 0 ||
        std::memchr(localServer, '\0', sizeof localServer) == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY, "IsLocalServer false serverName[%s]",
                      serverName);
        return false;
    }
    if (std::strcmp(serverName, localServer) == 0) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY, "IsLocalServer true serverName[%s]",
                      serverName);
        return true;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                  "IsLocalServer false serverName[%s]. LocalServer[%s]", serverName, localServer);
    return false;
}
