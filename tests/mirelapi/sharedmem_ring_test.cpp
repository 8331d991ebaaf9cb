// The named objects and the ring ends of the shared-memory transport, both
// ends in this process: objects, layout, the full ring, refused and hostile
// records, the keep-alive tick and the release of a ring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kordo/platform.h"
#include "mirelapi_trace_recorder.h"
#include "sharedmem_peers.h"
#include "thread_count.h"
#include "wait_for.h"

using namespace smtest;

namespace {

// Joins port and connection number with an underscore, so port 5000 and connection 2 give
// "5000_2". The tests append suffixes such as "_client" to it to name the single objects of a
// connection.
std::string ConnectionName(int n) {
    return std::to_string(TestPort()) + "_" + std::to_string(n);
}

// Looks with stat at the path of the object and neither opens nor maps it, so the check cannot
// disturb the ends that are being tested.
bool Exists(const std::string& name) {
    struct stat status;
    return ::stat(ShmPath(name).c_str(), &status) == 0;
}

TEST(SmNamedObjects, CreatedOnceForThisUserOnlyAndOpenedWithTheirSize) {
    const std::string name = ConnectionName(1) + "_probe";
    const std::string full = FullName(name);
    EXPECT_EQ("/mirelapi." + std::to_string(::geteuid()) + "." + name, full);
    CSmMapping created;
    ASSERT_EQ(0, created.Create(full.c_str(), 4096));
    struct stat status;
    ASSERT_EQ(0, ::stat(ShmPath(name).c_str(), &status));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_EQ(4096, status.st_size);
    EXPECT_EQ(::geteuid(), status.st_uid);

    CSmMapping again;
    // A name that exists is an error for Create, not an invitation to share. The failed call
    // leaves the mapping object fit for the Open calls below.
    EXPECT_EQ(Kordo::KORDO_ERROR_ALREADY_EXISTS, again.Create(full.c_str(), 4096));
    // The object holds 4096 bytes. Touching a mapping of 8192 bytes beyond that end would raise a
    // bus error, so Open has to report the wrong size itself.
    EXPECT_EQ(Kordo::KORDO_ERROR_INVALID_DATA, again.Open(full.c_str(), 8192));
    ASSERT_EQ(0, again.Open(full.c_str(), 4096));
    // A byte written through one mapping and read through the other shows that both see the same
    // memory and not two copies.
    static_cast<char*>(created.Base())[100] = 'x';
    EXPECT_EQ('x', static_cast<char*>(again.Base())[100]);

    EXPECT_EQ(0, SmUnlink(full.c_str()));
    EXPECT_EQ(0, SmUnlink(full.c_str()));  // gone already
    EXPECT_EQ(Kordo::KORDO_ERROR_FILE_NOT_FOUND, again.Open(full.c_str(), 4096));
}

// A child takes the mutex and ends without unlocking it. The parent must then get the lock instead
// of a time-out or an error, since a peer can die at any point.
TEST(SmNamedObjects, AMutexWhoseHolderDiedCountsAsObtained) {
    const std::string full = FullName(ConnectionName(1) + "_mutex");
    CSmNamedMutex mutex;
    ASSERT_EQ(0, mutex.Create(full.c_str()));
    const pid_t child = ::fork();
    // The child leaves through _exit, which runs no destructors, so the mutex is still locked when
    // the process ends. Exit code 0 tells the parent that the lock was really taken.
    if (child == 0) {
        CSmNamedMutex mine;
        ::_exit(mine.Open(full.c_str()) == 0 && mine.Lock(1000) == 0 ? 0 : 1);  // dies holding it
    }
    int status = 0;
    // Waiting for the child first makes sure that the holder is dead by the time Lock is tried.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0, mutex.Lock(3000));
    mutex.Unlock();
    // The second round shows that the mutex went back to normal use after the takeover and was not
    // obtained just once.
    EXPECT_EQ(0, mutex.Lock(3000));
    mutex.Unlock();
    SmUnlink(full.c_str());
}

TEST(SmNamedObjects, EventsResetThemselvesAndAnyOfManyWakesTheWaiter) {
    std::vector<std::unique_ptr<CSmEvent>> events;
    std::vector<uint32_t*> words;
    for (int i = 0; i < 32; ++i) {
        events.push_back(std::make_unique<CSmEvent>());
        const std::string full = FullName(ConnectionName(1) + "_event" + std::to_string(i));
        ASSERT_EQ(0, events.back()->Create(full.c_str()));
        // Removing the name does not touch the memory already mapped, so the event goes on working
        // through its word and no name is left behind if a later check fails.
        SmUnlink(full.c_str());
        words.push_back(events.back()->Word());
    }
    events[3]->Set();
    // The first wait consumes the signal, so the second one runs into its 10 ms and SmWaitAny
    // finds none of the 32 set.
    EXPECT_EQ(0, events[3]->Wait(1000));
    EXPECT_EQ(Kordo::KORDO_WAIT_TIMEOUT, events[3]->Wait(10));
    EXPECT_EQ(-1, SmWaitAny(words.data(), 32, 10));

    // The pause gives the main thread time to be waiting already when the event is set, so that a
    // real wake-up is tested and not just a look at a word set before.
    std::thread setter([&] {
        Kordo::SleepMs(50);
        events[29]->Set();
    });
    EXPECT_EQ(29, SmWaitAny(words.data(), 32, 20000));
    setter.join();
    // A time-out of 0 only polls. The result -1 shows that the SmWaitAny above consumed event 29
    // when it returned its index.
    EXPECT_EQ(-1, SmWaitAny(words.data(), 32, 0));
}

// A connection's client ring, the listener's end created and the client's
// opened, nobody reading.
class SmClientRing : public ::testing::Test {
protected:
    // The order matters: the reader's Connect creates the ring objects, the writer's opens them.
    // The name can be seen only between the two calls, because it is gone once both ends have
    // mapped the ring.
    void SetUp() override {
        ASSERT_EQ(0, reader.Connect(name.c_str(), SM_RING_SLOTS));
        EXPECT_TRUE(Exists(name + "_client"));
        ASSERT_EQ(0, writer.Connect(name.c_str(), SM_RING_SLOTS));
    }

