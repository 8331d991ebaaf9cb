// Subscriptions and inquiries of one owner, driven by a test clock: booking,
// activation, time-out, recovery, snapshot caches, TCP identifiers and the
// listener side.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "id_generator.h"
#include "mirelapi_trace_recorder.h"
#include "subscription_manager.h"

namespace {

using Timings = CMirelApiSubscriptionManager::Timings;

// Runs the subscription manager against a clock, an identifier generator and a trace recorder that
// the tests control. A test books subscriptions or inquiries, moves the clock, runs one of the
// periodic passes through a helper, and compares the map of identifiers to tags that comes back.
// The passes change the manager's state: a subscription just chosen is not chosen again at once,
// so the number and order of helper calls matter. The later tests cover cached data, TCP
// identifiers, listener groups, unknown identifiers and access from several threads.
class SubscriptionManager : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the clock starts at 1000 again and no
    // subscription is carried over. A test that needs other timings calls make once more before it
    // books anything.
    void SetUp() override { make(Timings{}); }

    // Replaces the manager, and with it all its subscriptions, groups and publishers, but not the
    // clock, the traces or the identifier generator. Identifiers therefore go on from where the
    // previous manager stopped.
    void make(const Timings& timings) {
        // The callback reads now at each call, so assigning to now is enough to move the manager's
        // time; nothing has to be sent to it.
        sm = std::make_unique<CMirelApiSubscriptionManager>(ids, timings, [this] { return now.load(); });
    }

    // Books a subscription with fixed class and request data, so that tests differ only in group,
    // snapshot flag and tag. The size 3 is the length of "req" and must change with it. A failed
    // booking is recorded and the initial -1 comes back if no identifier was written.
    int32_t subscribe(const char* group, bool snapshot = false, int32_t tag = 0, bool* already = nullptr) {
        int32_t sid = -1;
        bool groupAlready = false;
        // The helpers use EXPECT and not ASSERT because a fatal assertion returns without a value,
        // which compiles only in void functions.
        EXPECT_TRUE(
            sm->createApiBusSubscription(snapshot, group, "CLASS", 0, "req", 3, tag, &sid, &groupAlready));
        // The manager is given a local flag in any case, so callers that don't care whether the
        // group was already in use can leave the pointer out.
        if (already != nullptr)
            *already = groupAlready;
        return sid;
    }
    MirelApiIdTags toActivate() {
        MirelApiIdTags due;
        EXPECT_TRUE(sm->getBusSubscriptionsToActivate(due));
        return due;
    }
    // Runs one time-out pass. With the default empty map no publisher counts as present, so age
    // and locks alone decide; a test that wants a group spared has to name its publisher here.
    MirelApiIdTags timedOut(const MirelApiPresentPublishers& present = {}) {
        MirelApiIdTags out;
        EXPECT_TRUE(sm->getBusSubscriptionsTimedout(out, present));
        return out;
    }
    MirelApiIdTags toRecover() {
        MirelApiIdTags due;
        EXPECT_TRUE(sm->getBusSubscriptionsToRecover(due));
        return due;
    }
    // Starts from -1, which is none of the status values 1, 2 and 4 used here, so a call that
    // writes nothing can't look like a valid answer.
    int32_t status(int32_t sid) {
        int32_t s = -1;
        EXPECT_TRUE(sm->getBusStatus(sid, &s));
        return s;
    }

    // Atomic because the thread test advances it from one thread while the manager may read it
    // from others.
    std::atomic<int64_t> now{1000};
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DEBUG};
    CMirelApiIDGenerator ids;
    // Declared last so that it is destroyed first: the manager's clock callback reads now and its
    // identifiers come from ids, and members are destroyed in reverse order of declaration.
    std::unique_ptr<CMirelApiSubscriptionManager> sm;
};

// ---------------------------------------------------------------- booking

TEST_F(SubscriptionManager, TwoSubscriptionsOnOneGroupShareItAndTheLastOneLeavesIt) {
    // Set to the opposite of the expected answer, so the check after the first booking also proves
    // that the flag was written.
    bool already = true;
    const int32_t first = subscribe("G", false, 1, &already);
    EXPECT_FALSE(already);
    const int32_t second = subscribe("G", false, 2, &already);
    EXPECT_TRUE(already);
    EXPECT_NE(first, second);

    std::string group = "untouched";
    bool leave = true;
    int32_t tag = 0;
    // While another subscription still uses the group, destroying one returns its tag but leaves
    // the group string as it was. The name is handed out only together with leave set to true,
    // when the caller has a group to leave.
    ASSERT_TRUE(sm->destroyApiBusSubscription(first, &group, &leave, &tag));
    EXPECT_FALSE(leave);
    EXPECT_EQ(group, "untouched");
    EXPECT_EQ(tag, 1);
    ASSERT_TRUE(sm->destroyApiBusSubscription(second, &group, &leave, &tag));
    EXPECT_TRUE(leave);
    EXPECT_EQ(group, "G");
    EXPECT_EQ(tag, 2);
    EXPECT_FALSE(sm->IsValid(second));
    MirelApiIdTags direct, buffered;
    // With its last subscription the group entry itself is gone, so the lookup fails instead of
    // returning two empty maps.
    EXPECT_FALSE(sm->getGroupSubscriptions("G", direct, buffered));
}

// 5000 characters are far more than a usual fixed name buffer holds, so a name cut short anywhere
// between booking and leaving would show in the comparison.
TEST_F(SubscriptionManager, AGroupNameOfAnyLengthComesBackWhole) {
    const std::string longGroup(5000, 'g');
    const int32_t sid = subscribe(longGroup.c_str());
    std::string group;
    bool leave = false;
    // The tag pointer may be null when the caller has no use for the tag.
    ASSERT_TRUE(sm->destroyApiBusSubscription(sid, &group, &leave, nullptr));
    EXPECT_TRUE(leave);
    EXPECT_EQ(group, longGroup);
}

