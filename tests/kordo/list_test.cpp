// CList ordering, removal and block reuse; CSafeList shared by real threads,
// its safe_clear and the report of a safe_clear that cannot get the lock.
#include "kordo/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kordo/map_keys.h"
#include "kordo/mem_block.h"
#include "recording_log.h"

using Kordo::CSzMapKey;

namespace {

using IntList = Kordo::CList<int, int>;
using SafeIntList = Kordo::CSafeList<int, int>;

// Copies the values from head to tail without changing the list; an empty list has begin equal to
// end and gives an empty vector.
template <class List>
std::vector<int> Contents(List& list) {
    std::vector<int> out;
    for (auto pos = list.begin(); pos != list.end(); ++pos) {
        out.push_back(*pos);
    }
    return out;
}

// Records where the value of each node lies. As integers the addresses can still be compared after
// the nodes were freed, and their distance within a block is the size of a node.
std::vector<uintptr_t> DataAddresses(IntList& list) {
    std::vector<uintptr_t> out;
    for (auto pos = list.begin(); pos != list.end(); ++pos) {
        out.push_back(reinterpret_cast<uintptr_t>(&*pos));
    }
    return out;
}

// Appends 0 to n - 1. A failed assertion leaves only this helper, not the test that called it.
void Fill(IntList& list, int n) {
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(list.AddTail(i));
    }
}

}  // namespace

TEST(CListMemBlock, ChainsBlocksHeadFirstAndFreesThemAll) {
    Kordo::CListMemBlock* head = nullptr;
    EXPECT_TRUE(Kordo::CListMemBlock::FreeBlocksChain(head)) << "a null chain is allowed";
    // Create links the new block in front of the chain and updates head itself, so the caller only
    // keeps the head.
    Kordo::CListMemBlock* first = Kordo::CListMemBlock::Create(head, 4, 24);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(head, first);
    // A block for no elements is still a valid member of the chain.
    Kordo::CListMemBlock* second = Kordo::CListMemBlock::Create(head, 0, 24);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(head, second) << "a new block goes in front";
    // The data area begins 8 bytes after the start of the block.
    EXPECT_EQ(static_cast<char*>(first->data()), reinterpret_cast<char*>(first) + 8);
    memset(first->data(), 0xAB, 4 * 24);  // the whole data area is usable
    EXPECT_TRUE(Kordo::CListMemBlock::FreeBlocksChain(head));
    // The head is reset by the call, so no pointer to freed blocks stays behind in it.
    EXPECT_EQ(head, nullptr);
}

