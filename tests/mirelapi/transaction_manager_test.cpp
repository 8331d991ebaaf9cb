// Transactions per connection: creation, gateway TIDs, lookups, unbound TIDs
// of a listener acting as a client, and release when a connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "id_generator.h"
#include "mirelapi_trace_recorder.h"
#include "subscription_manager.h"
#include "transaction_manager.h"

namespace {

// gtest builds a new fixture for each test, so the counter, the connections and the recorded
// traces of one test never reach the next. The tests steer TID creation through ids, which tm
// draws from.
class TransactionManager : public ::testing::Test {
protected:
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_ERROR};
    // Must stay declared before tm: members are constructed in declaration order, and tm takes ids
    // in its constructor.
    CMirelApiIDGenerator ids;
    CMirelApiTransactionManager tm{ids};
};

TEST_F(TransactionManager, NewTidsDifferFromEachOtherAndFromEveryOtherIdentifier) {
    // Built over the same ids as tm, so TIDs, SIDs and inquiry identifiers come from one sequence;
    // the calls below alternate between the two managers to show it.
    CMirelApiSubscriptionManager sm(ids, {}, [] { return int64_t{0}; });
    const int32_t conn = ids.getNextID();
    int32_t tid1 = -1, tid2 = -1, sid = -1, inquiry = -1;
    ASSERT_TRUE(tm.createTransaction(conn, &tid1, 11));
    ASSERT_TRUE(sm.createApiTCPSubscription(&sid, 5));
    ASSERT_TRUE(sm.createApiTCPInquiry(&inquiry, 6));
    ASSERT_TRUE(tm.createTransaction(conn, &tid2, 12));
    // A set drops duplicates, so a size of 5 proves all five identifiers differ; one shared value
    // would give 4.
    EXPECT_EQ((std::set<int32_t>{conn, tid1, tid2, sid, inquiry}).size(), 5u);

    int32_t tag = 0;
    ASSERT_TRUE(tm.getTag(conn, tid1, &tag));
    EXPECT_EQ(tag, 11);
    ASSERT_TRUE(tm.getTag(conn, tid2, &tag));
    EXPECT_EQ(tag, 12);
}

TEST_F(TransactionManager, GatewayTidIsRefusedTwiceOnOneConnectionButAcceptedOnAnother) {
    EXPECT_TRUE(tm.createGatewayTransaction(1, 500, 7));
    EXPECT_FALSE(tm.createGatewayTransaction(1, 500, 8));
    EXPECT_TRUE(
        traces.Has("TID[500] already created! [CMirelApiTransactionManager::createGatewayTransaction]", 1));
    // The same TID passes on connection 2, so uniqueness holds per pair of connection and TID, not
    // per TID alone.
    EXPECT_TRUE(tm.createGatewayTransaction(2, 500, 9));
    int32_t tag = 0;
    ASSERT_TRUE(tm.getTag(1, 500, &tag));
    EXPECT_EQ(tag, 7) << "the refused call left the first tag";
}

TEST_F(TransactionManager, GeneratedTidNeverOverwritesAGatewayTidOfTheSameValue) {
    // The gateway TID has to exist before the counter is moved onto it. The next generated value
    // would be 40, which connection 1 already holds, so creation has to move on to 41 and leave
    // tag 4000 in place.
    ASSERT_TRUE(tm.createGatewayTransaction(1, 40, 4000));
    ids.setNextID(40);
    int32_t tid = -1;
    ASSERT_TRUE(tm.createTransaction(1, &tid, 1));
    EXPECT_EQ(tid, 41);
    int32_t tag = 0;
    ASSERT_TRUE(tm.getTag(1, 40, &tag));
    EXPECT_EQ(tag, 4000);
}