TEST_F(SubscriptionManager, NewSubscriptionWaitsForActivationWithTheRequestItWasGiven) {
    const int32_t sid = subscribe("G", false, 9);
    EXPECT_TRUE(sm->IsValid(sid));
    EXPECT_FALSE(sm->isActivated(sid));
    EXPECT_FALSE(sm->isSnapshot(sid));
    // Status 2 goes with an outstanding activation. In the other tests 4 stands for a subscription
    // that is up and 1 for one that is down.
    EXPECT_EQ(status(sid), 2);
    MirelApiBusActivation request;
    ASSERT_TRUE(sm->getBusActivationData(sid, &request));
    EXPECT_EQ(request.group, "G");
    EXPECT_EQ(request.cls, "CLASS");
    EXPECT_EQ(request.dataType, 0);
    EXPECT_EQ(request.data, "req");
    int32_t tag = 0;
    ASSERT_TRUE(sm->getBusSubscribeTag(sid, &tag));
    EXPECT_EQ(tag, 9);
}

TEST_F(SubscriptionManager, BadRequestDataIsRefused) {
    int32_t sid = -1;
    bool already = false;
    // A null pointer is refused only together with a size above zero: null with 4 fails, null with
    // 0 is a valid empty request. A negative size fails even with a good pointer. The refused
    // calls leave the identifier at -1.
    EXPECT_FALSE(sm->createApiBusSubscription(false, "G", "C", 0, nullptr, 4, 0, &sid, &already));
    EXPECT_FALSE(sm->createApiBusSubscription(false, "G", "C", 0, "abc", -1, 0, &sid, &already));
    EXPECT_EQ(traces.Count("Invalid data size", 1), 2);
    EXPECT_EQ(sid, -1);
    EXPECT_TRUE(sm->createApiBusSubscription(false, "G", "C", 0, nullptr, 0, 0, &sid, &already));
}

// The check uses up what it reports: the first call answers true and clears the mark, so a caller
// must act on that answer and can't ask again.
TEST_F(SubscriptionManager, SubscribeResponseIsDueOnlyOnce) {
    const int32_t sid = subscribe("G");
    EXPECT_TRUE(sm->checkForBusResponse(sid));
    EXPECT_FALSE(sm->checkForBusResponse(sid));
    EXPECT_FALSE(sm->checkForBusResponse(sid));
}

// Follows one snapshot subscription through up, down and up again. Both waits are ended and both
// caches filled first, so that the later checks can tell a reset from a value that was never
// changed.
TEST_F(SubscriptionManager, StatusChangesMoveTheSubscriptionBetweenItsSets) {
    const int32_t snap = subscribe("G", true);
    EXPECT_TRUE(sm->isSnapshot(snap));
    EXPECT_TRUE(sm->isWaitingForInquiryRequest(snap));
    EXPECT_TRUE(sm->isWaitingForInquiryResponse(snap));
    ASSERT_TRUE(sm->endWaitingForInquiryRequest(snap));
    ASSERT_TRUE(sm->endWaitingForInquiryResponse(snap));
    ASSERT_TRUE(sm->storeBusData(snap, 1, "x", 1));
    ASSERT_TRUE(sm->storeInquireExData(snap, 5, "y", 1));

    ASSERT_TRUE(sm->setBusStatus(snap, 4));
    EXPECT_TRUE(sm->isActivated(snap));
    EXPECT_EQ(status(snap), 4);
    EXPECT_FALSE(sm->isWaitingForInquiryRequest(snap)) << "status 4 leaves the snapshot sets alone";

    ASSERT_TRUE(sm->setBusStatus(snap, 1));
    EXPECT_EQ(status(snap), 1);
    EXPECT_TRUE(sm->isWaitingForInquiryRequest(snap)) << "a down snapshot subscription asks again";
    EXPECT_TRUE(sm->isWaitingForInquiryResponse(snap));
    MirelApiCachedItems items;
    int32_t seq = -1;
    ASSERT_TRUE(sm->takeBusDataCache(snap, items));
    ASSERT_TRUE(sm->getBusInquiryExCache(snap, &seq, items));
    EXPECT_TRUE(items.empty()) << "both caches were cleared";

    // The subscription was created at 1000 and the period is 30 s, so at 1030 it is due, although
    // it went down without a time-out pass.
    now += 30;  // recovery period
    EXPECT_EQ(toRecover().count(snap), 1u);
    ASSERT_TRUE(sm->setBusStatus(snap, 4));
    now += 30;
    EXPECT_TRUE(toRecover().empty()) << "up again: no longer recovered";
}

TEST_F(SubscriptionManager, DownRemovesTheGroupsRecordedPublisher) {
    const int32_t sid = subscribe("G");
    ASSERT_TRUE(sm->setBusPublisherPrivateName("G", "PUB#P1"));
    std::string publisher;
    ASSERT_TRUE(sm->getBusPublisherPrivateName("G", &publisher));
    EXPECT_EQ(publisher, "PUB#P1");
    // One subscription going down is enough to forget the publisher of its whole group. The lookup
    // then fails and also empties the string, so no old name is left in the caller's variable.
    ASSERT_TRUE(sm->setBusStatus(sid, 1));
    EXPECT_FALSE(sm->getBusPublisherPrivateName("G", &publisher));
    EXPECT_EQ(publisher, "");
}

// The result of busGroupPublisherIsDown tells whether the group had a recorded publisher, not
// whether it was this one: P1 leaving C gives true and keeps P2, while a second P2 event gives
// false because nothing is recorded any more.
TEST_F(SubscriptionManager, PublisherNamesFollowMembershipEvents) {
    ASSERT_TRUE(sm->setBusPublisherPrivateName("A", "P1"));
    ASSERT_TRUE(sm->setBusPublisherPrivateName("B", "P1"));
    ASSERT_TRUE(sm->setBusPublisherPrivateName("C", "P2"));
    EXPECT_TRUE(sm->busGroupPublisherIsDown("C", "P1")) << "another member leaving changes nothing";
    std::string publisher;
    EXPECT_TRUE(sm->getBusPublisherPrivateName("C", &publisher));
    EXPECT_TRUE(sm->busGroupPublisherIsDown("C", "P2"));
    EXPECT_TRUE(traces.Has("Resetting publisher[P2] of group[C]", 3));
    EXPECT_FALSE(sm->getBusPublisherPrivateName("C", &publisher));
    EXPECT_FALSE(sm->busGroupPublisherIsDown("C", "P2"));
    // Unlike the event for one group, this one removes the name from each group it was recorded
    // for, here A and B.
    ASSERT_TRUE(sm->listenerIsDown("P1"));
    EXPECT_FALSE(sm->getBusPublisherPrivateName("A", &publisher));
    EXPECT_FALSE(sm->getBusPublisherPrivateName("B", &publisher));
}

