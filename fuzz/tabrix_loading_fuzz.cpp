// Fuzz target of the configuration loading and of the subscriptions that
// follow it, through the whole program path: the main dialog on the headless
// loop logs in to a configuration server of this target on 127.0.0.1, which
// answers the chain of inquiries (server markets, user classes, one ranges
// and one mapping inquiry per class) from the input; the configuration
// connection posts the answers to the spread manager, which fills the model
// on a stand-in host and moves the dialog's state up to 13. Then the input's
// subscription requests go to the spread manager against that model.
//
// Input: lines ('\n'), each a kind, then its content:
//   M<chain><record>           an item of every server-market answer
//   U<chain><record>           an item of the user-classes answer
//   R<chain><class>\t<record>  an item of the ranges answer of that class
//   F<chain><class>\t<record>  an item of the mapping answer of that class
//   X<kind>                    the first inquiry of that kind (M U R F) is refused
//   S<conn><sid><class>\t<request>  a subscription
//   D<conn><sid>               an unsubscription
//   L<conn>                    the loss of a service connection
//   I<conn><sid><class>        an instruments inquiry
// <chain> is the item's chain, its low three bits ('0' broken, '1' no data,
// '2' end, '3' more follow, others end the inquiry); an inquiry without items
// gets "no data"; a refusal and a broken chain come once in an input, so
// that the new login they bring can load. <conn> picks one of two consumers
// or one that is gone.
//
// Every input starts with a new login, so every loading starts with the
// server markets and builds a new model. The target waits for the program to
// settle (state 13, or no progress for a while) and aborts when it does not
// within 20 s, or when the dialog's state leaves its range. With
// TABRIX_FUZZ_LOG=<file> the program log goes to that file, at DEBUG.
#include <openssl/crypto.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_loop.h"
#include "app/log.h"
#include "app/post_records.h"
#include "app/tabrix_app.h"
#include "app/tabrix_dlg.h"
#include "checking_events.h"
#include "loopback_port.h"
#include "engine/global_manager.h"
#include "engine/host/sim_host.h"
#include "engine/reply_connection.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Item = std::pair<std::string, int>;  // record, chain

constexpr char kPassword[] = "pw-Fuzz1";
constexpr int32_t kConsumers[] = {9001, 9002, 9003};  // 9003 is never registered
constexpr int32_t kBarrierConnection = 9100;
constexpr char kBarrierClass[] = "\x01-barrier";
constexpr auto kIdle = std::chrono::milliseconds(150);
constexpr auto kLimit = std::chrono::seconds(20);

// What the configuration server answers in one input.
struct Script {
    std::vector<Item> markets;
    std::vector<Item> classes;
    std::map<std::string, std::vector<Item>> ranges;    // by class name
    std::map<std::string, std::vector<Item>> mappings;  // by class name
    std::string refused;                                // kinds refused once
};

// The configuration server: logins always accepted, inquiries answered from
// the current script. Every request it takes counts as progress.
class ConfigServer : public fuzzinput::CheckingEvents {
public:
    ConfigServer() {
        Check(MirelApi_CreateThreadPool(1, &m_pool) == 1);
        Check(MirelApi_CreateListener(m_pool, this, &m_listener) == 1);
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            const int candidate = fuzzinput::FreeLoopbackPort(SOCK_STREAM);
            if (candidate != 0 && m_listener->startTCPListening(candidate, 1) == 1)
                m_port = candidate;
        }
        Check(m_port != 0);
    }
    ~ConfigServer() override {
        MirelApi_DestroyListener(m_listener);
        MirelApi_DestroyThreadPool(m_pool);
    }
    int Port() const { return m_port; }
    void SetScript(Script script) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_script = std::move(script);
    }
    int Logins() const { return m_logins.load(); }
    int Requests() const { return m_requests.load(); }

    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override {
        CheckingEvents::onSubmitRequest(conn, TID, className, dataType, data, bytes, tag);
        ++m_requests;
        if (std::string(className) == Tabrix::kLoginClass) {
            ++m_logins;
            m_listener->submitResponse(conn, TID, MIRELAPI_OK, MIRELAPI_ASCII, "", 0, 0, "", "OK:logged in");
        }
    }
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int tag) override {
        CheckingEvents::onInquireRequest(conn, ID, className, dataType, data, bytes, tag);
        ++m_requests;
        const std::string name = className;
        const std::string request(data, static_cast<size_t>(bytes));
        std::vector<Item> items;
        bool refuse = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            const char kind = KindOf(name);
            const size_t at = m_script.refused.find(kind);
            if (kind != 0 && at != std::string::npos) {
                m_script.refused.erase(at, 1);
                refuse = true;
            }
            std::vector<Item>* list = nullptr;
            if (kind == 'M')
                list = &m_script.markets;
            else if (kind == 'U')
                list = &m_script.classes;
            else if (kind == 'R' || kind == 'F')
                list = ItemsOfClass(kind == 'R' ? m_script.ranges : m_script.mappings, request);
            if (list != nullptr) {
                items = *list;
                // A broken chain brings a new login and loading: the next
                // answer goes on without it.
                std::erase_if(*list, [](const Item& item) { return item.second == MIRELAPI_CHAIN_BROKEN; });
            }
        }
        m_listener->inquireResponse(conn, ID, refuse ? MIRELAPI_FAILED : MIRELAPI_OK, MIRELAPI_ASCII, "", 0,
                                    0, "", refuse ? "ERR:refused" : "OK");
        if (refuse)
            return;
        if (items.empty())
            items.emplace_back("", MIRELAPI_CHAIN_NO_DATA);
        for (const auto& [record, chain] : items)
            m_listener->inquireData(conn, ID, className, MIRELAPI_ASCII, record.c_str(),
                                    static_cast<int>(record.size()), chain);
    }

