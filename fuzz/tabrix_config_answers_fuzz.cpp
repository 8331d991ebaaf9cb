// Fuzz target of the configuration server's inquiry answers as the
// configuration connection takes them (onInquireData, ManageInquireData).
// Input: the inquiry class (first byte: user classes, class ranges, field
// mappings, server markets, unknown), the chain (second byte), then the
// record. The spread manager does not run, so every post fails and the
// record goes back to the connection, which must free it.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "app/config_conn_mng.h"

namespace {

const char* const kClasses[] = {Tabrix::kUserClassesInquiry, Tabrix::kClassRangesInquiry,
                                Tabrix::kFieldMappingInquiry, Tabrix::kServerMarketsInquiry, "Inquire.Other"};

class Dialog : public Tabrix::IConfigDialog {
public:
    int32_t GetState() override { return state; }
    void SetState(int32_t value) override { state = value; }
    Tabrix::CInquiryMaps& InquiryMaps() override { return maps; }
    void AddFinishedServerMarkets() override {}
    bool HasModel() override { return true; }
    int InitializeGM() override { return 1; }
    void StartFlashing() override {}
    void EnableLoginMenu(bool) override {}
    void StartConnectTimer(int32_t) override {}
    void StopConnectTimer() override {}
    int GUILogMessage(int, const char*) override { return 1; }
    Tabrix::CPostManager& PostManager() override { return posts; }

    int32_t state = 7;
    Tabrix::CInquiryMaps maps;
    Tabrix::CPostManager posts;
};

Dialog* g_dialog = nullptr;
Tabrix::CConfigConnMng* g_connection = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    g_dialog = new Dialog();
    // No thread has this id: every post fails.
    g_connection = new Tabrix::CConfigConnMng(*g_dialog, 0xFFFFFFF0u);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    constexpr int32_t kId = 11;
    g_dialog->maps.AddInquiry(kId, kClasses[data[0] % 5]);
    const int chain = data[1] % 5;
    const std::string record(reinterpret_cast<const char*>(data) + 2, size - 2);
    g_connection->onInquireData(kId, "class", data[1] & 0x80 ? MIRELAPI_BINARY : MIRELAPI_ASCII,
                                record.c_str(), static_cast<int>(record.size()), chain, 0);
    g_connection->ManageInquireData(record.c_str(), kId, chain == MIRELAPI_CHAIN_END);
    return 0;
}