// ---------------------------------------------------------------- activation, time-out, recovery

TEST_F(SubscriptionManager, ActivationIsChosenEveryFiveSecondsWhileOutstanding) {
    const int32_t sid = subscribe("G", false, 4);
    struct Step {
        int64_t at;
        bool chosen;
    };
    // The five seconds count from creation and then from the last choice, not on a fixed grid.
    // Chosen at 1005 and 1010, the subscription is next looked at in 1016, six seconds later, and
    // chosen; at 1020 only four have passed, although 1020 is a multiple of five from the start.
    const Step steps[] = {{1001, false}, {1004, false}, {1005, true}, {1006, false},
                          {1009, false}, {1010, true},  {1016, true}, {1020, false}};
    for (const Step& step : steps) {
        now = step.at;
        const MirelApiIdTags due = toActivate();
        EXPECT_EQ(due.size(), step.chosen ? 1u : 0u) << "at " << step.at;
        if (step.chosen) {
            EXPECT_EQ(due.at(sid), 4);
        }
    }
    // Status 4 ends the outstanding activation, so even 84 seconds after the last choice nothing
    // is due.
    ASSERT_TRUE(sm->setBusStatus(sid, 4));
    now = 1100;
    EXPECT_TRUE(toActivate().empty());
}

// Each case changes one condition around a subscription created at 1000. The limit is inclusive:
// an age of 15 s stays and 16 s times out. Past that age, a publisher that is both recorded and
// present, or a lock, keeps the subscription pending.
TEST_F(SubscriptionManager, TimeOutTable) {
    struct Case {
        const char* name;
        int64_t secondsAfterCreation;
        bool publisherRecorded;
        bool publisherPresent;
        bool locked;
        bool timesOut;
    };
    const Case cases[] = {
        {"younger than the time-out", 15, false, false, false, false},
        {"as old as the time-out", 16, false, false, false, true},
        {"older, no publisher", 40, false, false, false, true},
        {"publisher present on the channel", 40, true, true, false, false},
        {"publisher recorded but gone", 40, true, false, false, true},
        {"locked for buffering", 40, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case keeps the group, publisher and lock of the case before from
        // deciding this one. The clock has to go back before the booking, because the creation
        // time is taken from it.
        make(Timings{});
        now = 1000;
        // The locked case is booked as a snapshot subscription because data is buffered, and the
        // subscription thereby locked, only while a snapshot is awaited.
        const int32_t sid = subscribe("G", c.locked, 3);
        if (c.publisherRecorded) {
            ASSERT_TRUE(sm->setBusPublisherPrivateName("G", "PUB"));
        }
        if (c.locked) {
            MirelApiIdTags direct, buffered;
            // This lookup sets the lock on the subscriptions it returns as buffered. The test
            // leaves out unlockSID on purpose, so the lock is still held when the time-out pass
            // runs.
            ASSERT_TRUE(sm->getGroupSubscriptions("G", direct, buffered));
            ASSERT_EQ(buffered.count(sid), 1u);
        }
        MirelApiPresentPublishers present;
        if (c.publisherPresent)
            present["PUB"] = 1;
        now = 1000 + c.secondsAfterCreation;
        const MirelApiIdTags out = timedOut(present);
        if (c.timesOut) {
            // The extra parentheses are needed because the preprocessor would otherwise split the
            // braced list at its comma into two macro arguments.
            EXPECT_EQ(out, (MirelApiIdTags{{sid, 3}}));
            EXPECT_EQ(status(sid), 1);
            EXPECT_TRUE(sm->isActivated(sid)) << "no longer outstanding";
            now += 30;  // the recovery period counts from creation
            EXPECT_EQ(toRecover().count(sid), 1u);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(status(sid), 2);
            EXPECT_FALSE(sm->isActivated(sid));
        }
    }
}

TEST_F(SubscriptionManager, TimeOutPassConsidersAtMostHalfTheRecoveryRate) {
    // The three values are the time-out in seconds, the recovery rate and the recovery period in
    // seconds. Half of 2000 lets 1000 of the 1200 old subscriptions through in the first pass, the
    // other 200 in the second, and none are left for the third.
    make(Timings{16, 2000, 30});
    for (int i = 0; i < 1200; ++i)
        subscribe(("G" + std::to_string(i)).c_str());
    now += 20;
    EXPECT_EQ(timedOut().size(), 1000u);
    EXPECT_EQ(timedOut().size(), 200u);
    EXPECT_TRUE(timedOut().empty());
}

// The limit counts subscriptions looked at, not those timed out. Half of 4 is two, and the two
// with a present publisher come first, so LONELY isn't reached although it is 20 s old with a
// time-out of 16.
TEST_F(SubscriptionManager, SkippedSubscriptionsCountAgainstThePassLimit) {
    make(Timings{16, 4, 30});  // two per pass
    ASSERT_TRUE(sm->setBusPublisherPrivateName("SERVED", "PUB"));
    const int32_t served1 = subscribe("SERVED");
    const int32_t served2 = subscribe("SERVED");
    const int32_t lonely = subscribe("LONELY");
    now += 20;
    const MirelApiPresentPublishers present{{"PUB", 1}};
    EXPECT_TRUE(timedOut(present).empty()) << "the two served ones use up the pass";
    EXPECT_FALSE(sm->isActivated(served1));
    EXPECT_FALSE(sm->isActivated(served2));
    EXPECT_FALSE(sm->isActivated(lonely));
}

// Half of 1 is 0 in whole numbers, which would stop time-outs altogether; a pass must still handle
// at least one.
TEST_F(SubscriptionManager, ARecoveryRateOfOneStillTimesOutOnePerPass) {
    make(Timings{16, 1, 30});
    subscribe("A");
    subscribe("B");
    now += 20;
    EXPECT_EQ(timedOut().size(), 1u);
    EXPECT_EQ(timedOut().size(), 1u);
}

TEST_F(SubscriptionManager, RecoveryTable) {
    // One subscription of group A and two of group B time out at 1016; the
    // recovery period is 30 s and counts from creation, then from the last
    // recovery chosen.
    const int32_t a = subscribe("A", false, 1);
    const int32_t b1 = subscribe("B", false, 2);
    const int32_t b2 = subscribe("B", false, 3);
    now = 1016;
    ASSERT_EQ(timedOut().size(), 3u);
    struct Step {
        int64_t at;
        MirelApiIdTags chosen;
    };
    // Only one subscription per group is chosen in a pass, so at 1030 b2 waits although it is due,
    // and follows at 1031. That shifts its own period: at 1060 a and b1 have waited 30 s again, b2
    // only 29.
    const Step steps[] = {
        {1029, {}},                 // the period has not passed
        {1030, {{a, 1}, {b1, 2}}},  // one per group
        {1031, {{b2, 3}}},          // B's other one
        {1059, {}},                 // each was recovered less than 30 s ago
        {1060, {{a, 1}, {b1, 2}}},
    };
    for (const Step& step : steps) {
        now = step.at;
        EXPECT_EQ(toRecover(), step.chosen) << "at " << step.at;
    }
    // Taken out of recovery, a stays away at 1090 although 30 s have passed since it was chosen at
    // 1060. Group B again gives one subscription.
    ASSERT_TRUE(sm->stopRecover(a));
    ASSERT_TRUE(sm->updateRecoveryTimeStamp(b2));
    now = 1090;
    EXPECT_EQ(toRecover(), (MirelApiIdTags{{b1, 2}}));
    EXPECT_TRUE(traces.Has("recovery time is elasped", 3));
}

// Half of 4 limits both passes to two, so three subscriptions need two time-out passes and three
// groups need two recovery passes. The second recovery call at the same second finds just the one
// left over, as the two chosen before have begun a new period.
TEST_F(SubscriptionManager, RecoveryPicksAtMostHalfTheRateOfGroups) {
    make(Timings{16, 4, 30});
    for (const char* g : {"A", "B", "C"})
        subscribe(g);
    now += 16;
    ASSERT_EQ(timedOut().size(), 2u);
    ASSERT_EQ(timedOut().size(), 1u);
    now += 30;
    EXPECT_EQ(toRecover().size(), 2u);
    EXPECT_EQ(toRecover().size(), 1u);
}

// A down subscription that was taken out of recovery is put back by the time-out pass once more
// than 15 times 16, that is 240 s, have passed. At 1240 it is exactly that old and stays out; at
// 1241 it is queued, and the recovery pass chooses it at once.
TEST_F(SubscriptionManager, ADownSubscriptionIsQueuedAgainAfterFifteenTimeOuts) {
    const int32_t down = subscribe("D");
    ASSERT_TRUE(sm->setBusStatus(down, 1));
    ASSERT_TRUE(sm->stopRecover(down));
    now = 1000 + 15 * 16;
    // Created at 1240, it is 0 and 1 s old in the two passes, so it keeps an activation
    // outstanding without timing out itself, and both results stay empty.
    subscribe("PENDING");  // the pass runs only while an activation is outstanding
    EXPECT_TRUE(timedOut().empty());
    EXPECT_EQ(toRecover().count(down), 0u);
    now += 1;
    EXPECT_TRUE(timedOut().empty());
    EXPECT_EQ(toRecover().count(down), 1u);
}

TEST_F(SubscriptionManager, TheTimeOutPassDoesNothingWithoutAnOutstandingActivation) {
    const int32_t down = subscribe("D");
    ASSERT_TRUE(sm->setBusStatus(down, 1));
    ASSERT_TRUE(sm->stopRecover(down));
    // 4000 s are well beyond the 240 after which a down subscription is queued again, so the
    // missing activation is the only thing that keeps the pass from doing it.
    now = 5000;
    EXPECT_TRUE(timedOut().empty());
    EXPECT_TRUE(toRecover().empty());
}

// ---------------------------------------------------------------- snapshot data

TEST_F(SubscriptionManager, GroupDataGoesDirectOrIsBufferedUntilTheSnapshotCompletes) {
    const int32_t plain = subscribe("G", false, 1);
    const int32_t snap = subscribe("G", true, 2);
    MirelApiIdTags direct, buffered;
    ASSERT_TRUE(sm->getGroupSubscriptions("G", direct, buffered));
    EXPECT_EQ(direct, (MirelApiIdTags{{plain, 1}}));
    EXPECT_EQ(buffered, (MirelApiIdTags{{snap, 2}}));
    ASSERT_TRUE(sm->storeBusData(snap, 7, "abc", 3));
    ASSERT_TRUE(sm->unlockSID(snap));

    // Ending the wait for the response is what moves the snapshot subscription to the direct side;
    // data stored earlier doesn't hold it back here.
    ASSERT_TRUE(sm->endWaitingForInquiryResponse(snap));
    direct.clear();
    buffered.clear();
    ASSERT_TRUE(sm->getGroupSubscriptions("G", direct, buffered));
    EXPECT_EQ(direct.size(), 2u);
    EXPECT_TRUE(buffered.empty());
}

TEST_F(SubscriptionManager, BufferedDataKeepsTheNewestFiveHundredItemsEachTerminated) {
    const int32_t snap = subscribe("G", true);
    // Items 0 to 500 are one more than the cache keeps, so only item 0, the oldest, is dropped:
    // the front becomes 1 and the back 500.
    for (int i = 0; i < 501; ++i) {
        const std::string data = "item" + std::to_string(i);
        ASSERT_TRUE(sm->storeBusData(snap, i, data.data(), static_cast<int32_t>(data.size())));
    }
    MirelApiCachedItems items;
    ASSERT_TRUE(sm->takeBusDataCache(snap, items));
    ASSERT_EQ(items.size(), 500u);
    EXPECT_EQ(items.front().sequenceNumber, 1);
    EXPECT_EQ(items.front().data, "item1");
    EXPECT_EQ(items.back().sequenceNumber, 500);
    EXPECT_EQ(items.back().data.c_str()[items.back().data.size()], '\0');
    // Taking the data empties the cache, so a second call adds nothing to the cleared list.
    items.clear();
    ASSERT_TRUE(sm->takeBusDataCache(snap, items));
    EXPECT_TRUE(items.empty());
}

// Lengths decide what is stored, not a terminating zero: the five bytes hold a zero at index 1,
// and the second item ends with it. The overload without a sequence number leaves the stored 42 in
// place.
TEST_F(SubscriptionManager, BinaryDataIsKeptExactly) {
    const int32_t snap = subscribe("G", true);
    const char bytes[] = {'a', '\0', 'b', '\x1A', '\xFF'};
    ASSERT_TRUE(sm->storeInquireExData(snap, 42, bytes, 5));
    ASSERT_TRUE(sm->storeInquireExData(snap, bytes, 2));
    MirelApiCachedItems items;
    int32_t seq = 0;
    ASSERT_TRUE(sm->getBusInquiryExCache(snap, &seq, items));
    EXPECT_EQ(seq, 42);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].data, std::string(bytes, 5));
    EXPECT_EQ(items[1].data, std::string(bytes, 2));
}

