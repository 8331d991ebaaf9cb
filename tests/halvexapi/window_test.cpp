// A receiver's ordering window for one sender, on its own: what it delivers,
// buffers and asks for, message by message, for the cases the dispatcher
// meets (gaps closed over TCP, duplicates, large gaps, the lost tail, a
// sender too far ahead, the change of window base), and the pool of bags
// the windows hold.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "bag_pool.h"
#include "sender_messages.h"

namespace {

using Outcome = CHalvexApi_SenderMessages::Outcome;

struct Arrival {
    uint32_t sn;
    bool tcp;
};

class HalvexWindow : public ::testing::Test {
protected:
    // A bag that carries its SN, so a delivered run can be read back.
    char* Bag(uint32_t sn) {
        char* bag = pool.get(sizeof sn);
        memcpy(bag, &sn, sizeof sn);
        return bag;
    }
    Outcome Take(CHalvexApi_SenderMessages& window, Arrival a) {
        run.clear();
        request.clear();
        const Outcome outcome = window.accept(a.sn, 100, Bag(a.sn), a.tcp, run, request);
        delivered.clear();
        for (char* bag : run) {
            uint32_t sn;
            memcpy(&sn, bag, sizeof sn);
            delivered.push_back(sn);
            pool.release(bag);
        }
        return outcome;
    }
    static std::vector<uint32_t> Sns(uint32_t from, uint32_t to) {
        std::vector<uint32_t> sns(to - from + 1);
        std::iota(sns.begin(), sns.end(), from);
        return sns;
    }

