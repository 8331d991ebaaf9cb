// Fuzz target of the "MirelApi.cfg" reader. Each input becomes the file,
// written into a temporary folder, and a fresh configuration object loads
// it; what a successful load stored must lie within the ranges the reader
// accepts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "configuration.h"
#include "trace.h"
#include "trace_sink.h"

namespace {

// Feeds arbitrary bytes to the configuration reader through a file on disk and aborts when an
// accepted result breaks a rule. Each input is written over the previous one, loaded into a new
// configuration object and, only if the load succeeds, examined by CheckLoaded. A rejected input
// is a normal outcome. The folder and the trace settings are set up once per process.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The folder and the file every input is written to, removed at exit.
class ConfigFile {
public:
    ConfigFile() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        std::string pattern = (error ? std::filesystem::path("/tmp") : base) / "mirel-fuzz-config-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_folder = pattern;
        m_path = m_folder / CMirelApiConfiguration::FILE_NAME;
    }
    ~ConfigFile() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    // The returned pointer belongs to m_path and stays valid as long as this object lives. Mode
    // "wb" empties the file first, so a short input keeps no tail of a longer one before it.
    const char* write(const uint8_t* data, size_t size) {
        FILE* file = std::fopen(m_path.c_str(), "wb");
        // fclose is checked too, because buffered bytes may fail to reach the disk only then. An
        // empty input passes, as fwrite returns 0 and size is 0.
        Check(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0);
        return m_path.c_str();
    }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_path;
};

// Both ends of the range are valid: 1 and 65535 pass, 0 and 65536 abort.
void CheckPort(int port) {
    Check(port >= 1 && port <= 65535);
}

void CheckLoaded(CMirelApiConfiguration& config) {
    const char* ip = nullptr;
    int port = 0;
    int rerequest = 0;
    Check(config.getCommonUDPChannel(&ip, &port, &rerequest) && ip != nullptr && *ip != '\0');
    CheckPort(port);
    CheckPort(rerequest);
    for (int appID = 0; appID < 16; ++appID) {
        // An application may have no channel of its own; the variables are then not examined, as
        // they may still hold values from an earlier call.
        if (config.getApplicationUDPChannel(appID, &ip, &port, &rerequest)) {
            Check(ip != nullptr && *ip != '\0');
            CheckPort(port);
            CheckPort(rerequest);
        }
        // Either answer is acceptable, so the call only exercises the lookup.
        config.isCompressionEnabled(appID);
    }
    Check(config.getSubscriptionTimeoutSec() >= 1 && config.getSubscriptionCheckPeriodSec() >= 1);
    Check(config.getMirelApiKeepAlivePeriodMs() >= 1 && config.getMirelApiKeepAliveTimeoutMs() >= 1);
    Check(config.getBusKeepAliveTimeoutMs() >= 1 && config.getSubscriptionRecoveryRate() >= 1);
    Check(config.getSubscriptionRecoveryPeriodSec() >= 1 && config.getTimeBeginPeriod() >= 1);
    Check(config.getMaxFrameBytes() >= 5);
    std::set<std::string> interfaces;
    Check(config.getUDPOutgoingInterfaces(interfaces));
    for (const std::string& name : interfaces) {
        Check(!name.empty() && name.size() <= CMirelApiConfiguration::MAX_VALUE_CHARS);
    }
    // Null passes for both interfaces, but an empty text passes only for this one, not for the TCP
    // interface.
    const char* incoming = config.getUDPIncomingInterface();
    Check(incoming == nullptr || std::string(incoming).size() <= CMirelApiConfiguration::MAX_VALUE_CHARS);
    const char* tcp = config.getTCPInterface();
    Check(tcp == nullptr ||
          (*tcp != '\0' && std::string(tcp).size() <= CMirelApiConfiguration::MAX_VALUE_CHARS));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ConfigFile file;
    // The initializer of a static local runs once, on the first input, so tracing is in place
    // before the first load.
    static const bool tracing = [] {
        MirelApiStoreTraceCallback(fuzzinput::SinkTrace);
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_DETAILED);
        return true;
    }();
    (void)tracing;

    const char* path = file.write(data, size);
    CMirelApiConfiguration config;
    if (config.load(path)) {
        CheckLoaded(config);
        // A loaded file is read once only.
        Check(config.load(nullptr));
    }
    return 0;
}