TEST_F(TransactionManager, TidsAfterTheCounterWrapAreNeverNegative) {
    // The last value before the wrap is 2147483647. It is still handed out, and the next TID is 0
    // instead of a negative number.
    ids.setNextID(std::numeric_limits<int32_t>::max());
    int32_t first = -1, second = -1;
    ASSERT_TRUE(tm.createTransaction(1, &first, 0));
    ASSERT_TRUE(tm.createTransaction(1, &second, 0));
    EXPECT_EQ(first, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(second, 0);
}

TEST_F(TransactionManager, UnknownConnectionsAndTidsAreTracedAndRefused) {
    struct Case {
        const char* what;
        bool result;
        const char* trace;  // null: no trace
    };
    // Gives connection 3 one known TID, so that 31 and 32 fail as unknown TIDs, while connection
    // 9, never created, fails one step earlier.
    ASSERT_TRUE(tm.createGatewayTransaction(3, 30, 0));
    int32_t tag = 0;
    MirelApiTransactionTags released;
    // The calls run while this list is being initialised, so every result and trace already exists
    // when the loop starts checking.
    const std::vector<Case> cases = {
        {"destroy, unknown connection", tm.destroyTransaction(9, 30),
         "Unknown ConnID[9]! [CMirelApiTransactionManager::destroyTransaction]"},
        {"destroy, unknown TID", tm.destroyTransaction(3, 31),
         "Unknown TID[31]! [CMirelApiTransactionManager::destroyTransaction]"},
        {"getTag, unknown connection", tm.getTag(9, 30, &tag),
         "Unknown ConnID[9]! [CMirelApiTransactionManager::getTag]"},
        {"getTag, unknown TID", tm.getTag(3, 31, &tag),
         "Unknown TID[31]! [CMirelApiTransactionManager::getTag]"},
        {"isValid, unknown connection", tm.isValid(9, 30),
         "Unknown ConnID[9]! [CMirelApiTransactionManager::isValid]"},
        {"isValid, unknown TID", tm.isValid(3, 31), nullptr},
        {"bind an unknown TID", tm.createTransactionFromNoConnection(3, 32),
         "Unknown TID[32]! [CMirelApiTransactionManager::createTransactionFromNoConnection]"},
        {"release an unknown connection", tm.releaseConnectionTransactions(9, released), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result) << c.what;
        if (c.trace != nullptr) {
            EXPECT_EQ(traces.Count(c.trace, 1), 1) << c.what;
        }
    }
    // Two traces each from destroy and getTag, one from isValid and one from the bind make 6. The
    // total catches an extra message that the counts per case would miss.
    EXPECT_EQ(static_cast<int>(traces.Lines().size()), 6)
        << "isValid of an unknown TID and release trace nothing";
}

TEST_F(TransactionManager, DestroyTwiceFailsTheSecondTime) {
    int32_t tid = -1;
    ASSERT_TRUE(tm.createTransaction(1, &tid, 0));
    EXPECT_TRUE(tm.destroyTransaction(1, tid));
    EXPECT_FALSE(tm.destroyTransaction(1, tid));
    EXPECT_TRUE(traces.Has("Unknown TID[" + std::to_string(tid) + "]!"));
    EXPECT_FALSE(tm.isValid(1, tid));
    // Covers the second destroy and the isValid call: both would name the connection as unknown if
    // its entry vanished with its last TID.
    EXPECT_FALSE(traces.Has("Unknown ConnID[1]")) << "the emptied connection map stays";
}

TEST_F(TransactionManager, TransactionsAreReleasedWithTheirConnection) {
    const int32_t lost = 100, other = 200;
    int32_t tids[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tm.createTransaction(lost, &tids[i], 10 + i));
    int32_t survivor = -1;
    ASSERT_TRUE(tm.createTransaction(other, &survivor, 99));

    MirelApiTransactionTags released;
    ASSERT_TRUE(tm.releaseConnectionTransactions(lost, released));
    // Compares the whole collection, so a missing tag or the pair with tag 99 from the other
    // connection would fail here.
    EXPECT_EQ(released, (MirelApiTransactionTags{{tids[0], 10}, {tids[1], 11}, {tids[2], 12}}));
    for (int32_t tid : tids) {
        int32_t tag = 0;
        EXPECT_FALSE(tm.getTag(lost, tid, &tag));
    }
    EXPECT_TRUE(tm.isValid(other, survivor));
    // A fresh object, because released still holds the three pairs and could not show that the
    // second call adds nothing.
    MirelApiTransactionTags again;
    EXPECT_FALSE(tm.releaseConnectionTransactions(lost, again));
    EXPECT_TRUE(again.empty());
}

TEST_F(TransactionManager, ListenerTidIsBoundAtItsFirstSubmitAndDestroyedThere) {
    int32_t tid = -1;
    ASSERT_TRUE(tm.createTransactionNoConnection(&tid, 77));
    // Creation alone ties the TID to no connection; only the bind below makes it valid on
    // connection 5, and it brings tag 77 along.
    EXPECT_FALSE(tm.isValid(5, tid));
    ASSERT_TRUE(tm.createTransactionFromNoConnection(5, tid));
    EXPECT_TRUE(tm.isValid(5, tid));
    int32_t tag = 0;
    ASSERT_TRUE(tm.getTag(5, tid, &tag));
    EXPECT_EQ(tag, 77);
    // Takes no connection: the manager has to remember that the TID was bound to 5 and remove it
    // there too.
    EXPECT_TRUE(tm.destroyTransactionNoConnection(tid));
    EXPECT_FALSE(tm.isValid(5, tid));
    EXPECT_FALSE(tm.destroyTransactionNoConnection(tid));
}

TEST_F(TransactionManager, UnboundTidDestroyedBeforeAnySubmitFailsButIsForgotten) {
    int32_t tid = -1;
    ASSERT_TRUE(tm.createTransactionNoConnection(&tid, 1));
    // False here does not mean that nothing changed: no connection holds the TID, yet its unbound
    // record is removed.
    EXPECT_FALSE(tm.destroyTransactionNoConnection(tid));
    EXPECT_EQ(traces.Count("Unknown TID[" + std::to_string(tid) +
                               "]! [CMirelApiTransactionManager::destroyTransactionNoConnection]",
                           1),
              1);
    // Forgotten: it can no longer be bound to a connection.
    EXPECT_FALSE(tm.createTransactionFromNoConnection(5, tid));
}

TEST_F(TransactionManager, LosingTheBoundConnectionReportsAndForgetsTheListenerTid) {
    int32_t tid = -1;
    ASSERT_TRUE(tm.createTransactionNoConnection(&tid, 3));
    ASSERT_TRUE(tm.createTransactionFromNoConnection(8, tid));
    MirelApiTransactionTags released;
    ASSERT_TRUE(tm.releaseConnectionTransactions(8, released));
    EXPECT_EQ(released, (MirelApiTransactionTags{{tid, 3}}));
    EXPECT_FALSE(tm.destroyTransactionNoConnection(tid)) << "nothing is left of it";
    // Fails only if the release also dropped the unbound record; a leftover would let a dead TID
    // be bound to connection 9.
    EXPECT_FALSE(tm.createTransactionFromNoConnection(9, tid));
}

TEST_F(TransactionManager, ConnectionReleasedDropsItsTidsSilently) {
    int32_t tid = -1;
    ASSERT_TRUE(tm.createTransaction(4, &tid, 0));
    traces.Clear();
    EXPECT_TRUE(tm.connectionReleased(4));
    // Repeating the call still succeeds, unlike releaseConnectionTransactions, which returns false
    // once the connection has nothing left.
    EXPECT_TRUE(tm.connectionReleased(4));
    EXPECT_TRUE(traces.Lines().empty());
    MirelApiTransactionTags released;
    EXPECT_FALSE(tm.releaseConnectionTransactions(4, released));
}

TEST_F(TransactionManager, ConnectionsLostWhileOtherThreadsWorkLoseEveryOpenTidOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<int> reported{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Rounds stay below 100000, so no two threads or rounds share a connection: thread
                // 2 in round 5 uses 200005. The threads contend for the manager and the ID
                // counter, not for a connection.
                const int32_t conn = t * 100000 + round;
                int32_t tids[3];
                for (int32_t& tid : tids) {
                    // A failed ASSERT inside the lambda returns from this thread's function only;
                    // the other threads run on.
                    ASSERT_TRUE(tm.createTransaction(conn, &tid, t));
                    created.fetch_add(1);
                }
                if (tm.destroyTransaction(conn, tids[0]))
                    destroyed.fetch_add(1);
                MirelApiTransactionTags released;
                if (tm.releaseConnectionTransactions(conn, released)) {
                    for (const auto& [tid, tag] : released) {
                        // The tag is the thread's number, so a transaction that strayed in from
                        // another thread shows up here.
                        EXPECT_EQ(tag, t);
                        reported.fetch_add(1);
                    }
                }
            }
        });
    // The lambdas use the counters by reference, so every thread must end before the totals are
    // read and the locals go away.
    for (std::thread& t : threads)
        t.join();
    // When every call succeeds, 6 * 300 * 3 = 5400 are created, 1800 destroyed and 3600 reported.
    // A TID lost or reported twice breaks the balance.
    EXPECT_EQ(created.load(), destroyed.load() + reported.load());
}

}  // namespace