    const std::string name = ConnectionName(1);
    // Declared before the reader, which gets its address, and therefore destroyed after it.
    EchoListener owner;
    CIPC_SM_ServerReceiver reader{1, &owner};
    CIPC_SM_ClientSender writer;
};

TEST_F(SmClientRing, HoldsTheRingLayoutAndLosesItsNamesOnceBothEndsMappedIt) {
    for (const char* object : {"_client", "_client_SharedMemEvent", "_client_SharedMemCS"}) {
        EXPECT_FALSE(Exists(name + object)) << object;
    }
    // The header takes 8 bytes and each slot 4012: three fields of 4 bytes and 4000 bytes of data.
    // With 15000 slots that is 8 + 15000 * 4012 = 60180008.
    EXPECT_EQ(60180008u, SmRingBytes(SM_RING_SLOTS));
    const char* base = reinterpret_cast<const char*>(writer.Header());
    EXPECT_EQ(reinterpret_cast<const char*>(writer.Slots()), base + 8);
    EXPECT_NE(0u, writer.Header()->keepAliveTick);  // the client stamped it at connect
}

// The writer moves its index on before it writes, so the first record goes to slot 1 and slot 0 is
// filled last.
TEST_F(SmClientRing, TakesFifteenThousandRecordsFromSlotOneAroundToZeroThenIsFull) {
    const char record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, writer.Send(SM_REC_DESTROY_TRANSACTION, record, 8));
    SmSlot* slots = reader.Slots();
    EXPECT_EQ(0u, slots[0].busy);
    EXPECT_EQ(1u, slots[1].busy);
    EXPECT_EQ(SM_REC_DESTROY_TRANSACTION, slots[1].type);
    EXPECT_EQ(8, slots[1].size);
    EXPECT_EQ(0, std::memcmp(slots[1].data, record, 8));
    // With the record sent above these 14999 make 15000. The last one wraps around to slot 0, and
    // no slot is free after it.
    for (unsigned i = 1; i < SM_RING_SLOTS; ++i) {
        ASSERT_EQ(0, writer.Send(SM_REC_DESTROY_TRANSACTION, record, 8)) << i;
    }
    EXPECT_EQ(1u, slots[0].busy);
    EXPECT_EQ(1u, slots[SM_RING_SLOTS - 1].busy);
    EXPECT_EQ(0u, writer.Header()->writerIndex);  // the client ring's writer keeps its index itself
    // The next slot in turn is slot 1, still busy because nobody reads. A full ring gives -2,
    // apart from the -1 of a refused record, so a caller can tell when trying again makes sense.
    EXPECT_EQ(-2, writer.Send(SM_REC_DESTROY_TRANSACTION, record, 8));
}