TEST(CList, AddTailKeepsOrderAndRemoveHeadTakesTheFirst) {
    IntList list(10);
    EXPECT_EQ(list.begin(), list.end());
    Fill(list, 25);  // three blocks
    EXPECT_EQ(list.GetCount(), 25);
    std::vector<int> expected;
    for (int i = 0; i < 25; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(Contents(list), expected);

    for (int i = 0; i < 25; ++i) {
        // Checked before each read, because the end position has no value to dereference.
        ASSERT_NE(list.begin(), list.end());
        EXPECT_EQ(*list.begin(), i);
        list.RemoveHead();
    }
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.begin(), list.end());
    list.RemoveHead();  // on an empty list: nothing
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(CList, RemoveAtUnlinksTheNamedNodes) {
    struct Case {
        std::vector<int> removed;
        std::vector<int> left;
    };
    // Head, middle and tail alone, then both ends, a run of neighbours and the whole list.
    const Case cases[] = {
        {{0}, {1, 2, 3, 4}}, {{2}, {0, 1, 3, 4}}, {{4}, {0, 1, 2, 3}},
        {{0, 4}, {1, 2, 3}}, {{1, 2, 3}, {0, 4}}, {{0, 1, 2, 3, 4}, {}},
    };
    for (const Case& c : cases) {
        IntList list(10);
        Fill(list, 5);
        for (auto pos = list.begin(); pos != list.end();) {
            // The loop steps on before the removal, because the removed node can no longer lead to
            // its successor. With 1, 2 and 3 removed, pos already stands on 2 when 1 goes.
            auto here = pos++;
            if (std::find(c.removed.begin(), c.removed.end(), *here) != c.removed.end()) {
                EXPECT_TRUE(list.RemoveAt(here));
            }
        }
        EXPECT_EQ(Contents(list), c.left);
        EXPECT_EQ(list.GetCount(), static_cast<int>(c.left.size()));
        // Appending depends on a correct tail: after 4 was removed the new node must follow 3, and
        // after all were removed it must become head and tail at once.
        ASSERT_TRUE(list.AddTail(99)) << "the list stays usable";
        EXPECT_EQ(Contents(list).back(), 99);
    }
}

TEST(CList, RemoveAtRefusesEndNullAndFreedPositions) {
    IntList list(10);
    Fill(list, 3);
    IntList::position end = list.end();
    EXPECT_FALSE(list.RemoveAt(end));
    // A position made without a list refers to no node.
    IntList::position none;
    EXPECT_FALSE(list.RemoveAt(none));
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));

    IntList::position second = ++list.begin();
    EXPECT_TRUE(list.RemoveAt(second));
    // RemoveAt must recognise a node that is no longer in the list; unlinking it twice would
    // damage the chain.
    EXPECT_FALSE(list.RemoveAt(second)) << "the node is already free";
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 2}));

    IntList empty(10);
    IntList::position emptyEnd = empty.end();
    EXPECT_FALSE(empty.RemoveAt(emptyEnd));
}

// A list emptied through RemoveHead frees its blocks, so the next nodes come
// from a fresh block in address order; one emptied through RemoveAt keeps
// them, and the last freed node is the first reused.
TEST(CList, EmptyingThroughRemoveHeadFreesBlocksRemoveAtKeepsThem) {
    IntList kept(10);
    Fill(kept, 10);
    // Taken before the removals, while the nodes can still be walked in list order.
    std::vector<uintptr_t> before = DataAddresses(kept);
    for (auto pos = kept.begin(); pos != kept.end();) {
        auto here = pos++;
        ASSERT_TRUE(kept.RemoveAt(here));
    }
    EXPECT_EQ(kept.GetCount(), 0);
    Fill(kept, 10);
    std::vector<uintptr_t> reversed(before.rbegin(), before.rend());
    // The nodes were freed from first to last, so the node of value 9 is on top of the free ones
    // and receives the new value 0.
    EXPECT_EQ(DataAddresses(kept), reversed) << "the same nodes, newest freed first";

    IntList freed(10);
    Fill(freed, 10);
    while (freed.GetCount() > 0) {
        freed.RemoveHead();
    }
    Fill(freed, 10);
    const std::vector<uintptr_t> fresh = DataAddresses(freed);
    const uintptr_t stride = fresh[1] - fresh[0];
    // Reused nodes would come newest freed first and thus with falling addresses, as above, so
    // rising ones show that the old free nodes were given up. The check also covers the unsigned
    // subtraction for stride, which would wrap if the order were reversed.
    EXPECT_GT(fresh[1], fresh[0]) << "a new block, taken in address order";
    for (size_t i = 1; i < fresh.size(); ++i) {
        EXPECT_EQ(fresh[i] - fresh[i - 1], stride) << i;
    }
}

TEST(CList, RemoveAllEmptiesAndTheListIsReusable) {
    // With three nodes to a block, ten elements take four blocks, so RemoveAll has a whole chain
    // to release.
    IntList list(3);
    Fill(list, 10);
    EXPECT_TRUE(list.RemoveAll());
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.begin(), list.end());
    Fill(list, 4);
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2, 3}));
    // An empty list that never allocated a block also reports success.
    EXPECT_TRUE(IntList(10).RemoveAll());
}

