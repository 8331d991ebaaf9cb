// Fuzz target of the requests a service server forwards, as the service
// connection's callbacks take them (onSubscribeRequest, onUnsubscribeRequest,
// onInquireRequest, onSubmitRequest). Input: the callback (first byte), the
// dialog's state (second byte: 13 or 6), then the class name up to the first
// NUL and the request data after it. The connection has no API object, so
// every answer fails with 0, and no spread manager runs, so every post fails
// and the record goes back to the callback, which must free it.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "app/mirel_api_instance.h"

namespace {

class Dialog : public Tabrix::IServiceDialog {
public:
    int32_t GetState() override { return state; }
    void SetState(int32_t value) override { state = value; }
    Tabrix::CInquiryMaps& InquiryMaps() override { return maps; }
    void AddFinishedServerMarkets() override {}
    bool HasModel() override { return false; }
    int InitializeGM() override { return 1; }
    void StartFlashing() override {}
    void EnableLoginMenu(bool) override {}
    void StartConnectTimer(int32_t) override {}
    void StopConnectTimer() override {}
    int GUILogMessage(int, const char*) override { return 1; }
    Tabrix::CPostManager& PostManager() override { return posts; }
    uint32_t SpreadThreadId() override { return 0xFFFFFFF0u; }

    int32_t state = 6;
    Tabrix::CInquiryMaps maps;
    Tabrix::CPostManager posts;
};

Dialog* g_dialog = nullptr;
Tabrix::CMirelApiInstance* g_connection = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    g_dialog = new Dialog();
    g_connection = new Tabrix::CMirelApiInstance(*g_dialog, "127.0.0.1", "Quotation", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    g_dialog->state = data[1] & 1 ? Tabrix::kReadyState : 6;
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t nul = rest.find('\0');
    const std::string className = rest.substr(0, nul);
    const std::string request = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    const int bytes = static_cast<int>(request.size());
    switch (data[0] % 4) {
        case 0:
            g_connection->onSubscribeRequest(1, 2, className.c_str(), MIRELAPI_ASCII, request.c_str(), bytes,
                                             0);
            break;
        case 1:
            g_connection->onUnsubscribeRequest(1, 2, 0);
            break;
        case 2:
            g_connection->onInquireRequest(1, 3, className.c_str(), MIRELAPI_ASCII, request.c_str(), bytes,
                                           0);
            break;
        default:
            g_connection->onSubmitRequest(1, 4, className.c_str(), MIRELAPI_ASCII, request.c_str(), bytes, 0);
            break;
    }
    return 0;
}
