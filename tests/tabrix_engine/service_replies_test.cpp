// The engine's replies over a real service connection: a service server of
// the tests on 127.0.0.1 forwards a consumer's subscriptions to the program,
// and the answers, the row and its changes come back over TCP, byte for byte,
// through the replies the dialog made for its connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/service_replies.h"
#include "app/tabrix_app.h"
#include "app/tabrix_dlg.h"
#include "engine/host/sim_host.h"
#include "tabrix_engine_fixture.h"
#include "tabrix_service_server.h"

using namespace Tabrix;
using Host::Variant;

namespace {

constexpr const char* kBook = "PRICES.XLS";

// Runs a subscription across a TCP connection: the test server sends it to the program's
// connection, the test hands it to the model, and the model's replies travel back over the same
// connection to the server, which records them as lines. The model is fed from m_host as in the
// other engine tests.
class ServiceRepliesTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        MirelApi_SetTraceFunction(Tabrix::MirelApiTraceCallback);
        CTabrixApp& app = TheApp();
        app.SetLogin("ANN", "pw", "M1");
        app.m_tcpPortLsnr = 7000;
        // The application object is shared, so servers left by other tests are dropped. With the
        // single entry "S" the dialog makes exactly one connection, which is checked below.
        app.m_servers.clear();
        app.m_servers[CKeyString("S")] = CServerConfig{0, "S", "127.0.0.1", m_server.Port()};
        m_doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
        m_host.SetCell(m_doc, "Sheet1", 1, 1, Variant::Text("EURUSD"));
        m_host.SetCell(m_doc, "Sheet1", 1, 2, Variant::Number(1.5));
        MakeModel(m_host, {{"C", kBook, "Sheet1", 1, 2, 2, {{"KEY", 1}, {"BID", 2}}}});
        m_model->ScanTick();
        // Waited for before connecting, so that the first subscription finds its row and is not
        // told that the source is unavailable.
        ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "SHEET1"); }));
        m_dialog->AddServerToList("S", m_server.Port());
        m_dialog->ConnectToQuotServer();
        auto connections = m_dialog->Connections();
        ASSERT_EQ(connections.size(), 1u);
        m_connection = connections[0];
        // Both ends have to be ready: the program reports itself connected, and the server has a
        // connection handle, which Subscribe() passes on.
        ASSERT_TRUE(WaitFor([&] { return m_connection->IsConnected() && m_server.Connection() != 0; }));
        m_dialog->SetState(kReadyState);
    }
    // Taken down from the sender outwards: first the model, which sends the replies, then the
    // fixture's own share of the connection, then the dialog, and last the trace callback that
    // SetUp installed.
    void TearDown() override {
        m_model.reset();
        m_connection.reset();
        m_dialog.reset();
        MirelApi_SetTraceFunction(nullptr);
        EngineFixture::TearDown();
    }
    // The consumer's subscription through the server, as the program's
    // connection hands it on.
    int Subscribe(const std::string& record) {
        int sid = 0;
        // Counted beforehand, as the request may arrive before the wait begins.
        const size_t seen = CountOf(LogText(), "onSubscribeRequest: Posting request");
        EXPECT_EQ(m_server.Listener()->subscribe(m_server.Connection(), &sid, "SUB.C", MIRELAPI_ASCII,
                                                 record.c_str(), static_cast<int>(record.size()), 0),
                  1);
        EXPECT_TRUE(
            WaitFor([&] { return CountOf(LogText(), "onSubscribeRequest: Posting request") > seen; }));
        m_model->CreateRequest(m_connection->Id(), "SUB.C", sid, record);
        return sid;
    }
    // Returns the first recorded line with the prefix, waiting for it. If none comes, the text
    // names the missing prefix, which makes the failed search in the caller readable.
    std::string Line(const std::string& prefix) {
        const int at = m_server.waitForLine(prefix);
        return at >= 0 ? m_server.lines()[at] : "<none: " + prefix + ">";
    }

    FakeServiceServer m_server;
    ScriptedUi m_ui;
    // Built with a reference to m_ui and a path in the fixture's directory, so m_ui has to be
    // declared before it.
    std::unique_ptr<CTabrixDlg> m_dialog = std::make_unique<CTabrixDlg>(m_ui, false, (m_dir / "Tabrix.cfg"));
    std::shared_ptr<CMirelApiInstance> m_connection;
    Host::SimHost m_host;
    int m_doc = 0;
};

TEST_F(ServiceRepliesTest, AnswersRowsAndChangesReachTheConsumerOverTheWire) {
    // The literal is split because a hex escape takes all the hex digits that follow: "\x19eurusd"
    // in one piece would read the "e" as part of the escape.
    const int solved = Subscribe(
        "\x1BKEY\x19"
        "eurusd\x1B");
    const std::string sid = "SID=" + std::to_string(solved);
    EXPECT_NE(Line("onSubscribeResponse " + sid)
                  .find("reply=1 dataType=0 data=<null> bytes=0 replyCode=1 market= "
                        "spec=Request solved"),
              std::string::npos);
    // The row comes back with the key as the cell spells it, EURUSD, although the subscription
    // used lower case. BID stands first because fields go out sorted by name.
    const std::string row =
        "\x1B"
        "BID\x19"
        "1.5\x1BKEY\x19"
        "EURUSD\x1B";
    // The expected bytes go through Data() to take the form the server gives them in its lines;
    // the length is passed because the record holds control characters.
    EXPECT_NE(Line("onSubscribeData " + sid)
                  .find(" class=C dataType=0 data=" +
                        FakeServiceServer::Data(row.c_str(), static_cast<int>(row.size()))),
              std::string::npos);

    const int missing = Subscribe(
        "\x1BKEY\x19"
        "AUDUSD\x1B");
    // A refusal travels the same way as an acceptance, with code -10 and its text.
    EXPECT_NE(Line("onSubscribeResponse SID=" + std::to_string(missing))
                  .find("replyCode=-10 market= spec=Key not found on source"),
              std::string::npos);

    // The first row was recorded under the same prefix and SID, so without clearing Line() would
    // return it in place of the change.
    m_server.clear();
    m_host.SetCell(m_doc, "Sheet1", 1, 2, Variant::Number(1.75));
    m_host.FireCalculate(m_doc, "Sheet1");
    // BID alone, without the key: a change carries just the fields whose values differ, here 1.5
    // to 1.75.
    const std::string change =
        "\x1B"
        "BID\x19"
        "1.75\x1B";
    EXPECT_NE(Line("onSubscribeData " + sid)
                  .find("data=" + FakeServiceServer::Data(change.c_str(), static_cast<int>(change.size()))),
              std::string::npos);
}

}  // namespace
