// Fuzz target of the subscriptions a consumer sends, as the spread manager
// hands them to the engine's model: a model on the stand-in host with one
// bound workbook of three instruments. Input: the operation (first byte:
// subscribe, unsubscribe, connection loss, instruments inquiry), the
// subscription id (second byte), the connection (third byte: one of two live
// ones or one that is gone), then the class name up to the first NUL and the
// request data after it. Every answer goes to a consumer that takes it.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "app/post_manager.h"
#include "app/post_records.h"
#include "engine/global_manager.h"
#include "engine/host/sim_host.h"
#include "engine/reply_connection.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"

namespace {

class Consumer : public Tabrix::IReplyConnection {
public:
    int subscribeResponse(int32_t, int32_t, int32_t, const char*) override { return 1; }
    int subscriptionStatus(int32_t, int32_t) override { return 1; }
    int inquireResponse(int32_t, int32_t, int32_t, const char*) override { return 1; }
    int inquireData(int32_t, const char*, const char*, int32_t) override { return 1; }
    int notifyData(int32_t, const char*, const char*) override { return 1; }
};

constexpr int32_t kConnections[] = {1, 2, 3};  // 3 is never registered
constexpr size_t kMaxRequests = 1000;

Tabrix::Host::SimHost* g_host = nullptr;
Tabrix::CPostManager* g_posts = nullptr;
Tabrix::CGlobalManager* g_model = nullptr;
Consumer g_consumers[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using Tabrix::Host::Variant;
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    g_host = new Tabrix::Host::SimHost();
    const int doc = g_host->OpenWorkbook("/data/PRICES.XLS", {"Sheet1"});
    const char* keys[] = {"EURUSD", "GBPUSD", "eurusd"};
    for (int32_t row = 1; row <= 3; ++row) {
        g_host->SetCell(doc, "Sheet1", row, 1, Variant::Text(keys[row - 1]));
        g_host->SetCell(doc, "Sheet1", row, 2, row == 2 ? Variant::Error(2042) : Variant::Number(row));
    }
    g_posts = new Tabrix::CPostManager();
    g_model = new Tabrix::CGlobalManager(*g_host, *g_posts, Tabrix::EngineSettings{});
    g_model->CreateClassInfo("Price", "Quote", "PRICES.XLS");
    g_model->CreateClassRangeInfo("Price", 1, "Sheet1", 1, 4, 1, 2);
    g_model->CreateFieldInfo("Price", 1, "KEY", 1, 2);
    g_model->CreateFieldInfo("Price", 1, "BID", 2, 0);
    g_model->ReadConfiguration();
    g_model->ScanTick();
    // The rows are served once the sheet's worker has built its cache.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool built = false;
    while (!built && std::chrono::steady_clock::now() < deadline) {
        g_model->WithBookInterface("PRICES.XLS", [&](Tabrix::CXlBookInterface& book) {
            book.WithSheet("SHEET1", [&](Tabrix::CXlSheetInterface& sheet) { built = sheet.IsCacheBuilt(); });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 2; ++i)
        Tabrix::ReplyConnections().Register(kConnections[i], g_consumers[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const int32_t sid = data[1];
    const int32_t connection = kConnections[data[2] % 3];
    const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const size_t nul = rest.find('\0');
    const std::string className = rest.substr(0, nul);
    const std::string request = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    switch (data[0] % 4) {
        case 0:
            g_model->CreateRequest(connection, className, sid, request);
            break;
        case 1:
            g_model->DeleteRequestLink(Tabrix::RequestKey(connection, sid));
            break;
        case 2:
            g_model->DeleteConnectionRequests(connection);
            break;
        default: {
            Tabrix::CInquireRequestRecord record;
            record.m_connectionId = connection;
            record.m_inquiryId = sid;
            record.m_dataClass = "Notify.XLS.Instruments";
            record.m_subscribeClassName = className;
            std::string text;
            g_model->ManageInquire(record, &text);
            break;
        }
    }
    if (g_model->RequestCount() > kMaxRequests)
        g_model->FreeMapClNameRequests();
    return 0;
}
