// The shared-memory transport between real processes: this test process and
// children that run this binary again in a role (fault_process.h). The
// listener side echoes every record back; the client side records what
// comes back.
//
// Every process here reads its own "MirelApi.cfg" with a keep-alive time-out
// of 1500 ms, so the keep-alive thread stamps every 500 ms.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "fault_process.h"
#include "library.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"
#include "sharedmem_peers.h"

using namespace smtest;

namespace {

// The parent passes its settings to a child in these environment variables: ChildVariables writes
// them and EnvInt reads them in the child.
constexpr const char* kPortVariable = "MIREL_FAULT_PORT";
constexpr const char* kSlotsVariable = "MIREL_SM_SLOTS";
constexpr const char* kCountVariable = "MIREL_SM_COUNT";
// Serves as both user and group id of the second user the tests switch to.
constexpr int kNobody = 65534;

// The configuration has to be in place before the initialisation that reads it. An ASSERT leaves
// only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void InitLibrary() {
    listenertest::InstallConfiguration("mirelapi_keep_alive_timeout_ms = 1500\n");
    ASSERT_TRUE(MirelApiInit());
}

std::map<std::string, std::string> ChildVariables(int port, unsigned slots = SM_RING_SLOTS, int count = 0) {
    return {{kPortVariable, std::to_string(port)},
            {kSlotsVariable, std::to_string(slots)},
            {kCountVariable, std::to_string(count)}};
}

// Both ends of a ring must agree on the number of slots, so a child takes the parent's value and
// falls back on the full ring if none is set.
unsigned ChildSlots() {
    return static_cast<unsigned>(faulttest::EnvInt(kSlotsVariable, SM_RING_SLOTS));
}

// The names of every object of connection n of port.
std::vector<std::string> ConnectionObjects(int port, int n) {
    const std::string name = std::to_string(port) + "_" + std::to_string(n);
    std::vector<std::string> objects;
    // Two sides with three objects each, the ring, its event and its lock, make six names, from
    // "5000_1_client" to "5000_1_server_SharedMemCS" for connection 1 of port 5000.
    for (const char* side : {"_client", "_server"}) {
        objects.push_back(name + side);
        objects.push_back(name + side + "_SharedMemEvent");
        objects.push_back(name + side + "_SharedMemCS");
    }
    return objects;
}

