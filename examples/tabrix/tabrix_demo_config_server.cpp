// The Tabrix demo's configuration server: a MirelApi listener that logs the
// program in and answers its loading chain for one user with one class,
// "PRICES": the service servers of the markets (one, on 127.0.0.1 at the
// port given), the user's classes (its subscription class "Demo.Prices" on
// the workbook "prices.ods"), the class's range on the sheet "prices" (rows
// 2 to 5, columns 1 to 4) and its field mapping (INSTRUMENT the key field,
// BID, ASK and LAST). It prints each request and what it answers.
//
//     tabrix_demo_config_server <port-file> <service-server-port>
//
// It listens on a port the system gave a moment before and writes it to
// port-file once it listens; it ends on SIGINT or SIGTERM (or after 10
// minutes). MIREL_DEMO_TRACE_LEVEL (0 to 4) prints the library's traces.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "consumer/event_manager_base.h"
#include "demo_listen.h"
#include "demo_print.h"
#include "demo_records.h"
#include "mirelapi/mirelapi.h"

namespace {

using demo::ChainName;
using demo::Print;
using demo::Record;
using demo::Shown;
using demo::StatusName;

// One answer of the loading chain: the inquiry class and its records, the
// last of which ends the chain.
struct Answer {
    const char* inquiryClass;
    std::vector<std::string> records;
};

std::vector<Answer> LoadingAnswers(int servicePort) {
    const auto mapping = [](const char* field, const char* column, const char* key) {
        return Record({{"ClassName", demo::kClassName},
                       {"RangeSeqNo", "1"},
                       {"ClassFieldName", field},
                       {"XlsColumn", column},
                       {"ClassFieldKey", key}});
    };
    return {
        // The section of "Tabrix.cfg" that says where the service server is.
        {"Inquire.System.ServiceServerMarkets",
         {Record({{"ServerName", "QUOTES"}, {"ServiceTCPPort", std::to_string(servicePort)}})}},
        {"Inquire.Listener.UserClasses",
         {Record({{"ClassName", demo::kClassName},
                  {"SubscribeClassName", demo::kSubscribeClassName},
                  {"FileName", demo::kWorkbookFile}})}},
        {"Inquire.Listener.ClassRanges",
         {Record({{"ClassName", demo::kClassName},
                  {"RangeSeqNo", "1"},
                  {"SheetName", demo::kSheetName},
                  {"FirstRow", "2"},
                  {"LastRow", "5"},
                  {"FirstColumn", "1"},
                  {"LastColumn", "4"}})}},
        // ClassFieldKey 2 marks the key field; 0 a field of data.
        {"Inquire.Listener.ClassFieldColumnMapping",
         {mapping("INSTRUMENT", "1", "2"), mapping("BID", "2", "0"), mapping("ASK", "3", "0"),
          mapping("LAST", "4", "0")}},
    };
}

// The callbacks run on the library's selector thread and answer from there.
class ConfigServer : public EventManagerBase {
public:
    explicit ConfigServer(std::vector<Answer> answers) : m_answers(std::move(answers)) {}

    CMirelApiListener* listener = nullptr;  // set before it listens

    void onListenerConnection(int conn, int status, int) override {
        Print("connection %d %s", conn, StatusName(status).c_str());
    }
    // The login and the keep-alives: every submit is accepted.
    void onSubmitRequest(int conn, int TID, const char* className, int, const char*, int, int) override {
        Print("submit  conn %d TID %d class %s -> OK", conn, TID, className);
        listener->submitResponse(conn, TID, MIRELAPI_OK, MIRELAPI_ASCII, "", 0, 0, "", "OK");
    }
    void onInquireRequest(int conn, int ID, const char* className, int, const char* data, int bytes,
                          int) override {
        Print("inquire conn %d ID %d class %s: %s", conn, ID, className, Shown(data, bytes).c_str());
        const auto answer = std::find_if(m_answers.begin(), m_answers.end(), [&](const Answer& a) {
            return std::string(className) == a.inquiryClass;
        });
        listener->inquireResponse(conn, ID, MIRELAPI_OK, MIRELAPI_ASCII, "", 0, 0, "", "OK");
        if (answer == m_answers.end()) {
            listener->inquireData(conn, ID, className, MIRELAPI_ASCII, "", 0, MIRELAPI_CHAIN_NO_DATA);
            Print("  -> no data (chain NO_DATA)");
            return;
        }
        for (size_t i = 0; i < answer->records.size(); ++i) {
            const std::string& record = answer->records[i];
            const int chain = i + 1 < answer->records.size() ? MIRELAPI_CHAIN_CONTINUE : MIRELAPI_CHAIN_END;
            listener->inquireData(conn, ID, className, MIRELAPI_ASCII, record.data(),
                                  static_cast<int>(record.size()), chain);
            Print("  -> %s (chain %s)", Shown(record.data(), static_cast<int>(record.size())).c_str(),
                  ChainName(chain).c_str());
        }
    }

private:
    const std::vector<Answer> m_answers;
};

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stops = demo::BlockStopSignals();
    demo::g_prefix = "[config]   ";
    if (argc != 3 || std::atoi(argv[2]) <= 0 || std::atoi(argv[2]) > 65535) {
        Print("usage: tabrix_demo_config_server <port-file> <service-server-port>");
        return 2;
    }
    demo::TraceFromEnvironment();

    ConfigServer server(LoadingAnswers(std::atoi(argv[2])));
    demo::PortFileListener listening(server);
    server.listener = listening.Listener();
    if (listening.Listen(argv[1]) == 0) {
        return 1;
    }
    constexpr long kLifetimeMs = 600000;
    const bool stopped = demo::WaitForStop(stops, kLifetimeMs);
    Print(stopped ? "stopped" : "no stop signal in 10 minutes: stopped");
    return stopped ? 0 : 1;
}