TEST_F(SubscriptionManager, EndlessSnapshotDataIsRefusedAtItsBudget) {
    const int32_t snap = subscribe("G", true);
    // The chunk is 1 MiB, so 64 of them would fill the budget of 64 MiB exactly. Since each item
    // is charged slightly more than its bytes, the 64th no longer fits and 63 are stored.
    const std::string chunk(1 << 20, 'x');
    int stored = 0;
    // The bound of 1000 ends the test with a failure if data is never refused, instead of letting
    // it fill the memory.
    while (sm->storeInquireExData(snap, chunk.data(), static_cast<int32_t>(chunk.size())))
        ASSERT_LT(++stored, 1000) << "never refused";
    EXPECT_EQ(stored, 63) << "64 MiB, each item charged its bytes and a little more";
    EXPECT_TRUE(traces.Has("Snapshot too large; data refused!", 1));
    MirelApiCachedItems items;
    // The sequence number pointer may be null. Fetching the items also empties the cache, which is
    // why the single byte below is accepted again.
    ASSERT_TRUE(sm->getBusInquiryExCache(snap, nullptr, items));
    EXPECT_EQ(items.size(), 63u);
    EXPECT_TRUE(sm->storeInquireExData(snap, "y", 1)) << "delivered data frees its budget";
}

