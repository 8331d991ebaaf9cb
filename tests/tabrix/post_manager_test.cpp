// The post manager against real message threads: the limit of messages in
// flight and the pending list, order across posting threads, posts to an
// ended thread, and the acknowledgement and end-of-thread calls.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/message_thread.h"
#include "app/post_manager.h"
#include "app/post_records.h"
#include "tabrix_log_fixture.h"
#include "wait_for.h"

using namespace Tabrix;

namespace {

struct Delivery {
    uint32_t message;
    uintptr_t wParam;
    int ackResult;
    int32_t inFlight;  // right after the acknowledgement
    int32_t pending;
};

// A target thread whose handler acknowledges first, as every handler of the
// program does. It can be held before the acknowledgement, either until
// released (gate) or one message at a time (step).
class Target : public Platform::MessageThread {
public:
    explicit Target(CPostManager& manager) : m_manager(manager) {}
    ~Target() override { Quit(); }

    void Quit() {
        if (ThreadId() == 0 || WaitForEnd(0) == Platform::WAIT_OBJECT_0)
            return;
        m_stepping = false;
        m_gate.Set();
        m_step.Set();
        Platform::PostThreadMessage(ThreadId(), Platform::WM_QUIT, 0, 0);
        EXPECT_EQ(WaitForEnd(kTestWaitMs), Platform::WAIT_OBJECT_0);
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_deliveries;
    }
    size_t DeliveryCount() { return Deliveries().size(); }

    Platform::Event m_gate{true, true};
    Platform::Event m_step{false, false};
    std::atomic<bool> m_stepping{false};
    std::atomic<bool> m_swallow{false};  // handle without acknowledging

protected:
    void OnMessage(uint32_t message, uintptr_t wParam, uintptr_t) override {
        if (m_swallow)
            return;
        if (m_stepping)
            m_step.Wait(0xFFFFFFFF);
        else
            m_gate.Wait(0xFFFFFFFF);
        Delivery d{message, wParam, m_manager.ReceivedPostThread(ThreadId()), -1, -1};
        m_manager.Counts(ThreadId(), &d.inFlight, &d.pending);
        std::lock_guard<std::mutex> lock(m_lock);
        m_deliveries.push_back(d);
    }

private:
    CPostManager& m_manager;
    std::mutex m_lock;
    std::vector<Delivery> m_deliveries;
};

class PostManagerTest : public TabrixLogTest {
protected:
    std::pair<int32_t, int32_t> Counts(uint32_t thread) {
        int32_t inFlight = -1, pending = -1;
        m_manager.Counts(thread, &inFlight, &pending);
        return {inFlight, pending};
    }

    // Posts the limit and extra messages more (wParam 0, 1, ...): true when
    // every post was taken.
    bool PostPastTheLimit(uint32_t thread, int extra) {
        for (uintptr_t i = 0; i < static_cast<uintptr_t>(kPostLimit + extra); ++i)
            if (m_manager.SendPostThread(thread, WM_CHECK_REQLINK, i, 0) != 1)
                return false;
        return true;
    }

    CPostManager m_manager;
};

const char kQueueFull[] = "CPostManager::SendPostThread. PostThreadMessage queue is full!.";

class PostLimitTest : public PostManagerTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PostLimitTest, HandsOverTheLimitAndReleasesOnePerAcknowledgement) {
    OpenLog(GetParam());
    Target target(m_manager);
    ASSERT_TRUE(target.Start());
    const uint32_t id = target.ThreadId();
    target.m_stepping = true;
    ASSERT_TRUE(PostPastTheLimit(id, 2));
    EXPECT_EQ(Counts(id), std::make_pair(kPostLimit, 2));
    // The warning comes for each post that found the limit in flight.
    char text[128];
    std::snprintf(text, sizeof text, "%s ThreadID: <0x%04x>, Msg: <%d>", kQueueFull, id, WM_CHECK_REQLINK);
    EXPECT_EQ(CountOf(LogText(), text), GetParam() >= kLogWarning ? 2u : 0u);