    CHalvexApi_BagPool pool{64};
    std::vector<char*> run;
    std::vector<uint32_t> request;
    std::vector<uint32_t> delivered;
};

TEST_F(HalvexWindow, TheFirstMessageIsDeliveredAtOnceAndNothingBeforeItIsAskedFor) {
    CHalvexApi_SenderMessages window("s", 500, true, pool);
    EXPECT_EQ(Take(window, {500, false}), Outcome::Deliver);
    EXPECT_EQ(delivered, std::vector<uint32_t>{500});
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(window.agreedSN(), 500u);
}

// Each step: what arrives, and what the window must do with it.
struct Step {
    Arrival arrival;
    Outcome outcome;
    std::vector<uint32_t> delivered;
    std::vector<uint32_t> requested;
};

class HalvexWindowSteps : public HalvexWindow, public ::testing::WithParamInterface<std::vector<Step>> {};

TEST_P(HalvexWindowSteps, DeliversInOrderAndAsksForWhatIsMissing) {
    CHalvexApi_SenderMessages window("s", 1, true, pool);
    int index = 0;
    for (const Step& step : GetParam()) {
        SCOPED_TRACE("step " + std::to_string(index++) + " SN " + std::to_string(step.arrival.sn));
        EXPECT_EQ(Take(window, step.arrival), step.outcome);
        EXPECT_EQ(delivered, step.delivered);
        EXPECT_EQ(request, step.requested);
        // What the dispatcher does once the 103 has gone out.
        if (!request.empty()) {
            window.markRequested(request, "test");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HalvexWindowSteps,
                         ::testing::Values(
                             // 1, 2, 4 by multicast: 3 is asked for; 3 over TCP delivers 3 and 4.
                             std::vector<Step>{{{1, false}, Outcome::Deliver, {1}, {}},
                                               {{2, false}, Outcome::Deliver, {2}, {}},
                                               {{4, false}, Outcome::Buffered, {}, {3}},
                                               {{3, true}, Outcome::Deliver, {3, 4}, {}}},
                             // A late multicast 3 is buffered like any other; the requested copy
                             // replaces it and the run follows.
                             std::vector<Step>{{{1, false}, Outcome::Deliver, {1}, {}},
                                               {{2, false}, Outcome::Deliver, {2}, {}},
                                               {{4, false}, Outcome::Buffered, {}, {3}},
                                               {{3, false}, Outcome::Buffered, {}, {}},
                                               {{3, true}, Outcome::Deliver, {3, 4}, {}}},
                             // Duplicates of delivered SNs, by either transport, are dropped.
                             std::vector<Step>{{{1, false}, Outcome::Deliver, {1}, {}},
                                               {{1, false}, Outcome::Dropped, {}, {}},
                                               {{1, true}, Outcome::Dropped, {}, {}},
                                               {{2, false}, Outcome::Deliver, {2}, {}}},
                             // An SN already asked for is not asked for again by later messages;
                             // a new gap behind it is.
                             std::vector<Step>{{{1, false}, Outcome::Deliver, {1}, {}},
                                               {{3, false}, Outcome::Buffered, {}, {2}},
                                               {{4, false}, Outcome::Buffered, {}, {}},
                                               {{6, false}, Outcome::Buffered, {}, {5}},
                                               {{5, true}, Outcome::Deliver, {}, {}},
                                               {{2, true}, Outcome::Deliver, {2, 3, 4, 5, 6}, {}}}));

TEST_F(HalvexWindow, SevenThousandMissingAreAskedForInTwoRequests) {
    CHalvexApi_SenderMessages window("s", 1, true, pool);
    Take(window, {1, false});
    EXPECT_EQ(Take(window, {7002, false}), Outcome::Buffered);
    EXPECT_EQ(request, Sns(2, 5001));
    window.markRequested(request, "test");
    EXPECT_EQ(Take(window, {7003, false}), Outcome::Buffered);
    EXPECT_EQ(request, Sns(5002, 7001));
}

TEST_F(HalvexWindow, ASenderMoreThanTheDistanceLimitAheadIsGivenUp) {
    for (const auto& [newest, tooLate] : {std::pair<uint32_t, bool>{121000, false}, {121001, true}}) {
        CHalvexApi_SenderMessages window("s", 1000, true, pool);
        Take(window, {1000, false});
        const Outcome outcome = Take(window, {newest, false});
        EXPECT_EQ(outcome == Outcome::TooLate, tooLate) << newest;
        if (tooLate) {
            // Reset to the newest SN: the next one is delivered at once.
            EXPECT_EQ(window.agreedSN(), newest);
            EXPECT_EQ(Take(window, {newest + 1, false}), Outcome::Deliver);
            EXPECT_EQ(delivered, std::vector<uint32_t>{newest + 1});
        }
    }
}

TEST_F(HalvexWindow, TheLostTailIsAskedForOneKeepAliveLater) {
    CHalvexApi_SenderMessages window("s", 1, true, pool);
    for (uint32_t sn = 1; sn <= 45; ++sn) {
        Take(window, {sn, false});
    }
    window.onPublisherSN(50, request);
    EXPECT_TRUE(request.empty()) << "the first response is only recorded";
    window.onPublisherSN(60, request);
    EXPECT_EQ(request, Sns(46, 50));
    window.markRequested(request, "test");
    request.clear();
    window.onPublisherSN(60, request);
    EXPECT_EQ(request, Sns(51, 60)) << "46 to 50 are asked for already";
}

TEST_F(HalvexWindow, MessagesOnBothSidesOfAWindowBaseLand) {
    CHalvexApi_SenderMessages window("s", 199990, true, pool);
    Take(window, {199990, false});
    EXPECT_EQ(Take(window, {200000, false}), Outcome::Buffered);
    EXPECT_EQ(request, Sns(199991, 199999));
    EXPECT_EQ(Take(window, {199999, true}), Outcome::Deliver);
    for (uint32_t sn = 199991; sn <= 199998; ++sn) {
        Take(window, {sn, true});
    }
    EXPECT_EQ(delivered, (std::vector<uint32_t>{199998, 199999, 200000}));
    EXPECT_EQ(window.agreedSN(), 200000u);
}

TEST_F(HalvexWindow, AWindowNotYetConnectedStartsOverAtEachMessage) {
    CHalvexApi_SenderMessages window("s", 10, false, pool);
    window.restartAt(12);
    window.setConnected(true);
    // 12 was dropped while the channel was down: it is asked for.
    EXPECT_EQ(Take(window, {13, false}), Outcome::Buffered);
    EXPECT_EQ(request, std::vector<uint32_t>{12});
}

TEST_F(HalvexWindow, BuffersGoBackToThePoolWithTheWindow) {
    const size_t before = pool.freeCount();
    {
        CHalvexApi_SenderMessages window("s", 1, true, pool);
        Take(window, {1, false});
        for (uint32_t sn = 3; sn < 40; ++sn) {
            Take(window, {sn, false});
        }
        EXPECT_LT(pool.freeCount(), before);
    }
    EXPECT_EQ(pool.freeCount(), before);
}

// A pool that runs dry grows by whole bags, so that a buffer made then can
// later carry a bag of the largest pooled size; larger bags come from the
// heap, and a run of bags goes back at once. (Run under AddressSanitizer, a
// short buffer shows as an overflow.)
TEST(HalvexBagPool, APoolThatRunsDryGrowsByWholeBags) {
    CHalvexApi_BagPool pool(1);
    const size_t total = 1 + CHalvexApi_BagPool::GROWTH;
    std::vector<char*> bags(total);
    ASSERT_EQ(pool.takeSmall(bags.data(), total), total) << "the preallocated bag and one growth";
    EXPECT_EQ(pool.freeCount(), 0u);
    for (char* bag : bags) {
        memset(bag, 'a', CHalvexApi_BagPool::BAG_SIZE);
    }
    pool.releaseAll(bags.data(), bags.size());
    EXPECT_EQ(pool.freeCount(), total);
    bags.clear();
    for (size_t size :
         {size_t{1}, CHalvexApi_BagPool::BAG_SIZE, CHalvexApi_BagPool::BAG_SIZE + 1, size_t{70000}}) {
        char* bag = pool.get(size);
        ASSERT_NE(bag, nullptr);
        memset(bag, 'b', size);
        bags.push_back(bag);
    }
    EXPECT_EQ(pool.freeCount(), total - 2);
    pool.releaseAll(bags.data(), bags.size());
    // The heap bags went back to the heap, the pooled ones to the pool.
    EXPECT_EQ(pool.freeCount(), total);
}

}  // namespace