// Elements of a class type are copied in and destroyed on every way out;
// LeakSanitizer reports any text that survives.
TEST(CList, ClassElementsAreDestroyedOnEveryRemoval) {
    Kordo::CList<CSzMapKey, const char*> list(4);
    for (int i = 0; i < 12; ++i) {
        // The text belongs to a temporary that ends with this statement, so the list has to keep
        // its own copy.
        ASSERT_TRUE(list.AddTail(("item " + std::to_string(i)).c_str()));
    }
    EXPECT_STREQ(list.begin()->c_str(), "item 0");
    list.RemoveHead();
    // The head is now "item 1". One step leads to "item 2", which here keeps while pos moves on to
    // "item 3".
    auto pos = list.begin();
    ++pos;
    auto here = pos++;
    EXPECT_STREQ(here->c_str(), "item 2");
    EXPECT_TRUE(list.RemoveAt(here));
    // Removing a node leaves a position on its neighbour valid.
    EXPECT_STREQ(pos->c_str(), "item 3");
    EXPECT_EQ(list.GetCount(), 10);

    Kordo::CList<CSzMapKey, const char*> other(4);
    other.AddTail("dropped by RemoveAll");
    EXPECT_TRUE(other.RemoveAll());
    other.AddTail("dropped by the destructor");
}