private:
    static char KindOf(const std::string& name) {
        if (name == Tabrix::kServerMarketsInquiry)
            return 'M';
        if (name == Tabrix::kUserClassesInquiry)
            return 'U';
        if (name == Tabrix::kClassRangesInquiry)
            return 'R';
        if (name == Tabrix::kFieldMappingInquiry)
            return 'F';
        return 0;
    }
    // The items of the class that the request names.
    static std::vector<Item>* ItemsOfClass(std::map<std::string, std::vector<Item>>& byClass,
                                           const std::string& request) {
        for (auto& [className, items] : byClass)
            if (request.find("\x1b"
                             "ClassName\x19" +
                             className + "\x1b") != std::string::npos)
                return &items;
        return nullptr;
    }

    int m_pool = -1;
    CMirelApiListener* m_listener = nullptr;
    int m_port = 0;
    std::mutex m_lock;
    Script m_script;
    std::atomic<int> m_logins{0};
    std::atomic<int> m_requests{0};
};

// The login prompt: the stored login, until the target closes.
class Ui : public Tabrix::UiPort {
public:
    int LoginDialog(Tabrix::LoginFields* fields) override {
        if (closing.load())
            return Tabrix::kDialogCancel;
        fields->user = "ANN";
        fields->password = kPassword;
        fields->member = "M1";
        return Tabrix::kDialogOk;
    }
    void MessageBox(const char*, Tabrix::MessageIcon) override {}
    std::atomic<bool> closing{false};
};

// A consumer of answers; the barrier's counts its answers.
class Consumer : public Tabrix::IReplyConnection {
public:
    int subscribeResponse(int32_t, int32_t, int32_t, const char*) override {
        ++answers;
        return 1;
    }
    int subscriptionStatus(int32_t, int32_t) override { return 1; }
    int inquireResponse(int32_t, int32_t, int32_t, const char*) override { return 1; }
    int inquireData(int32_t, const char*, const char*, int32_t) override { return 1; }
    int notifyData(int32_t, const char*, const char*) override { return 1; }
    std::atomic<int> answers{0};
};

struct Program {
    ConfigServer server;
    Ui ui;
    std::shared_ptr<Tabrix::Host::SimHost> host = std::make_shared<Tabrix::Host::SimHost>();
    Tabrix::HeadlessLoop loop{[] {}};
    std::unique_ptr<Tabrix::CTabrixDlg> dialog;
    std::thread thread;
    Consumer consumers[2];
    Consumer barrier;
};

Program* g_program = nullptr;

void CheckState() {
    const int32_t state = g_program->dialog->GetState();
    Check(state >= -1 && state <= Tabrix::kReadyState);
}

// Waits until the loading has reached state 13 or made no progress for a
// while; aborts when it keeps going past the limit.
void Settle() {
    Tabrix::CTabrixDlg& dialog = *g_program->dialog;
    const auto started = Clock::now();
    auto quiet = Clock::now();
    int32_t state = dialog.GetState();
    int requests = g_program->server.Requests();
    while (state != Tabrix::kReadyState && Clock::now() - quiet < kIdle) {
        Check(Clock::now() - started < kLimit);
        CheckState();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (dialog.GetState() != state || g_program->server.Requests() != requests) {
            state = dialog.GetState();
            requests = g_program->server.Requests();
            quiet = Clock::now();
        }
    }
}