// Whether a process of another user could open the object of name: a child
// switches to that user and tries.
bool OpenableByNobody(const std::string& name) {
    // Built before the fork because the full name contains the effective user id. After setuid the
    // child would make up a name with its own id and look for a different object.
    const std::string full = FullName(name);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is switched, the process no longer has the right to
        // change its group.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        const int fd = ::shm_open(full.c_str(), O_RDWR, 0);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another user creates an object under one of our names.
bool CreatedByNobody(const std::string& name, size_t size) {
    // The name has to carry this process's user id although the other user creates the object, so
    // it is built before the switch.
    const std::string full = FullName(name);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        // O_EXCL makes the call fail if the object exists already, so success means that the other
        // user really owns it. A new object is empty until ftruncate gives it its size.
        const int fd = ::shm_open(full.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        ::_exit(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads from /proc how often a thread gave up the processor of its own accord, which happens when
// it blocks in a wait. Two readings therefore bound the number of its wake-ups. The result is -1
// if the thread or the line is not found.
long VoluntarySwitches(unsigned long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line, so "nonvoluntary_ctxt_switches:" is not taken for
        // it.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// ------------------------------------------------------------------ children

// A client that looks at the raw bytes of its server ring while it is handed
// the first record: still in its slot, which is slot 1.
class RawInspector : public RecordingClient {
public:
    // Gone from the keep-alive thread and its reader ended before this
    // object's part goes.
    ~RawInspector() override { Disconnect(); }
    // Looks at the slot before it calls the base class. The base call counts the record, and the
    // test reads firstInSlotOne as soon as the count is 1, so the other order could show it too
    // early.
    void ProcessServerData(int type, const void* data, int size) override {
        if (RecordCount() == 0) {
            const SmSlot* slots = Receiver().Slots();
            firstInSlotOne = slots[1].busy == 1 && slots[1].type == type && slots[1].size == size &&
                             std::memcmp(slots[1].data, data, static_cast<size_t>(size)) == 0 &&
                             slots[0].busy == 0;
        }
        RecordingClient::ProcessServerData(type, data, size);
    }
    // Atomic because the callback sets it while the thread of the test reads it.
    std::atomic<bool> firstInSlotOne{false};
};

// A client: connects, reports its number and what it saw of the raw rings,
// then stays until the parent lets it go.
TEST(FaultChild, DISABLED_SmClient) {
    // The role runs only in a process the parent started for it. In an ordinary run that includes
    // disabled tests it skips itself.
    if (!faulttest::IsChild("SmClient")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    RawInspector client;
    const int n = client.Connect(faulttest::EnvInt(kPortVariable), ChildSlots());
    // Reported before the check, so the parent sees a failed connection as number 0 instead of
    // waiting for a line that does not come.
    faulttest::Report("connected " + std::to_string(n));
    ASSERT_NE(0, n);
    const std::vector<char> record = MakeRecord(1, 8);
    ASSERT_EQ(0, client.Send(SM_REC_DESTROY_TRANSACTION, record.data(), 8));
    ASSERT_TRUE(WaitFor([&] { return client.RecordCount() == 1; }));
    SmRingHeader* server = client.Receiver().Header();
    // Taken after the first echo and before the second record is sent, so it holds the index after
    // exactly one write to the server ring. The listener writes this memory from another process,
    // hence the atomic access.
    const uint32_t firstIndex = std::atomic_ref<uint32_t>(server->writerIndex).load();
    ASSERT_EQ(0, client.Send(SM_REC_DESTROY_TRANSACTION, record.data(), 8));
    ASSERT_TRUE(WaitFor([&] { return client.RecordCount() == 2; }));
    // A good run reports "raw first 1 index 1,2 ticked 1": the first echo was found in slot 1, the
    // index moved from 1 to 2, and the listener had stamped its tick.
    faulttest::Report("raw first " + std::to_string(client.firstInSlotOne.load()) + " index " +
                      std::to_string(firstIndex) + "," +
                      std::to_string(std::atomic_ref<uint32_t>(server->writerIndex).load()) + " ticked " +
                      std::to_string(std::atomic_ref<uint32_t>(server->keepAliveTick).load() != 0));
    // Idles until told to go; the listener stayed alive all along.
    while (!faulttest::ParentClosed(20)) {
    }
    EXPECT_EQ(0, client.Timeouts());
}

// A client that streams count records of 4000 bytes at full speed and checks
// every echo.
TEST(FaultChild, DISABLED_SmStreamer) {
    if (!faulttest::IsChild("SmStreamer")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    RecordingClient client;
    ASSERT_NE(0, client.Connect(faulttest::EnvInt(kPortVariable), ChildSlots()));
    const int count = faulttest::EnvInt(kCountVariable);
    for (int i = 0; i < count; ++i) {
        // Each record carries its number i, from which the check below can tell a lost or
        // reordered echo.
        const std::vector<char> record = MakeRecord(static_cast<uint32_t>(i), SM_RECORD_MAX_BYTES);
        // Only a full ring, -2, is tried again, with the same record. Any other result ends the
        // loop, and a record that was not written shows as a missing echo in the wait below.
        while (client.Send(SM_REC_SUBMIT, record.data(), SM_RECORD_MAX_BYTES) == -2) {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(WaitFor([&] { return client.RecordCount() == count; }, 60000));
    int torn = 0;
    int outOfOrder = 0;
    const std::vector<Received> records = client.Records();
    for (size_t i = 0; i < records.size(); ++i) {
        torn += records[i].intact ? 0 : 1;
        // The echoes must come back in sending order, so the record at position i has to carry
        // sequence i.
        outOfOrder += records[i].sequence == i ? 0 : 1;
    }
    faulttest::Report("echoed " + std::to_string(records.size()) + " torn " + std::to_string(torn) +
                      " disorder " + std::to_string(outOfOrder));
    // Keeps the process and its rings alive until the parent has made its checks, but for a
    // limited time only.
    faulttest::ParentClosed(faulttest::kChildWaitMs);
}

// count clients of one process, each sending ten records.
TEST(FaultChild, DISABLED_SmManyClients) {
    if (!faulttest::IsChild("SmManyClients")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    const int count = faulttest::EnvInt(kCountVariable);
    std::vector<std::unique_ptr<RecordingClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RecordingClient>());
        ASSERT_NE(0, clients.back()->Connect(faulttest::EnvInt(kPortVariable), ChildSlots()));
    }
    // The rounds go over all clients in turn, so the records of the connections reach the listener
    // mixed instead of one client after the other.
    for (int r = 0; r < 10; ++r) {
        for (auto& client : clients) {
            const std::vector<char> record = MakeRecord(static_cast<uint32_t>(r), 8);
            // No retry is needed here: each ring gets ten records in all, which fit into the 64
            // slots the parent asks for even if none is read meanwhile.
            ASSERT_EQ(0, client->Send(SM_REC_DESTROY_TRANSACTION, record.data(), 8));
        }
    }
    int served = 0;
    for (auto& client : clients) {
        // The waits run one after the other, yet every client keeps receiving meanwhile, so a
        // later one has often finished before its turn.
        served += WaitFor([&] { return client->RecordCount() == 10; }) ? 1 : 0;
    }
    faulttest::Report("served " + std::to_string(served));
    faulttest::ParentClosed(faulttest::kChildWaitMs);
}

// A client that takes its server ring's lock by name and dies holding it.
TEST(FaultChild, DISABLED_SmLockHolder) {
    if (!faulttest::IsChild("SmLockHolder")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    RecordingClient client;
    const int n = client.Connect(faulttest::EnvInt(kPortVariable), ChildSlots());
    ASSERT_NE(0, n);
    // This is the lock the listener needs to write its records to this client. The report has to
    // come before the SIGKILL, after which the process can neither say anything nor unlock.
    ASSERT_EQ(0, client.Receiver().RingLock().Lock(3000));
    faulttest::Report("holding " + std::to_string(n));
    ::kill(::getpid(), SIGKILL);
}

// A client that returns from main with its rings open.
TEST(FaultChild, DISABLED_SmLeaver) {
    if (!faulttest::IsChild("SmLeaver")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    auto* client = new RecordingClient();  // never deleted: left open at exit
    ASSERT_NE(0, client->Connect(faulttest::EnvInt(kPortVariable), ChildSlots()));
    // The test body ends here without a Disconnect, so the process goes through its normal exit
    // with the connection still open.
    faulttest::Report("leaving");
}

// A harness that writes hostile slots into its client ring and a shared
// writer index past the slots into its server ring, then waits until the
// listener has freed them all.
TEST(FaultChild, DISABLED_SmHostileWriter) {
    if (!faulttest::IsChild("SmHostileWriter")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    RecordingClient client;
    ASSERT_NE(0, client.Connect(faulttest::EnvInt(kPortVariable), ChildSlots()));
    // The server ring's index is shared by both processes. The listener meets the bad value when
    // it echoes the record of type 99.
    client.Receiver().Header()->writerIndex = 20000;
    struct Hostile {
        uint32_t busy;
        int type;
        int size;
    };
    // Four of these five must be dropped: two impossible sizes, a busy word other than 1 and a
    // destroy record that is not 8 bytes long. Type 99 is the one that gets delivered and echoed.
    const Hostile hostile[] = {{1, SM_REC_SUBMIT, 5000},
                               {1, SM_REC_DESTROY_TRANSACTION, -4},
                               {7, SM_REC_DESTROY_TRANSACTION, 8},
                               {1, 99, 12},
                               {1, SM_REC_DESTROY_TRANSACTION, 4}};
    SmSlot* ring = client.Sender().Slots();
    for (size_t i = 0; i < std::size(hostile); ++i) {
        SmSlot& slot = ring[i + 1];
        slot.type = hostile[i].type;
        slot.size = hostile[i].size;
        std::memset(slot.data, 'h', sizeof slot.data);
        // Stored last and atomically. The listener may look at the slot at any moment, and a busy
        // word seen before the other fields would show it a half-written record.
        std::atomic_ref<uint32_t>(slot.busy).store(hostile[i].busy);
    }
    // No event announces them: the listener's next wake drains them anyway.
    const bool freed = WaitFor([&] {
        for (size_t i = 1; i <= std::size(hostile); ++i) {
            if (std::atomic_ref<uint32_t>(ring[i].busy).load() != 0) {
                return false;
            }
        }
        return true;
    });
    // Just one echo can come back, since dropped records do not reach the listener's echo.
    ASSERT_TRUE(WaitFor([&] { return client.RecordCount() == 1; }));
    faulttest::Report("freed " + std::to_string(freed) + " echoed " +
                      std::to_string(client.Records()[0].type));
    faulttest::ParentClosed(faulttest::kChildWaitMs);
}

// A client that draws a number under the rendezvous's lock and dies before
// it announces its request.
TEST(FaultChild, DISABLED_SmDrawAndDie) {
    if (!faulttest::IsChild("SmDrawAndDie")) {
        GTEST_SKIP();
    }
    const std::string port = std::to_string(faulttest::EnvInt(kPortVariable));
    CSmNamedMutex lock;
    CSmCounter counter;
    // Opens the rendezvous objects by name and so does by hand the first steps of a connecting
    // client, which allows it to stop in the middle of them.
    ASSERT_EQ(0, lock.Open(FullName("LockEvent_" + port).c_str()));
    ASSERT_EQ(0, counter.Open(FullName("ConnectionID_" + port).c_str()));
    ASSERT_EQ(0, lock.Lock(3000));
    // The number is used up in the shared counter and the lock is still held when the process is
    // killed right after the report. The server event is not set, so the listener does not hear of
    // the request.
    faulttest::Report("drew " + std::to_string(counter.Increment()));
    ::kill(::getpid(), SIGKILL);
}

// A listener that serves until the parent lets it go (or kills it).
TEST(FaultChild, DISABLED_SmListener) {
    if (!faulttest::IsChild("SmListener")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    // Records the errors of Start, so that a failed start can be reported with the text of its
    // last trace.
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    EchoListener listener;
    const bool started = listener.Start(faulttest::EnvInt(kPortVariable), 1, ChildSlots());
    faulttest::Report(started ? "listening" : "failed " + traces.Lines().back().text);
    faulttest::ParentClosed(faulttest::kChildWaitMs * 3);
}

// ------------------------------------------------------------------ tests

class SmTransportTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so all its tests share one initialised
    // library.
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(InitLibrary()); }

    // A listener of this process (rings of 16 slots) and one SmClient child,
    // connected as number 1 and past its first echoes.
    void StartWithClient(EchoListener& listener, faulttest::ChildProcess& client) {
        // The listener has to be up before the child starts, because a Connect without a listener
        // fails at once instead of waiting for one.
        ASSERT_TRUE(listener.Start(port, 1, 16));
        ASSERT_TRUE(client.Start("SmClient", ChildVariables(port, 16)));
        // ReadLine returns what follows the given words, so the expected number keeps its leading
        // blank.
        ASSERT_EQ(" 1", client.ReadLine("connected"));
        // This line comes only after both echoes, so when the helper returns the connection is
        // known to work in both directions.
        ASSERT_TRUE(client.ReadLine("raw first").has_value());
    }

    const int port = TestPort();
};

TEST_F(SmTransportTest, AConnectionBeingMadeHasItsObjectsForThisUserOnlyUntilBothEndsMappedThem) {
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port));
    // Holds the listener inside AddSender, while the connection is half made. That keeps open the
    // short time in which all six names exist.
    listener.HoldAddSender();
    faulttest::ChildProcess client;
    ASSERT_TRUE(client.Start("SmClient", ChildVariables(port)));
    ASSERT_TRUE(WaitFor([&] { return listener.InAddSender(); }));

    for (const std::string& object : ConnectionObjects(port, 1)) {
        struct stat status;
        ASSERT_EQ(0, ::stat(ShmPath(object).c_str(), &status)) << object;
        EXPECT_EQ(0600u, status.st_mode & 0777) << object;
        // Only the two rings have the size of 15000 slots. The events and locks are checked for
        // their permissions alone.
        const bool ring = object.ends_with("_client") || object.ends_with("_server");
        if (ring) {
            EXPECT_EQ(60180008, status.st_size) << object;
        }
    }
    // Only root may switch to another user, so the attempt to open the objects is made only then.
    if (::geteuid() == 0) {
        for (const std::string& object : ConnectionObjects(port, 1)) {
            EXPECT_FALSE(OpenableByNobody(object)) << object;
        }
    }
    // The client cannot finish its connection before this, so its report must not be awaited any
    // earlier.
    listener.ReleaseAddSender();

    ASSERT_EQ(" 1", client.ReadLine("connected"));
    // The echoes of two records: the first one in slot 1, the shared writer
    // index moving with each, the listener's tick stamped.
    EXPECT_EQ(" 1 index 1,2 ticked 1", client.ReadLine("raw first"));
    for (const std::string& object : ConnectionObjects(port, 1)) {
        struct stat status;
        EXPECT_NE(0, ::stat(ShmPath(object).c_str(), &status)) << object;
    }
    EXPECT_EQ(0, client.Finish());
    // Comes last, so that without root all other checks have run and the skip only marks the one
    // left out.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: no second user can be tried";
    }
}

TEST_F(SmTransportTest, AnObjectOfAnotherUserUnderOneOfOurNamesIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: no second user can create objects under our names";
    }
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    const std::string lockEvent = "LockEvent_" + std::to_string(port);
    // The foreign object has to exist before Start, which is expected to find the name taken and
    // give up.
    ASSERT_TRUE(CreatedByNobody(lockEvent, 64));
    EchoListener listener;
    EXPECT_FALSE(listener.Start(port));
    EXPECT_TRUE(traces.Has("Stale object not removed. Error[5]. Name[" + FullName(lockEvent) + "]"));

    RecordingClient client;
    // The client refuses the foreign object on its own as well, and returns 0 instead of taking
    // part in a rendezvous that another user could control.
    EXPECT_EQ(0, client.Connect(port));
    EXPECT_TRUE(traces.Has("m_hLockEvent Error[5]. Name[" + FullName(lockEvent) + "]"));
    ::shm_unlink(FullName(lockEvent).c_str());
}

TEST_F(SmTransportTest, RecordsOfFourThousandBytesAtFullSpeedAreNeverTorn) {
    EchoListener listener;
    // With 512 slots for 20000 records each ring goes around about 39 times, so slots are reused
    // constantly and the client can run into a full ring.
    ASSERT_TRUE(listener.Start(port, 1, 512));
    faulttest::ChildProcess client;
    ASSERT_TRUE(client.Start("SmStreamer", ChildVariables(port, 512, 20000)));
    // Allows more time than the 60 s the child itself waits for its echoes, so a stuck transfer
    // normally ends in the child's own failure first.
    EXPECT_EQ(" 20000 torn 0 disorder 0", client.ReadLine("echoed", 120000));
    const std::vector<Received> records = listener.Records();
    // Checks what the listener received as well, which tells damage on the way there from damage
    // on the way back.
    ASSERT_EQ(20000u, records.size());
    for (const Received& r : records) {
        ASSERT_TRUE(r.intact) << r.sequence;
    }
    EXPECT_EQ(0, client.Finish());
}

TEST_F(SmTransportTest, ClientsConnectingAtOnceGetConsecutiveNumbersFromOne) {
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    faulttest::ChildProcess first;
    faulttest::ChildProcess second;
    ASSERT_TRUE(first.Start("SmClient", ChildVariables(port, 16)));
    ASSERT_TRUE(second.Start("SmClient", ChildVariables(port, 16)));
    // Which child gets which number is open, so the two are compared as a set. The prefix includes
    // the blank here, and a missing line becomes "?", which matches no number.
    std::set<std::string> numbers = {first.ReadLine("connected ").value_or("?"),
                                     second.ReadLine("connected ").value_or("?")};
    EXPECT_EQ((std::set<std::string>{"1", "2"}), numbers);
    const std::vector<EchoListener::Connection> connections = listener.Connections();
    ASSERT_EQ(2u, connections.size());
    EXPECT_EQ(MIRELAPI_STATUS_UP, connections[0].status);
    EXPECT_EQ(7, connections[0].tag);
    EXPECT_EQ(0, first.Finish());
    EXPECT_EQ(0, second.Finish());
}

TEST_F(SmTransportTest, StartingTwiceIsRefusedAndARequestWithoutListenerFailsAtOnce) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    RecordingClient early;
    // No listener has made the objects of this port yet, so the client already fails to open the
    // rendezvous lock and draws no number.
    EXPECT_EQ(0, early.Connect(port));
    EXPECT_TRUE(traces.Has("m_hLockEvent Error[2]"));

    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    EXPECT_FALSE(listener.Rendezvous().StartListening(8));
    EXPECT_TRUE(traces.Has("Already started"));
    // A second listener of the port is refused while the first one lives.
    EchoListener second;
    // A different listener object on the same port must be kept out by the listener lock. The
    // check above was about starting the same one twice.
    EXPECT_FALSE(second.Start(port, 1, 16));
    EXPECT_TRUE(traces.Has("Listener lock Error[33]"));
    // Stopped and started again, the same rendezvous serves.
    listener.Rendezvous().StopListening();
    ASSERT_TRUE(listener.Rendezvous().StartListening(7));
    RecordingClient client;
    // Number 1 shows that the failed attempts before it used up no connection number.
    EXPECT_EQ(1, client.Connect(port, 16));
}

TEST_F(SmTransportTest, AListenerKilledAndStartedAgainGoesOnNumberingAndItsClientsHearOfIt) {
    faulttest::ChildProcess first;
    ASSERT_TRUE(first.Start("SmListener", ChildVariables(port, 16)));
    ASSERT_EQ("", first.ReadLine("listening"));
    RecordingClient one;
    EXPECT_EQ(1, one.Connect(port, 16));
    RecordingClient two;
    EXPECT_EQ(2, two.Connect(port, 16));
    // A killed listener removes nothing, so the counter stays behind with the value 2.
    ASSERT_TRUE(first.Kill());
    // Its clients' readers see its ticks age.
    EXPECT_TRUE(WaitFor([&] { return one.Timeouts() == 1 && two.Timeouts() == 1; }));

    faulttest::ChildProcess again;
    ASSERT_TRUE(again.Start("SmListener", ChildVariables(port, 16)));
    ASSERT_EQ("", again.ReadLine("listening"));
    RecordingClient three;
    // The new listener takes over the counter that was left, and the next number is 3. Starting
    // from 1 again would reuse the numbers of the two clients that are still there.
    EXPECT_EQ(3, three.Connect(port, 16));
    const std::vector<char> record = MakeRecord(5, 8);
    ASSERT_EQ(0, three.Send(SM_REC_DESTROY_TRANSACTION, record.data(), 8));
    EXPECT_TRUE(WaitFor([&] { return three.RecordCount() == 1; }));
    EXPECT_EQ(0, again.Finish());
}

TEST_F(SmTransportTest, AnIdleConnectionStaysUpForManyTimeOuts) {
    EchoListener listener;
    faulttest::ChildProcess client;
    ASSERT_NO_FATAL_FAILURE(StartWithClient(listener, client));
    // Five time-outs of silence but for the keep-alive stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * 1500));
    // Over 7500 ms without a record only the stamps, due every 500 ms, keep the age of the ticks
    // below the time-out on both sides.
    EXPECT_TRUE(listener.Timeouts().empty());
    EXPECT_EQ(0, client.Finish());
}

TEST_F(SmTransportTest, AStoppedClientReachesTheListenersKeepAliveTimeout) {
    EchoListener listener;
    faulttest::ChildProcess client;
    ASSERT_NO_FATAL_FAILURE(StartWithClient(listener, client));
    // A stopped process still exists and keeps its rings mapped, but its thread stamps no more
    // ticks. The listener can notice it only by the age of the tick.
    ASSERT_TRUE(client.Stop());
    ASSERT_TRUE(WaitFor([&] { return listener.Timeouts().size() == 1; }));
    EXPECT_EQ(1, listener.Timeouts()[0]);
    const std::vector<EchoListener::Connection> connections = listener.Connections();
    // The list keeps the history of the connection: the first entry is its coming up, the second
    // its going down.
    ASSERT_EQ(2u, connections.size());
    EXPECT_EQ(MIRELAPI_STATUS_DOWN, connections[1].status);
    EXPECT_TRUE(client.Kill());
}

TEST_F(SmTransportTest, APeerKilledHoldingARingLockStopsNoWriteAndIsFoundDead) {
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    faulttest::ChildProcess client;
    ASSERT_TRUE(client.Start("SmLockHolder", ChildVariables(port, 16)));
    ASSERT_EQ(" 1", client.ReadLine("holding"));
    // Makes sure that the holder is gone before the listener writes, so that Send meets a lock
    // whose owner is dead.
    EXPECT_TRUE(client.Kill());
    const std::vector<char> record = MakeRecord(1, 8);
    // The first write takes over the lock left by the dead client, and the second shows that it
    // was given back properly. Neither may fail or report a full ring.
    EXPECT_EQ(0, listener.Send(1, SM_REC_TRANSACTION_STATUS, record.data(), 8));
    EXPECT_EQ(0, listener.Send(1, SM_REC_TRANSACTION_STATUS, record.data(), 8));
    // Writing still works although nobody reads, so the death shows only when the client's tick is
    // too old.
    ASSERT_TRUE(WaitFor([&] { return listener.Timeouts().size() == 1; }));
}

TEST_F(SmTransportTest, OneReceiverThreadServesThirtyTwoConnectionsAndWaitsWhileTheyIdle) {
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 64));
    faulttest::ChildProcess clients;
    ASSERT_TRUE(clients.Start("SmManyClients", ChildVariables(port, 64, 32)));
    EXPECT_EQ(" 32", clients.ReadLine("served", 60000));
    EXPECT_EQ(32 * 10, listener.RecordCount());
    // All 32 connections sit on one thread, which is the most a receiver thread accepts.
    EXPECT_EQ(32, listener.Thread(0).ReceiverCount());

    // Idle: the thread wakes once per third of the time-out, no more.
    const unsigned long tid = listener.Thread(0).ThreadId();
    const long before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const long after = VoluntarySwitches(tid);
    // Rules out the -1 of an unreadable status before the difference is judged.
    ASSERT_GE(before, 0);
    // In 3000 ms a wait of 500 ms ends six times, and six more switches are allowed for other
    // causes, so the limit is 12. A thread that polled would go far beyond it.
    EXPECT_LE(after - before, 3000 / 500 + 6);
    EXPECT_TRUE(listener.Timeouts().empty());
    EXPECT_EQ(0, clients.Finish());
}

TEST_F(SmTransportTest, HostileSlotsAndWriterIndexesAreTracedAndFreed) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    faulttest::ChildProcess harness;
    ASSERT_TRUE(harness.Start("SmHostileWriter", ChildVariables(port, 16)));
    // The child saw all its slots freed, and its single echo was the record of type 99.
    EXPECT_EQ(" 1 echoed 99", harness.ReadLine("freed"));
    EXPECT_EQ(4, traces.Count("Bad record dropped"));
    EXPECT_TRUE(traces.Has("Writer index[20000] out of range"));
    const std::vector<Received> records = listener.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(99, records[0].type);
    // Bad records cost the client only those records. Its connection stays up and is not treated
    // as dead.
    EXPECT_TRUE(listener.Timeouts().empty());
    EXPECT_EQ(0, harness.Finish());
}

TEST_F(SmTransportTest, AClientThatDiesAfterDrawingANumberLeavesAGapAndLocksNobodyOut) {
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    faulttest::ChildProcess dying;
    ASSERT_TRUE(dying.Start("SmDrawAndDie", ChildVariables(port, 16)));
    ASSERT_EQ(" 1", dying.ReadLine("drew"));
    EXPECT_TRUE(dying.Kill());
    RecordingClient client;
    // The lock of the dead client has to be taken over before this client can draw. Number 1 is
    // gone with its owner, so it gets 2.
    EXPECT_EQ(2, client.Connect(port, 16));
    const std::vector<EchoListener::Connection> connections = listener.Connections();
    // The listener made no connection for the number that was drawn but not announced. Its only
    // entry is number 2.
    ASSERT_EQ(1u, connections.size());
    EXPECT_EQ(2, connections[0].n);
}

TEST_F(SmTransportTest, ANumberServedAlreadyIsNeverServedAgain) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    RecordingClient client;
    ASSERT_EQ(1, client.Connect(port, 16));
    // Another process of this user sets the counter back and announces a
    // request: the listener must not make connection 1 again.
    CSmCounter counter;
    CSmEvent serverEvent;
    ASSERT_EQ(0, counter.Open(FullName("ConnectionID_" + std::to_string(port)).c_str()));
    ASSERT_EQ(0, serverEvent.Open(FullName("ServerEvent_" + std::to_string(port)).c_str()));
    // Tries the number served last and one below it. With 1 as the last served both must be
    // refused, so a test for equality alone would not do.
    for (uint32_t replay : {1u, 0u}) {
        // Stored before the event is set, because the listener reads the counter once the event
        // wakes it.
        counter.Store(replay);
        serverEvent.Set();
        // The trace contains the replayed number, so each round waits for its own refusal and
        // cannot be satisfied by the one before.
        ASSERT_TRUE(WaitFor([&] {
            return traces.Has("Connection number[" + std::to_string(replay) + "] refused. Last served[1]");
        }));
    }
    EXPECT_EQ(1u, listener.Connections().size());
    // Connection 1 still works: its rings were not made again.
    const std::vector<char> record = MakeRecord(9, 8);
    // An echo needs both rings, so it shows that the listener and the client still share the same
    // memory after the two refused requests.
    ASSERT_EQ(0, client.Send(SM_REC_DESTROY_TRANSACTION, record.data(), 8));
    EXPECT_TRUE(WaitFor([&] { return client.RecordCount() == 1; }));
}

TEST_F(SmTransportTest, AProcessThatReturnsFromMainWithRingsOpenExitsCleanly) {
    EchoListener listener;
    ASSERT_TRUE(listener.Start(port, 1, 16));
    faulttest::ChildProcess client;
    ASSERT_TRUE(client.Start("SmLeaver", ChildVariables(port, 16)));
    ASSERT_EQ("", client.ReadLine("leaving"));
    // Exit code 0 means that the process neither crashed nor hung on its way out, although its
    // client was not disconnected.
    EXPECT_EQ(0, client.Finish());
}

}  // namespace