TEST_F(SmClientRing, RefusesRecordsItCannotCopyAndWritesNothing) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    const char data[SM_RECORD_MAX_BYTES + 1] = {};
    struct Case {
        const void* data;
        int size;
    };
    // The three cases are a negative size, one byte above the maximum and a null pointer with a
    // size. The array has that extra byte, so the second case still points at real memory.
    for (const Case& c : {Case{data, -1}, Case{data, SM_RECORD_MAX_BYTES + 1}, Case{nullptr, 5}}) {
        EXPECT_EQ(-1, writer.Send(SM_REC_SUBMIT, c.data, c.size)) << c.size;
    }
    EXPECT_EQ(3, traces.Count("Record refused"));
    // Slot 1 would have taken the first record. That it is still free shows that the refusal comes
    // before a slot is touched.
    EXPECT_EQ(0u, reader.Slots()[1].busy);
    // A null pointer is accepted when the size is 0, and a record of exactly the maximum size
    // still fits.
    EXPECT_EQ(0, writer.Send(SM_REC_CONNECT_SERVICE, nullptr, 0));
    EXPECT_EQ(0, writer.Send(SM_REC_SUBMIT, data, SM_RECORD_MAX_BYTES));
}

TEST_F(SmClientRing, AfterDisconnectSendTracesThatItIsNotConnected) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    EXPECT_EQ(0, writer.Disconnect());
    EXPECT_TRUE(traces.Has("CIPC_SM_ClientSender::Disconnect: shared memory released"));
    EXPECT_EQ(-1, writer.Send(SM_REC_CONNECT_SERVICE, nullptr, 0));
    EXPECT_TRUE(traces.Has("CIPC_SM_ClientSender: Instance not connected"));
    // Disconnecting an end that is already released counts as success.
    EXPECT_EQ(0, writer.Disconnect());
}

TEST_F(SmClientRing, ADisconnectThatCannotTakeTheLockFailsButReleasesTheMapping) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    // Another thread takes the same ring's lock through the reader's end and keeps it until done
    // is set, so the attempt inside Disconnect has to give up.
    std::thread holder([&] {
        ASSERT_EQ(0, reader.RingLock().Lock(1000));
        held = true;
        WaitFor([&] { return done.load(); }, 60000);
        reader.RingLock().Unlock();
    });
    // Without this wait Disconnect could get to the lock before the holder does and succeed.
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    EXPECT_EQ(-1, writer.Disconnect());
    EXPECT_FALSE(writer.Connected());
    EXPECT_EQ(-1, writer.Send(SM_REC_CONNECT_SERVICE, nullptr, 0));
    done = true;
    holder.join();
    EXPECT_TRUE(traces.Has("Ring lock not obtained"));
}