// The call either hands over what is buffered and answers false, or finds nothing and ends the
// wait. A caller repeats it, delivering the items each time, until it answers true; ending the
// wait earlier would let new data go direct ahead of items still buffered.
TEST_F(SubscriptionManager, SnapshotWaitEndsOnlyOnceNoBufferedDataIsLeft) {
    const int32_t snap = subscribe("G", true);
    ASSERT_TRUE(sm->storeBusData(snap, 1, "a", 1));
    MirelApiCachedItems pending;
    EXPECT_FALSE(sm->endWaitingForInquiryResponseWhenDrained(snap, pending));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(sm->isWaitingForInquiryResponse(snap));
    // More data arrived while the first was being delivered.
    ASSERT_TRUE(sm->storeBusData(snap, 2, "b", 1));
    pending.clear();
    EXPECT_FALSE(sm->endWaitingForInquiryResponseWhenDrained(snap, pending));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().sequenceNumber, 2);
    pending.clear();
    EXPECT_TRUE(sm->endWaitingForInquiryResponseWhenDrained(snap, pending));
    EXPECT_TRUE(pending.empty());
    EXPECT_FALSE(sm->isWaitingForInquiryResponse(snap));
}

// ---------------------------------------------------------------- bus inquiries

TEST_F(SubscriptionManager, BusInquiriesArePendingAtThePublisherTheyWentTo) {
    int32_t first = -1, second = -1;
    ASSERT_TRUE(sm->createApiBusInquiry("G", 10, &first));
    ASSERT_TRUE(sm->createApiBusInquiry("G", 20, &second));
    EXPECT_TRUE(sm->isBusInquiryWaitingForResponse(first));
    ASSERT_TRUE(sm->storePublisherInquiry("P1", first));
    ASSERT_TRUE(sm->storePublisherInquiry("P1", second));
    MirelApiIdTags pending;
    ASSERT_TRUE(sm->getPublisherInquiries("P1", pending));
    EXPECT_EQ(pending, (MirelApiIdTags{{first, 10}, {second, 20}}));

    // An inquiry is pending at one publisher at a time, so storing it for P2 takes it away from
    // P1.
    ASSERT_TRUE(sm->storePublisherInquiry("P2", second));  // sent again elsewhere
    pending.clear();
    ASSERT_TRUE(sm->getPublisherInquiries("P1", pending));
    EXPECT_EQ(pending, (MirelApiIdTags{{first, 10}}));

    // Ending the wait doesn't remove the inquiry: its tag can still be read until
    // destroyApiBusInquiry is called.
    ASSERT_TRUE(sm->endBusInquiryWaitingForResponse(first));
    EXPECT_FALSE(sm->isBusInquiryWaitingForResponse(first));
    int32_t tag = 0;
    ASSERT_TRUE(sm->getApiBusInquiryData(first, &tag));
    EXPECT_EQ(tag, 10);
    ASSERT_TRUE(sm->destroyApiBusInquiry(first));
    pending.clear();
    EXPECT_FALSE(sm->getPublisherInquiries("P1", pending)) << "its emptied publisher entry went with it";
    EXPECT_FALSE(sm->destroyApiBusInquiry(first));
}