    // Each acknowledgement posts exactly one pending message.
    for (size_t acked = 1; acked <= 3; ++acked) {
        target.m_step.Set();
        ASSERT_TRUE(WaitFor([&] { return target.DeliveryCount() == acked; }));
        const Delivery d = target.Deliveries().back();
        EXPECT_EQ(d.ackResult, 1);
        EXPECT_EQ(d.pending, acked < 2 ? 1 : 0);
        EXPECT_EQ(d.inFlight, acked <= 2 ? kPostLimit : kPostLimit - 1);
    }
    target.m_stepping = false;
    target.m_step.Set();
    ASSERT_TRUE(WaitFor([&] { return target.DeliveryCount() == kPostLimit + 2; }));
    const std::vector<Delivery> deliveries = target.Deliveries();
    for (size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_EQ(deliveries[i].wParam, i);
        EXPECT_EQ(deliveries[i].message, WM_CHECK_REQLINK);
    }
    EXPECT_EQ(Counts(id), std::make_pair(0, 0));
    EXPECT_EQ(EventLogText(), "");
}

INSTANTIATE_TEST_SUITE_P(Levels, PostLimitTest, ::testing::Values(kLogError, kLogWarning),
                         [](const auto& info) { return std::string(LogLevelName(info.param)); });

TEST_F(PostManagerTest, TheTargetSeesTheOrderInWhichPostersTookTheLock) {
    Target target(m_manager);
    ASSERT_TRUE(target.Start());
    const uint32_t id = target.ThreadId();
    target.m_gate.Reset();
    constexpr uintptr_t kEach = 800;  // together past the limit, so the pending list is used
    std::mutex order;                 // around each post: the order of the calls is known
    std::vector<uintptr_t> sent;
    std::vector<std::thread> posters;
    for (uintptr_t poster = 0; poster < 2; ++poster)
        posters.emplace_back([&, poster] {
            for (uintptr_t i = 0; i < kEach; ++i) {
                std::lock_guard<std::mutex> lock(order);
                const uintptr_t tag = poster << 16 | i;
                sent.push_back(tag);
                EXPECT_EQ(m_manager.SendPostThread(id, WM_SUBSCRIBE_REQUEST, tag, 0), 1);
            }
        });
    for (std::thread& t : posters)
        t.join();
    target.m_gate.Set();
    ASSERT_TRUE(WaitFor([&] { return target.DeliveryCount() == sent.size(); }));
    std::vector<uintptr_t> received;
    for (const Delivery& d : target.Deliveries())
        received.push_back(d.wParam);
    EXPECT_EQ(received, sent);
}

TEST_F(PostManagerTest, APostToAnEndedThreadFailsAndHoldsNoPlace) {
    Target target(m_manager);
    ASSERT_TRUE(target.Start());
    const uint32_t id = target.ThreadId();
    target.Quit();
    EXPECT_EQ(m_manager.SendPostThread(id, WM_INQUIRE_MANAGE, 0, 0), 0);
    EXPECT_EQ(m_manager.SendPostThread(id, WM_INQUIRE_MANAGE, 0, 0), 0);
    EXPECT_EQ(Counts(id), std::make_pair(0, 0));
    char text[160];
    std::snprintf(
        text, sizeof text,
        "CPostManager::SendPostThread. PostThreadMessage failed. ThreadID: <0x%04x>, Msg: <%d>, Err: <1444>",
        id, WM_INQUIRE_MANAGE);
    EXPECT_EQ(CountOf(LogText(), std::string("[ERR]: ") + text), 2u);
    EXPECT_EQ(CountOf(EventLogText(), std::string("ERROR [100] ") + text), 2u);
}