TEST_F(SmClientRing, HostileSlotsAreTracedDroppedAndFreed) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    struct Hostile {
        uint32_t busy;
        int type;
        int size;
        bool delivered;
    };
    const Hostile slots[] = {
        {1, SM_REC_SUBMIT, 5000, false},           {1, SM_REC_DESTROY_TRANSACTION, -4, false},
        {7, SM_REC_DESTROY_TRANSACTION, 8, false}, {1, 99, 12, true},  // its decoder traces it
        {1, SM_REC_DESTROY_TRANSACTION, 4, false},                     // not its fixed size
        {1, SM_REC_DESTROY_TRANSACTION, 8, true},
    };
    SmSlot* ring = writer.Slots();
    // Writes the slots directly, past the checks of Send, and begins at slot 1, where the reader
    // looks first. The busy word is set last because it hands the slot to the reader.
    for (size_t i = 0; i < std::size(slots); ++i) {
        SmSlot& slot = ring[i + 1];
        slot.type = slots[i].type;
        slot.size = slots[i].size;
        std::memset(slot.data, 'h', sizeof slot.data);
        slot.busy = slots[i].busy;
    }
    SmSlot* slot = nullptr;
    int found = 0;
    // GetMessage hands out the next busy slot and ProcessData frees it. The loop ends at slot 7,
    // the first one not filled. A busy word of 7 counts as occupied too, so that slot is found and
    // then dropped.
    while (reader.GetMessage(slot) == 0) {
        reader.ProcessData(slot);
        ++found;
    }
    EXPECT_EQ(static_cast<int>(std::size(slots)), found);
    // The four are the sizes 5000 and -4, the busy word 7 and the destroy record of 4 bytes. The
    // unknown type 99 is passed on to the owner.
    EXPECT_EQ(4, traces.Count("Bad record dropped"));
    const std::vector<Received> delivered = owner.Records();
    ASSERT_EQ(2u, delivered.size());
    EXPECT_EQ(99, delivered[0].type);
    EXPECT_EQ(SM_REC_DESTROY_TRANSACTION, delivered[1].type);
    for (size_t i = 0; i <= std::size(slots); ++i) {
        EXPECT_EQ(0u, ring[i].busy) << i;
        EXPECT_EQ(0, ring[i].size) << i;
    }
    // The freed slots take records again.
    EXPECT_EQ(0, writer.Send(SM_REC_CONNECT_SERVICE, nullptr, 0));
}

TEST_F(SmClientRing, APeerIsAliveUntilItsTickIsOlderThanTheTimeOut) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    const uint32_t now = Kordo::TickCountMs();
    struct Case {
        uint32_t tick;
        bool alive;
    };
    // A tick of 0 was never stamped: the ring was handed over just now.
    for (const Case& c :
         {Case{0, true}, Case{now, true}, Case{now - 20000, true}, Case{now - 40000, false}}) {
        // Sets the tick by hand in place of a peer. With the default time-out of 30 s an age of 20
        // s is alive and one of 40 s is not, so one trace is expected.
        reader.Header()->keepAliveTick = c.tick;
        EXPECT_EQ(c.alive, reader.CheckKeepAlive()) << c.tick;
    }
    EXPECT_EQ(1, traces.Count("KeepAlive timeout now["));
}

TEST(SmServerRing, AWriterIndexPastTheSlotsIsResetWithATrace) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    const std::string name = ConnectionName(2);
    CIPC_SM_ServerSender sender;
    ASSERT_EQ(0, sender.Connect(name.c_str(), 16));
    RecordingClient client;
    CIPC_SM_ClientReceiver receiver(&client);
    ASSERT_EQ(0, receiver.Connect(name.c_str(), 16));
    // The index lies in the shared header, where either process can write it, so the sender has to
    // check it against its 16 slots before using it.
    sender.Header()->writerIndex = 20000;
    const int32_t status[2] = {MIRELAPI_STATUS_UP, 3};
    EXPECT_EQ(0, sender.Send(SM_REC_TRANSACTION_STATUS, status, 8));
    ASSERT_TRUE(WaitFor([&] { return client.RecordCount() == 1; }));
    EXPECT_TRUE(traces.Has("Writer index[20000] out of range"));
    EXPECT_EQ(SM_REC_TRANSACTION_STATUS, client.Records()[0].type);
    // The client's own record 5 shares the index.
    EXPECT_EQ(0, receiver.Send(SM_REC_CONNECTION_STATUS, status, 8));
    ASSERT_TRUE(WaitFor([&] { return client.RecordCount() == 2; }));
    // The reset starts again from 0: the sender's record moved the index to 1 and the client's own
    // record to 2.
    EXPECT_EQ(2u, sender.Header()->writerIndex);
}