// ---------------------------------------------------------------- TCP identifiers

TEST_F(SubscriptionManager, ClientTcpIdentifiersAreAllReportedWhenTheConnectionIsLost) {
    int32_t s1, s2, i1;
    ASSERT_TRUE(sm->createApiTCPSubscription(&s1, 1));
    ASSERT_TRUE(sm->createApiTCPSubscription(&s2, 2));
    ASSERT_TRUE(sm->createApiTCPInquiry(&i1, 3));
    EXPECT_TRUE(sm->checkForUnsubscribe(s1));
    int32_t tag = 0;
    ASSERT_TRUE(sm->getSubscribeTag(s2, &tag));
    EXPECT_EQ(tag, 2);
    ASSERT_TRUE(sm->getInquiryTag(i1, &tag));
    EXPECT_EQ(tag, 3);

    MirelApiIdTags subscriptions, inquiries;
    // The form without a connection reports the client's open identifiers with their tags and
    // forgets them in the same step, so the caller must notify from the two maps; later lookups
    // fail.
    ASSERT_TRUE(sm->TCPApiConnectionLost(subscriptions, inquiries));
    EXPECT_EQ(subscriptions, (MirelApiIdTags{{s1, 1}, {s2, 2}}));
    EXPECT_EQ(inquiries, (MirelApiIdTags{{i1, 3}}));
    EXPECT_FALSE(sm->getSubscribeTag(s1, &tag));
    EXPECT_FALSE(sm->getInquiryTag(i1, &tag));
}

TEST_F(SubscriptionManager, ListenerTcpIdentifiersAreReportedPerConnection) {
    int32_t sA, sB, iA, iB;
    // The third argument is the connection. Losing 100 must report and remove only its own
    // identifiers, and those of 200 must still answer afterwards.
    ASSERT_TRUE(sm->createApiTCPSubscription(&sA, 1, 100));
    ASSERT_TRUE(sm->createApiTCPSubscription(&sB, 2, 200));
    ASSERT_TRUE(sm->createApiTCPInquiry(&iA, 3, 100));
    ASSERT_TRUE(sm->createApiTCPInquiry(&iB, 4, 200));
    int32_t conn = -1;
    ASSERT_TRUE(sm->checkForUnsubscribe(sB, &conn));
    EXPECT_EQ(conn, 200);

    MirelApiIdTags subscriptions, inquiries;
    ASSERT_TRUE(sm->TCPApiConnectionLost(100, subscriptions, inquiries));
    EXPECT_EQ(subscriptions, (MirelApiIdTags{{sA, 1}}));
    EXPECT_EQ(inquiries, (MirelApiIdTags{{iA, 3}}));
    int32_t tag = 0;
    EXPECT_FALSE(sm->getSubscribeTag(sA, &tag));
    EXPECT_TRUE(sm->getSubscribeTag(sB, &tag));
    EXPECT_TRUE(sm->getInquiryTag(iB, &tag));

    ASSERT_TRUE(sm->destroyApiTCPSubscription(sB));
    EXPECT_FALSE(sm->checkForUnsubscribe(sB, &conn));
    ASSERT_TRUE(sm->destroyApiTCPInquiry(iB));
    subscriptions.clear();
    inquiries.clear();
    // Both identifiers of 200 were destroyed before, yet the call succeeds with empty maps: a
    // connection that has nothing open is no error.
    ASSERT_TRUE(sm->TCPApiConnectionLost(200, subscriptions, inquiries));
    EXPECT_TRUE(subscriptions.empty());
    EXPECT_TRUE(inquiries.empty());
}

TEST_F(SubscriptionManager, ASubscriptionWithoutConnectionFailsTheListenerUnsubscribeCheck) {
    int32_t sid = -1;
    // The 0 is the tag; no connection is given. The unsubscribe check that asks for a connection
    // therefore fails and traces, although the identifier itself is known.
    ASSERT_TRUE(sm->createApiTCPSubscription(&sid, 0));
    int32_t conn = -1;
    EXPECT_FALSE(sm->checkForUnsubscribe(sid, &conn));
    EXPECT_TRUE(
        traces.Has("Missing connID for SID[" + std::to_string(sid) + "]. Bug fixing is required!", 1));
}

// The generator is set back to 0 while identifier 0 is still open. The manager must pass over it
// and take 1, or the second subscription would replace the tag of the first. It also shows that 0
// is a valid identifier.
TEST_F(SubscriptionManager, TcpIdentifiersDrawnAfterTheWrapSkipThoseStillOpen) {
    ids.setNextID(0);
    int32_t zero = -1;
    ASSERT_TRUE(sm->createApiTCPSubscription(&zero, 1));
    ids.setNextID(0);  // as if the counter had come round
    int32_t next = -1;
    ASSERT_TRUE(sm->createApiTCPSubscription(&next, 2));
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(next, 1);
    int32_t tag = 0;
    ASSERT_TRUE(sm->getSubscribeTag(0, &tag));
    EXPECT_EQ(tag, 1);
}

// ---------------------------------------------------------------- listener side