// Returns once the spread manager has handled everything posted to it
// before: its answer to a request of no class comes after them.
void Barrier() {
    Tabrix::CTabrixDlg& dialog = *g_program->dialog;
    if (!dialog.Model())
        return;
    const int before = g_program->barrier.answers.load();
    auto* record = new Tabrix::CSubscribeRequestRecord;
    record->m_className = kBarrierClass;
    // A new id each time: even a class of that name would answer it anew.
    static int32_t s_barrierId = 0;
    record->m_subscriptionId = ++s_barrierId;
    record->m_connectionId = kBarrierConnection;
    if (dialog.PostManager().SendPostThread(dialog.SpreadThreadId(), Tabrix::WM_SUBSCRIBE_REQUEST,
                                            reinterpret_cast<uintptr_t>(record), 0) != 1) {
        delete record;
        return;
    }
    const auto started = Clock::now();
    // A model let go of meanwhile answers nothing; the state then tells.
    while (g_program->barrier.answers.load() == before && dialog.Model()) {
        Check(Clock::now() - started < kLimit);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Binds the workbook now rather than at the scan's next tick, and waits for
// its sheet's cache when the configuration serves it.
void BindWorkbook() {
    std::shared_ptr<Tabrix::CGlobalManager> model = g_program->dialog->Model();
    if (!model || g_program->dialog->GetState() != Tabrix::kReadyState)
        return;
    g_program->dialog->OnRotTick();
    const auto started = Clock::now();
    for (bool built = false; !built;) {
        Check(Clock::now() - started < kLimit);
        built = true;
        model->WithBookInterface("PRICES.ODS", [&](Tabrix::CXlBookInterface& book) {
            book.WithSheet("SHEET1", [&](Tabrix::CXlSheetInterface& sheet) { built = sheet.IsCacheBuilt(); });
        });
        if (!built)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Post(uint32_t message, uintptr_t payload) {
    Tabrix::CTabrixDlg& dialog = *g_program->dialog;
    dialog.PostManager().SendPostThread(dialog.SpreadThreadId(), message, payload, 0);
}

// Sends one request line to the spread manager, as a service connection
// would; an unsubscription goes to the model as the spread manager's branch
// does once it has answered it.
void SendRequest(const std::string& line) {
    if (line.size() < 2)
        return;
    const int32_t connection = kConsumers[static_cast<uint8_t>(line[1]) % 3];
    const int32_t sid = line.size() > 2 ? static_cast<uint8_t>(line[2]) : 0;
    const std::string rest = line.size() > 3 ? line.substr(3) : std::string();
    const size_t tab = rest.find('\t');
    const std::string className = rest.substr(0, tab);
    const std::string request = tab == std::string::npos ? std::string() : rest.substr(tab + 1);
    switch (line[0]) {
        case 'S': {
            auto record = std::make_unique<Tabrix::CSubscribeRequestRecord>();
            record->m_className = className;
            record->m_requestData = request;
            record->m_subscriptionId = sid;
            record->m_connectionId = connection;
            Tabrix::CSubscribeRequestRecord* posted = record.release();
            if (g_program->dialog->PostManager().SendPostThread(g_program->dialog->SpreadThreadId(),
                                                                Tabrix::WM_SUBSCRIBE_REQUEST,
                                                                reinterpret_cast<uintptr_t>(posted), 0) != 1)
                delete posted;
            break;
        }
        case 'D':
            if (std::shared_ptr<Tabrix::CGlobalManager> model = g_program->dialog->Model())
                model->DeleteRequestLink(Tabrix::RequestKey(connection, sid));
            break;
        case 'L':
            Post(Tabrix::WM_SERVICE_DISCONNECT, static_cast<uintptr_t>(connection));
            break;
        case 'I': {
            auto record = std::make_unique<Tabrix::CInquireRequestRecord>();
            record->m_inquiryClass = Tabrix::kInstrumentsInquiry;
            record->m_inquiryId = sid;
            record->m_connectionId = connection;
            record->m_subscribeClassName = className;
            Tabrix::CInquireRequestRecord* posted = record.release();
            if (g_program->dialog->PostManager().SendPostThread(g_program->dialog->SpreadThreadId(),
                                                                Tabrix::WM_INQUIRE_EXTREQUEST,
                                                                reinterpret_cast<uintptr_t>(posted), 0) != 1)
                delete posted;
            break;
        }
        default:
            break;
    }
}

// Takes an answer item apart: its chain, then the record, or the class
// before a tab and the record after it.
void AddItem(Script* script, const std::string& line) {
    if (line.size() < 2)
        return;
    const int chain = static_cast<uint8_t>(line[1] - '0') & 7;
    const std::string rest = line.substr(2);
    switch (line[0]) {
        case 'M':
            script->markets.emplace_back(rest, chain);
            break;
        case 'U':
            script->classes.emplace_back(rest, chain);
            break;
        case 'R':
        case 'F': {
            const size_t tab = rest.find('\t');
            const std::string className = rest.substr(0, tab);
            const std::string record = tab == std::string::npos ? std::string() : rest.substr(tab + 1);
            (line[0] == 'R' ? script->ranges : script->mappings)[className].emplace_back(record, chain);
            break;
        }
        default:
            break;
    }
}

void Shutdown() {
    if (g_program == nullptr)
        return;
    g_program->ui.closing = true;
    if (g_program->thread.joinable()) {
        g_program->loop.Post([] { g_program->loop.Quit(0); });
        g_program->thread.join();
    }
    g_program->dialog.reset();
    for (int32_t id : {kConsumers[0], kConsumers[1], kBarrierConnection})
        Tabrix::ReplyConnections().Unregister(id);
    delete g_program;
    g_program = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using Tabrix::Host::Variant;
    const std::filesystem::path folder = MakeTempFolder("tabrix_loading");
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    ::setenv("ORVANTA_INSTALLATION_PATH", folder.c_str(), 1);
    g_program = new Program();
    if (const char* debugLog = ::getenv("TABRIX_FUZZ_LOG")) {
        static Tabrix::CLog log;
        log.Initialize(Tabrix::kLogDebug, Tabrix::kLogModeOverwrite, debugLog, 0);
        Tabrix::SetProgramLog(&log);
    }
    Tabrix::CTabrixApp& app = Tabrix::TheApp();
    app.m_configPath = (folder / "Tabrix.cfg").string();
    std::ofstream(app.m_configPath)
        << "[LOGIN_CIPHER]\nCIPHER=DES-CBC\nKEY=0123456789abcdef\nIV=fedcba9876543210\n";
    app.SetLogin("ANN", kPassword, "M1");
    app.m_serviceId = "120;130";
    app.m_servers.clear();
    app.m_servers[Tabrix::CKeyString("A")] =
        Tabrix::CServerConfig{0, "A", "127.0.0.1", g_program->server.Port()};
    const int doc = g_program->host->OpenWorkbook("/data/PRICES.ODS", {"Sheet1"});
    const char* keys[] = {"EURUSD", "GBPUSD", "eurusd"};
    for (int32_t row = 1; row <= 3; ++row) {
        g_program->host->SetCell(doc, "Sheet1", row, 1, Variant::Text(keys[row - 1]));
        g_program->host->SetCell(doc, "Sheet1", row, 2,
                                 row == 2 ? Variant::Error(2042) : Variant::Number(row));
    }
    for (int i = 0; i < 2; ++i)
        Tabrix::ReplyConnections().Register(kConsumers[i], g_program->consumers[i]);
    Tabrix::ReplyConnections().Register(kBarrierConnection, g_program->barrier);
    // OpenSSL (the login's cipher) loads its configuration here, on the
    // thread whose state its exit handler frees, not on a connection's
    // thread; and that handler, registered first, runs after Shutdown.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::atexit(Shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script;
    std::vector<std::string> requests;
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < input.size();) {
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        if (line[0] == 'X' && line.size() > 1)
            script.refused += line[1];
        else if (line[0] == 'S' || line[0] == 'D' || line[0] == 'L' || line[0] == 'I')
            requests.push_back(line);
        else
            AddItem(&script, line);
    }
    g_program->server.SetScript(std::move(script));

    // A new login: the first starts the dialog, the others log in again.
    const int logins = g_program->server.Logins();
    if (!g_program->dialog) {
        g_program->dialog =
            std::make_unique<Tabrix::CTabrixDlg>(g_program->ui, false, Tabrix::TheApp().m_configPath);
        std::shared_ptr<Tabrix::Host::SimHost> host = g_program->host;
        g_program->dialog->SetHostMaker([host](const std::string&, std::string*) { return host; });
        g_program->thread = std::thread([] { g_program->dialog->DoModal(g_program->loop, nullptr); });
    } else {
        g_program->dialog->Relogin();
    }
    const auto started = Clock::now();
    while (g_program->server.Logins() == logins) {
        Check(Clock::now() - started < kLimit);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Settle();
    Barrier();
    CheckState();
    BindWorkbook();

    for (const std::string& line : requests)
        SendRequest(line);
    Barrier();
    CheckState();
    return 0;
}
