// Common steps of the tests of MirelApi's TCP client: the installation folder
// with its "MirelApi.cfg" (set before the process's first entry-function
// call, since the library reads its configuration once), a pool with API
// objects, and connections to a scripted peer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirelapi/mirelapi.h"
#include "mirelapi_trace_recorder.h"
#include "recording_event_manager.h"
#include "scripted_peer.h"

namespace mireltest {

// A temporary installation folder named by "ORVANTA_INSTALLATION_PATH", or
// none at all: each test process picks one before it calls the library.
class Installation {
public:
    // No variable: the library runs with its default settings.
    Installation() { ::unsetenv("ORVANTA_INSTALLATION_PATH"); }
    // A "MirelApi.cfg" with these lines in its common block, followed by
    // the blocks of afterCommon (application blocks, for example).
    explicit Installation(const std::string& commonLines, const std::string& afterCommon = "") {
        char pattern[] = "/tmp/mirelclient-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        EXPECT_NE(dir, nullptr);
        m_root = dir != nullptr ? dir : "";
        const std::string config = m_root + "/commonfiles/config";
        std::filesystem::create_directories(config);
        FILE* file = std::fopen((config + "/MirelApi.cfg").c_str(), "w");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fprintf(file, "begin_common_configuration\n%send_common_configuration\n%s", commonLines.c_str(),
                         afterCommon.c_str());
            std::fclose(file);
        }
        ::setenv("ORVANTA_INSTALLATION_PATH", m_root.c_str(), 1);
    }
    ~Installation() {
        if (!m_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
        }
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

private:
    std::string m_root;
};

// A thread pool and the API objects made on it, destroyed in reverse order.
class ClientPool {
public:
    explicit ClientPool(int size) { EXPECT_EQ(MirelApi_CreateThreadPool(size, &m_pool), 1); }
    ~ClientPool() {
        for (auto it = m_apis.rbegin(); it != m_apis.rend(); ++it) {
            MirelApi_DestroyAPI(*it);
        }
        EXPECT_EQ(MirelApi_DestroyThreadPool(m_pool), 1);
    }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    int id() const { return m_pool; }
    CMirelApi* makeApi(CMirelApiEventManager& events) {
        CMirelApi* api = nullptr;
        EXPECT_EQ(MirelApi_CreateAPI(m_pool, &events, &api), 1);
        if (api != nullptr)
            m_apis.push_back(api);
        return api;
    }
    // For a test that destroys the object itself.
    void forget(CMirelApi* api) { std::erase(m_apis, api); }

private:
    int m_pool = -1;
    std::vector<CMirelApi*> m_apis;
};

// One object on a pool of one thread, with a scripted peer to connect to and
// traces recorded from TraceLevel up. Members go in the order the library
// needs them and end in reverse: the pool destroys api before the event
// manager it calls, the peer and the installation go after the pool.
// A suite keeps its name with "class ClientReadAhead : public ClientTest {};".
template <int TraceLevel>
class ClientTestAt : public ::testing::Test {
protected:
    Installation installation;
    MirelApiTraceRecorder traces{TraceLevel};
    scripted::ScriptedPeer peer;
    RecordingEventManager events;
    ClientPool pool{1};
    CMirelApi* api = pool.makeApi(events);
};

using ClientTest = ClientTestAt<MIRELAPI_TRACE_INFO>;

// Connects api to the peer and waits for the connection on both ends.
inline std::unique_ptr<scripted::PeerConnection> ConnectService(CMirelApi* api, scripted::ScriptedPeer& peer,
                                                                RecordingEventManager& events, int tag) {
    EXPECT_EQ(api->connectService(scripted::kHost, peer.port(), tag), 1);
    auto connection = peer.accept();
    EXPECT_NE(connection, nullptr);
    EXPECT_GE(events.waitForLine("onConnectionStatus status=4 tag=" + std::to_string(tag)), 0) << "no UP";
    return connection;
}

// The next frame the client sends that is not a keep-alive.
inline std::string NextFrame(scripted::PeerConnection& connection) {
    std::string frame;
    for (;;) {
        if (!connection.readFrame(&frame))
            return "";
        if (frame.size() <= 4 || frame[4] != 17)
            return frame;
    }
}

}  // namespace mireltest