TEST(SmServerReceiverThread, ANewConnectionIsServedWithoutWaitingForTheOthersTimeOut) {
    // The ThreadLoop lines the test relies on need the debug level.
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DEBUG);
    EchoListener owner;
    CIPC_SM_ServerReceiverThread thread;
    ASSERT_TRUE(thread.Start());
    // The thread waits a third of the default 30 s time-out on connection 1.
    auto first = std::make_unique<CIPC_SM_ServerReceiver>(1, &owner);
    ASSERT_EQ(0, first->Connect(ConnectionName(1).c_str(), 4));
    ASSERT_TRUE(thread.AddReceiver(1, first.release()));
    // Makes sure that the thread has taken up connection 1 and is on its way into the long wait
    // before the second connection arrives.
    ASSERT_TRUE(WaitFor([&] { return traces.Has("ThreadLoop. 1 client(s) connected"); }));
    auto second = std::make_unique<CIPC_SM_ServerReceiver>(2, &owner);
    ASSERT_EQ(0, second->Connect(ConnectionName(2).c_str(), 4));
    CIPC_SM_ClientSender writer;
    ASSERT_EQ(0, writer.Connect(ConnectionName(2).c_str(), 4));
    ASSERT_TRUE(thread.AddReceiver(2, second.release()));
    const char record[8] = {};
    ASSERT_EQ(0, writer.Send(SM_REC_DESTROY_TRANSACTION, record, 8));
    // Waits for the one record sent. It can arrive this early only if AddReceiver or the record's
    // event wakes the thread.
    ASSERT_TRUE(WaitFor([&] { return owner.RecordCount() == 1; }));
    // Served before any wait of the thread ran out.
    EXPECT_FALSE(traces.Has("ThreadLoop. 0 messages received"));
    EXPECT_EQ(2, owner.Records()[0].n);
}

TEST(SmServerReceiverThread, RefusesAThirtyThirdConnection) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    EchoListener owner;
    CIPC_SM_ServerReceiverThread thread;
    ASSERT_TRUE(thread.Start());
    for (int n = 1; n <= 33; ++n) {
        auto receiver = std::make_unique<CIPC_SM_ServerReceiver>(n, &owner);
        ASSERT_EQ(0, receiver->Connect(ConnectionName(n).c_str(), 4));
        // True is expected for connections 1 to 32 and false for 33. The count below must stay at
        // 32 after the refusal.
        EXPECT_EQ(n <= 32, thread.AddReceiver(n, receiver.release())) << n;
    }
    EXPECT_EQ(32, thread.ReceiverCount());
    EXPECT_TRUE(traces.Has("AddReceiver refused: 32 connections served. conn[33]"));
}

}  // namespace

namespace {

TEST(SmKeepAliveSender, StartsItsThreadOnceAndStopsIt) {
    CIPC_SM_KeepAliveSender& sender = MirelApiKeepAliveSender();
    sender.Start();
    ASSERT_TRUE(sender.Running());
    const int running = ThreadCount();
    // A second initialisation after a failed one starts nothing more.
    sender.Start();
    EXPECT_EQ(running, ThreadCount());
    sender.Stop();
    EXPECT_FALSE(sender.Running());
    // Polled, so the test does not depend on the thread having left the count at the moment Stop
    // returns.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == running - 1; })) << ThreadCount();
}

}  // namespace