TEST_F(SubscriptionManager, ListenerGroupLivesUntilItsLastMemberLeavesAndItIsDestroyed) {
    int32_t sid = -1, again = -1;
    ASSERT_TRUE(sm->createListenerBusSubscription("G", &sid));
    // A group has one listener subscription at a time, so a second one is refused until the first
    // is destroyed.
    EXPECT_FALSE(sm->createListenerBusSubscription("G", &again));
    ASSERT_TRUE(sm->addListenerBusMember("G", "M1"));
    ASSERT_TRUE(sm->addListenerBusMember("G", "M2"));
    // Members can only be added to a group that has a listener subscription; the call doesn't
    // create one for H.
    EXPECT_FALSE(sm->addListenerBusMember("H", "M1"));

    bool empty = true;
    int32_t emptied = -1;
    EXPECT_FALSE(sm->onBusLeave("G", "M3", &empty, &emptied));
    EXPECT_TRUE(traces.Has("Unknown member[M3] of group[G].", 3));
    ASSERT_TRUE(sm->onBusLeave("G", "M1", &empty, &emptied));
    EXPECT_FALSE(empty);
    // The last member leaving only reports the group as empty and gives its identifier. The entry
    // stays, and its name can be read, until the caller destroys it, after which the group can be
    // created anew.
    ASSERT_TRUE(sm->onBusLeave("G", "M2", &empty, &emptied));
    EXPECT_TRUE(empty);
    EXPECT_EQ(emptied, sid);

    std::string group;
    ASSERT_TRUE(sm->getListenerBusSubscriptionGroup(sid, &group));
    EXPECT_EQ(group, "G");
    ASSERT_TRUE(sm->destroyListenerBusSubscription(sid));
    EXPECT_FALSE(sm->getListenerBusSubscriptionGroup(sid, &group));
    EXPECT_TRUE(sm->createListenerBusSubscription("G", &again));
}

// An inquiry remembers whether it was made as a snapshot, and the response must be of the same
// kind. A mismatch is refused and traced but removes nothing, so the right response can still
// fetch the requester's name and connection.
TEST_F(SubscriptionManager, ListenerInquiryOfTheWrongKindIsRefusedAndKept) {
    int32_t id = -1;
    ASSERT_TRUE(sm->createListenerBusInquiry(true, "REQUESTER#S1", 55, &id));
    std::string name;
    int32_t conn = -1;
    EXPECT_FALSE(sm->getListenerBusInquiryData(false, id, &name, &conn));
    EXPECT_TRUE(traces.Has("ID[" + std::to_string(id) +
                               "] IDSnapshot[1] requestSnapshot[0]. Wrong inquire response type! "
                               "[CMirelApiSubscriptionManager::getListenerBusInquiryData]",
                           1));
    ASSERT_TRUE(sm->getListenerBusInquiryData(true, id, &name, &conn));
    EXPECT_EQ(name, "REQUESTER#S1");
    EXPECT_EQ(conn, 55);
    ASSERT_TRUE(sm->destroyListenerBusInquiry(id));
    EXPECT_FALSE(sm->getListenerBusInquiryData(true, id, &name, &conn));
}

TEST_F(SubscriptionManager, DestroyAllForgetsEveryBusAndGroupSubscription) {
    const int32_t bus = subscribe("G", true);
    int32_t group = -1, tcp = -1, inquiry = -1;
    ASSERT_TRUE(sm->createListenerBusSubscription("L", &group));
    ASSERT_TRUE(sm->createApiTCPSubscription(&tcp, 1));
    ASSERT_TRUE(sm->createApiBusInquiry("G", 2, &inquiry));
    ASSERT_TRUE(sm->destroyAllSubscriptions());
    EXPECT_FALSE(sm->IsValid(bus));
    EXPECT_FALSE(sm->isWaitingForInquiryResponse(bus));
    std::string name;
    EXPECT_FALSE(sm->getListenerBusSubscriptionGroup(group, &name));
    // 100 s would make a pending subscription due for activation, so the empty result shows that
    // it is gone from that set too. TCP identifiers and bus inquiries are not touched by the call.
    now += 100;
    EXPECT_TRUE(toActivate().empty());
    EXPECT_TRUE(sm->checkForUnsubscribe(tcp)) << "TCP identifiers stay until their connection goes";
    EXPECT_TRUE(sm->isBusInquiryWaitingForResponse(inquiry));
}

// ---------------------------------------------------------------- unknown identifiers