TEST_F(PostManagerTest, AnOlderMessageThatFailsLeavesTheCallersPending) {
    Target target(m_manager);
    ASSERT_TRUE(target.Start());
    const uint32_t id = target.ThreadId();
    target.m_swallow = true;
    ASSERT_TRUE(PostPastTheLimit(id, 2));
    // The target ends with the limit in flight and two posts pending; an
    // acknowledgement (as a late handler would make) then fails to post the
    // first of them.
    target.Quit();
    EXPECT_EQ(m_manager.ReceivedPostThread(id), -1);
    const int32_t inFlight = Counts(id).first;
    EXPECT_EQ(Counts(id).second, 1);
    // The next call drops the older pending post, not the caller's.
    EXPECT_EQ(m_manager.SendPostThread(id, WM_SUBSCRIBE_REQUEST, 7, 0), 1);
    EXPECT_EQ(Counts(id), std::make_pair(inFlight, 1));
    // Dropped posts never count in flight.
    EXPECT_LT(inFlight, kPostLimit);
    EXPECT_EQ(CountOf(LogText(), "CPostManager::ReceivedPostThread. PostThreadMessage failed."), 1u);
    EXPECT_EQ(CountOf(LogText(), "CPostManager::SendPostThread. PostThreadMessage failed."), 1u);
    // Only a drop of the caller's own message gives its payload back.
    EXPECT_EQ(m_manager.EmptyMail(id), 1);
    EXPECT_EQ(m_manager.SendPostThread(id, WM_SUBSCRIBE_REQUEST, 8, 0), 0);
}

TEST_F(PostManagerTest, UnknownThreadsAreRefused) {
    constexpr uint32_t kUnknown = 0x7ffffff0;
    EXPECT_EQ(m_manager.ReceivedPostThread(kUnknown), -1);
    EXPECT_EQ(m_manager.EmptyMail(kUnknown), -1);
    const std::string id = std::to_string(kUnknown);
    EXPECT_EQ(CountOf(LogText(),
                      "[ERR]: CPostManager::ReceivedPostThread. Invalid thread identifier: <" + id + ">"),
              1u);
    EXPECT_EQ(CountOf(LogText(), "[WRN]: CPostManager::EmptyMail. Invalid thread identifier: <" + id + ">"),
              1u);
    EXPECT_EQ(CountOf(EventLogText(), "[100] CPostManager::ReceivedPostThread. Invalid thread identifier"),
              1u);
    EXPECT_EQ(CountOf(EventLogText(), "EmptyMail"), 0u);
}

TEST_F(PostManagerTest, EmptyMailDiscardsPendingPostsAndTheNextPostStartsAfresh) {
    Target target(m_manager);
    ASSERT_TRUE(target.Start());
    const uint32_t id = target.ThreadId();
    target.m_gate.Reset();
    ASSERT_TRUE(PostPastTheLimit(id, 5));
    EXPECT_EQ(Counts(id), std::make_pair(kPostLimit, 5));
    EXPECT_EQ(m_manager.EmptyMail(id), 1);
    int32_t inFlight = 0, pending = 0;
    EXPECT_FALSE(m_manager.Counts(id, &inFlight, &pending));
    EXPECT_EQ(m_manager.SendPostThread(id, WM_SUBMIT_REQUEST, 0, 0), 1);
    EXPECT_EQ(Counts(id), std::make_pair(1, 0));
    target.m_gate.Set();
    // What was posted still arrives; what was pending never does.
    ASSERT_TRUE(WaitFor([&] { return target.DeliveryCount() == kPostLimit + 1; }));
    EXPECT_EQ(target.Deliveries().back().message, WM_SUBMIT_REQUEST);
}

TEST(PostRecords, PayloadsAndMessageNumbers) {
    EXPECT_EQ(WM_ACTIVATE_SPREAD, 0x8154u);
    EXPECT_EQ(WM_SUBSCRIBE_REQUEST, 0x8157u);
    EXPECT_EQ(WM_CHECK_REQLINK, 0x8159u);
    EXPECT_EQ(WM_INIT_CACHE, 0x815Au);
    EXPECT_EQ(WM_UNSUBSCRIBE_REQUEST, 0x815Eu);
    EXPECT_EQ(WM_INQUIRE_MANAGE, 0x8160u);
    EXPECT_EQ(WM_INQUIRE_EXTREQUEST, 0x8164u);
    CPostString text;
    EXPECT_STREQ(text.Get(), "");
    EXPECT_TRUE(text.Set("Inquire.Listener.UserClasses"));
    EXPECT_TRUE(text.Set("short"));
    EXPECT_STREQ(text.Get(), "short");
    // A payload travels whole in a pointer-sized wParam.
    auto* record = new CSubscribeRequestRecord;
    const uintptr_t wParam = reinterpret_cast<uintptr_t>(record);
    delete reinterpret_cast<CSubscribeRequestRecord*>(wParam);
}

}  // namespace