TEST(CSafeList, ProducersAndConsumersShareItUnderItsLock) {
    SafeIntList list(nullptr, 10);
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 3000;
    constexpr int kTotal = kProducers * kPerProducer;
    std::atomic<int> consumed{0};
    std::vector<std::vector<int>> seen(kConsumers);
    std::vector<std::thread> threads;

    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&list, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // AddTail, RemoveHead, GetCount and begin are called with the lock held by the
                // caller; the list is shared correctly only while every thread keeps to that.
                list.safe_lock(Kordo::INFINITE);
                // The value carries its producer: item 5 of producer 2 is 2 * 3000 + 5 = 6005, and
                // 6005 / 3000 gives 2 again.
                const bool added = list.AddTail(p * kPerProducer + i);
                list.safe_unlock();
                if (!added) {
                    ADD_FAILURE() << "AddTail failed";
                    return;
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            // Read without the lock, so it only tells whether to go on. Another consumer may have
            // taken the last item meanwhile, which is why the count is tested again under the
            // lock.
            while (consumed.load() < kTotal) {
                list.safe_lock(Kordo::INFINITE);
                if (list.GetCount() > 0) {
                    // The first item is read and removed under one hold of the lock; otherwise two
                    // consumers could take the same one.
                    seen[c].push_back(*list.begin());
                    list.RemoveHead();
                    consumed.fetch_add(1);
                }
                list.safe_unlock();
                std::this_thread::yield();
            }
        });
    }
    // After the joins no thread touches seen or the list, and both are read without a lock.
    for (std::thread& t : threads) {
        t.join();
    }

    std::vector<int> times(kTotal, 0);
    for (const std::vector<int>& got : seen) {
        // Starts below every value, so the first item of a producer passes. Items of different
        // producers may mix freely; those of one must rise within each consumer.
        std::vector<int> last(kProducers, -1);
        for (int v : got) {
            ++times[v];
            const int producer = v / kPerProducer;
            EXPECT_GT(v, last[producer]) << "one producer's items come out in order";
            last[producer] = v;
        }
    }
    for (int v = 0; v < kTotal; ++v) {
        // 0 would mean a lost item, 2 one handed out twice.
        ASSERT_EQ(times[v], 1) << "item " << v;
    }
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(CSafeList, SafeClearRacesWritersAndWalkers) {
    SafeIntList list(nullptr, 10);
    std::atomic<bool> stop{false};
    std::atomic<int> clears{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4000; ++i) {
                list.safe_lock(Kordo::INFINITE);
                list.AddTail(i);
                list.safe_unlock();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            list.safe_lock(Kordo::INFINITE);
            int walked = 0;
            for (auto pos = list.begin(); pos != list.end(); ++pos) {
                ++walked;
            }
            // Read under the same hold of the lock as the walk; after an unlock a writer or the
            // clearer could change the count.
            const int count = list.GetCount();
            list.safe_unlock();
            if (walked != count) {
                ADD_FAILURE() << "walked " << walked << " of " << count;
                return;
            }
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            // safe_clear takes the lock itself, so the clearer does not lock around it.
            if (!list.safe_clear(Kordo::INFINITE)) {
                ADD_FAILURE() << "safe_clear failed";
                return;
            }
            clears.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // The first three threads are the writers; the walker and the clearer run until stop is set
    // and are joined later.
    for (int w = 0; w < 3; ++w) {
        threads[w].join();
    }
    // Let the clearer finish at least one round after the writers are done.
    const int after = clears.load();
    // Two rounds are needed: a clear that emptied the list before the last AddTail may not have
    // been counted yet when after was read. The second round lies wholly behind the writers and
    // leaves the list empty.
    while (clears.load() < after + 2) {
        std::this_thread::yield();
    }
    stop = true;
    for (size_t i = 3; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(list.safe_clear(0));
}

// While another thread holds the lock, safe_clear gives up after its time-out,
// reports the list by name and leaves it untouched.
TEST(CSafeList, SafeClearThatCannotLockReportsAndFails) {
    // Runs once with a log and once with a null one: the failure must be returned either way.
    for (bool withLog : {true, false}) {
        RecordingLog log;
        SafeIntList list(withLog ? &log : nullptr, 10);
        // No lock is needed yet, because the other thread has not started.
        list.AddTail(1);
        list.AddTail(2);
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::thread holder([&] {
            list.safe_lock(Kordo::INFINITE);
            held = true;
            while (!release.load()) {
                std::this_thread::yield();
            }
            list.safe_unlock();
        });
        // Waits until the lock is really taken. Without this, safe_clear could come first and
        // succeed.
        while (!held.load()) {
            std::this_thread::yield();
        }
        // The holder lets go only after release is set below, so the result does not depend on how
        // long 20 lasts on a slow machine.
        EXPECT_FALSE(list.safe_clear(20));
        release = true;
        holder.join();

        EXPECT_EQ(list.GetCount(), 2);
        const std::vector<RecordedLine> lines = log.Lines();
        if (withLog) {
            // The mutex shares the log and reports its time-out first.
            ASSERT_FALSE(lines.empty());
            // Only the last line is checked, since lines from the mutex may stand before it.
            EXPECT_EQ(lines.back().family, "LogError");
            EXPECT_EQ(lines.back().where, "Kordo_EXCEPTION");
            EXPECT_EQ(lines.back().text, "safe_clear - safe list[CSafeList]");
        } else {
            // The list was not given this log, so no line may reach it.
            EXPECT_TRUE(lines.empty());
        }
        // The failed attempt left the lock free.
        EXPECT_TRUE(list.safe_clear(0));
        EXPECT_EQ(list.GetCount(), 0);
    }
}

TEST(CSafeList, SafeClearByTheHolderIsReentrant) {
    SafeIntList list(nullptr, 10);
    list.safe_lock(Kordo::INFINITE);
    list.AddTail(1);
    // The holder locks a second time here, and safe_clear gives back only its own level; the
    // unlock below releases the first.
    EXPECT_TRUE(list.safe_clear(0));
    EXPECT_EQ(list.GetCount(), 0);
    list.safe_unlock();
    bool other = false;
    // A second thread is needed, because the first could take a reentrant lock even with a level
    // left over. With time-out 0 such a leftover makes the call fail at once.
    std::thread t([&] { other = list.safe_clear(0); });
    t.join();
    EXPECT_TRUE(other) << "the holder released every level";
}

TEST(CSafeList, DestructorEmptiesTheList) {
    // Created with new so that the destructor runs at a chosen point. Fifteen elements fill one
    // block of ten and part of a second.
    auto* list = new Kordo::CSafeList<CSzMapKey, const char*>(nullptr, 10);
    for (int i = 0; i < 15; ++i) {
        list->AddTail(("kept " + std::to_string(i)).c_str());
    }
    delete list;  // LeakSanitizer checks that every element went with it
}