TEST_F(SubscriptionManager, UnknownIdentifiersAreTracedAndChangeNothing) {
    // No identifier is drawn in this test, so 4242 can't belong to anything. Each case pairs a
    // call with the one trace line it must leave, compared as a whole, so changing a message in
    // the manager means changing it here.
    constexpr int32_t kUnknown = 4242;
    int32_t tag = 0, status = 0, conn = 0;
    bool flag = false;
    std::string text;
    MirelApiIdTags tags;
    MirelApiCachedItems items;
    MirelApiBusActivation request;
    struct Case {
        std::function<bool()> call;
        std::string trace;
    };
    const std::string id = std::to_string(kUnknown);
    const std::vector<Case> cases = {
        {[&] { return sm->destroyApiTCPSubscription(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::destroyApiTCPSubscription]"},
        {[&] { return sm->destroyApiTCPInquiry(kUnknown); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::destroyApiTCPInquiry]"},
        {[&] { return sm->checkForUnsubscribe(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::checkForUnsubscribe]"},
        {[&] { return sm->getSubscribeTag(kUnknown, &tag); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::getSubscribeTag]"},
        {[&] { return sm->getInquiryTag(kUnknown, &tag); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::getInquiryTag]"},
        {[&] { return sm->destroyApiBusSubscription(kUnknown, &text, &flag, &tag); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::destroyApiBusSubscription]"},
        {[&] { return sm->isSnapshot(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::isSnapshot]"},
        {[&] { return sm->getBusSubscribeTag(kUnknown, &tag); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::isSnapshot]"},
        {[&] { return sm->getBusSubscriptionGroup(kUnknown, &text); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::getBusSubscriptionGroup]"},
        {[&] { return sm->getBusActivationData(kUnknown, &request); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::getBusActivationData]"},
        {[&] { return sm->getBusStatus(kUnknown, &status) || status != 2; },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::getBusStatus]"},
        {[&] { return sm->setBusStatus(kUnknown, 4); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::setBusStatus]"},
        {[&] { return sm->checkForBusResponse(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::checkForBusResponse]"},
        {[&] { return sm->updateRecoveryTimeStamp(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::updateRecoveryTimeStamp]"},
        {[&] { return sm->storeBusData(kUnknown, 1, "a", 1); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::storeBusData]"},
        {[&] { return sm->takeBusDataCache(kUnknown, items); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::isSnapshot]"},
        {[&] { return sm->storeInquireExData(kUnknown, 1, "a", 1); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::storeInquireExData]"},
        {[&] { return sm->storeInquireExData(kUnknown, "a", 1); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::storeInquireExData]"},
        {[&] { return sm->getBusInquiryExCache(kUnknown, &tag, items); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::getBusInquiryExCache]"},
        {[&] { return sm->clearSnapshotCaches(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::isSnapshot]"},
        {[&] { return sm->storePublisherInquiry("P", kUnknown); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::storePublisherInquiry]"},
        {[&] { return sm->getApiBusInquiryData(kUnknown, &tag); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::getApiBusInquiryData]"},
        {[&] { return sm->isBusInquiryWaitingForResponse(kUnknown); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::isBusInquiryWaitingForResponse]"},
        {[&] { return sm->endBusInquiryWaitingForResponse(kUnknown); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::endBusInquiryWaitingForResponse]"},
        {[&] { return sm->destroyApiBusInquiry(kUnknown); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::destroyApiBusInquiry]"},
        {[&] { return sm->onBusLeave("NOGROUP", "M", &flag, &tag); },
         "Unknown group[NOGROUP] [CMirelApiSubscriptionManager::onBusLeave]"},
        {[&] { return sm->getListenerBusSubscriptionGroup(kUnknown, &text); },
         "Unknown SID[" + id + "] [CMirelApiSubscriptionManager::getBusSubscriptionGroup]"},
        {[&] { return sm->destroyListenerBusSubscription(kUnknown); },
         "Unknown SID[" + id + "] [CMirelApiSubscriptionManager::destroyListenerBusSubscription]"},
        {[&] { return sm->getListenerBusInquiryData(false, kUnknown, &text, &conn); },
         "Unknown ID[" + id + "]! [CMirelApiSubscriptionManager::getListenerBusInquiryData]"},
        {[&] { return sm->destroyListenerBusInquiry(kUnknown); },
         "Unknown SID[" + id + "]! [CMirelApiSubscriptionManager::destroyListenerBusInquiry]"},
    };
    for (const Case& c : cases) {
        // Clearing before each call ties the single expected line to that call; the size is
        // asserted before lines[0] is read.
        traces.Clear();
        EXPECT_FALSE(c.call()) << c.trace;
        const auto lines = traces.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.trace;
        EXPECT_EQ(lines[0].level, 1) << c.trace;
        EXPECT_EQ(lines[0].category, "MIRELAPI") << c.trace;
        EXPECT_EQ(lines[0].text, c.trace);
    }
    // Membership tests answer false without a trace.
    traces.Clear();
    EXPECT_FALSE(sm->IsValid(kUnknown));
    // This only tells that no activation is outstanding, so an unknown identifier counts as
    // activated, just as one that has timed out does.
    EXPECT_TRUE(sm->isActivated(kUnknown));
    EXPECT_FALSE(sm->isWaitingForInquiryRequest(kUnknown));
    EXPECT_FALSE(sm->getGroupSubscriptions("NOGROUP", tags, tags));
    EXPECT_FALSE(sm->getPublisherInquiries("NOBODY", tags));
    EXPECT_FALSE(sm->getBusPublisherPrivateName("NOGROUP", &text));
    EXPECT_TRUE(traces.Lines().empty());
}

// ---------------------------------------------------------------- threads

TEST_F(SubscriptionManager, ApplicationTimerAndDeliveryThreadsShareTheManager) {
    // A time-out of 2 s, ten subscriptions per pass and a recovery period of 1 s, with the clock
    // moving one second per timer round, make time-outs and recoveries frequent within a short
    // run.
    make(Timings{2, 20, 1});
    constexpr int kRounds = 400;
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};

    std::thread application([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The tag is the loop counter, so its parity also names the group, odd for A and even
            // for B; the timer thread relies on this to record a publisher for the right one.
            const int32_t sid = subscribe(i % 2 ? "A" : "B", i % 3 == 0, i);
            if (i % 4 == 0) {
                bool leave = false;
                EXPECT_TRUE(sm->destroyApiBusSubscription(sid, nullptr, &leave, nullptr));
            }
        }
        // Ends both other loops, which have no limit of their own. It is set after the last
        // booking, so they run alongside the whole of the application's work.
        done = true;
    });
    std::thread timer([&] {
        while (!done) {
            now += 1;
            MirelApiIdTags due;
            // Results are ignored in this thread and the next because the application may destroy
            // a subscription between its being listed and used, so a failing call is normal here.
            sm->getBusSubscriptionsToActivate(due);
            for (const auto& entry : due)
                sm->setBusPublisherPrivateName(entry.second % 2 ? "A" : "B", "PUB");
            due.clear();
            sm->getBusSubscriptionsTimedout(due, {{"PUB", 1}});
            due.clear();
            sm->getBusSubscriptionsToRecover(due);
            for (const auto& entry : due) {
                sm->updateRecoveryTimeStamp(entry.first);
                // Sets odd identifiers up and even ones down, so that both kinds of status change
                // happen while the other threads are at work.
                sm->setBusStatus(entry.first, entry.first % 2 ? 4 : 1);
            }
        }
    });
    std::thread delivery([&] {
        int32_t seq = 0;
        while (!done) {
            for (const char* group : {"A", "B"}) {
                MirelApiIdTags direct, buffered;
                if (!sm->getGroupSubscriptions(group, direct, buffered))
                    continue;
                delivered += static_cast<int>(direct.size());
                for (const auto& entry : buffered) {
                    sm->storeBusData(entry.first, ++seq, "data", 4);
                    // Needed after each buffered item, even if storing failed, since the lookup
                    // locked the subscription and the time-out pass skips locked ones.
                    sm->unlockSID(entry.first);
                }
            }
        }
    });
    // All three threads use locals of this test by reference, so they must have ended before it
    // returns, and before the subscriptions are destroyed.
    application.join();
    timer.join();
    delivery.join();
    EXPECT_TRUE(sm->destroyAllSubscriptions());
}

}  // namespace
