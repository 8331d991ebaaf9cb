// The receiver's ordering and delivery thread.
#include "receiver_dispatcher.h"

#include <cstring>
#include <string>

#include "bag_pool.h"
#include "kordo/format.h"
#include "receiver.h"
#include "sender_messages.h"
#include "trace.h"
#include "wire.h"

namespace {

constexpr const char* ACK_CATEGORY = "HalvexApi TxAckRequest";
// Upper bound for a group length read from a message. ReadGroupBody applies it to both kinds of
// group message, so the limit includes the closing NUL for group data but not for memberships.
constexpr uint32_t MAX_GROUP_LENGTH = 100000;

// A bag that is released however the scope ends, into the dispatcher's list
// of bags that go back to the pool after the item.
class BagHolder {
public:
    BagHolder(std::vector<char*>& released, char* bag) : m_released(released), m_bag(bag) {}
    // Only queues the bag: it reaches the pool when flushReleased runs, so pointers into it stay
    // usable until the current item is finished, even after the holder is gone.
    ~BagHolder() {
        if (m_bag != nullptr) {
            m_released.push_back(m_bag);
        }
    }
    BagHolder(const BagHolder&) = delete;
    BagHolder& operator=(const BagHolder&) = delete;
    char* get() const { return m_bag; }
    // Hands the bag to a new owner. The holder then holds null and its destructor adds nothing,
    // which keeps one bag from being returned by two owners.
    char* release() {
        char* bag = m_bag;
        m_bag = nullptr;
        return bag;
    }

private:
    std::vector<char*>& m_released;
    char* m_bag;
};

// Batches kept for the UDP thread to fill again.
constexpr size_t SPARE_BATCHES = 64;

// A numbered message whose body, behind the sender's name, starts with a
// group: its length field, its bytes, then two more 4-byte fields.
struct GroupBody {
    // Points into the message, as do at and group, so the struct is of use only while the bag
    // behind it is held.
    const char* sender;
    uint64_t body;            // the bytes behind the name
    const unsigned char* at;  // the group length field
    uint32_t groupLength;     // 0 when the body cannot hold the field
    const char* group;        // not terminated: groupLength bytes
    bool fits;                // the group and both fields lie within the body
};

GroupBody ReadGroupBody(const unsigned char* message) {
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    GroupBody g;
    g.sender = reinterpret_cast<const char*>(message + HalvexWire::HEADER_SIZE);
    // The name length counts its closing NUL. With length 30 and nameLength 6, 24 bytes follow the
    // name. The subtraction relies on nameLength being no larger than length.
    g.body = uint64_t{header.length} - header.nameLength;
    g.at = message + HalvexWire::HEADER_SIZE + header.nameLength;
    g.groupLength = g.body >= 4 ? HalvexWire::GetU32(g.at) : 0;
    // Computed even when the body is too short to hold a group, so it must not be read unless fits
    // is true.
    g.group = reinterpret_cast<const char*>(g.at + 4);
    // The 8 covers the length field in front of the group and the 4-byte field behind it. A body
    // of 20 holds a group of 12 with nothing after that field; a group of 13 would need 21 and is
    // refused.
    g.fits = g.body >= 4 && g.groupLength >= 1 && g.groupLength <= MAX_GROUP_LENGTH &&
             uint64_t{g.groupLength} + 8 <= g.body;
    return g;
}

// The SNs of a 103 as text, " %d " each, 100 to a trace line.
void TraceRequestedSNs(const std::vector<uint32_t>& sns) {
    std::string line;
    for (size_t i = 0; i < sns.size(); ++i) {
        // The longest text, a space, "-2147483648" and a space, takes 13 characters and a NUL, so
        // 16 bytes are enough.
        char one[16];
        Kordo::snprintf(one, sizeof one, " %d ", static_cast<int>(sns[i]));
        line += one;
        // Writes a full line at each hundredth SN and the remainder at the last one: 250 SNs give
        // lines of 100, 100 and 50, while 200 give two and no empty third. An empty list writes
        // nothing.
        if ((i + 1) % 100 == 0 || i + 1 == sns.size()) {
            HalvexApi_Trace(3, ACK_CATEGORY, "%s", line.c_str());
            line.clear();
        }
    }
}

}  // namespace

// Bags go back to the receiver's own pool, which is held by reference here, so the receiver has to
// outlive this object.
CHalvexApi_ReceiverDispatcher::CHalvexApi_ReceiverDispatcher(CHalvexApi_Receiver& receiver,
                                                             CHalvexApi_ReceiverEventHandler* handler)
    : Kordo::CInterThreadMsg(10), m_receiver(receiver), m_pHandler(handler), m_pool(receiver.bagPool()) {}

// The thread works on this object's members, so destruction waits without limit and only traces
// every ten seconds that it is still waiting. The cached window pointer is cleared before the
// windows it points into are destroyed.
CHalvexApi_ReceiverDispatcher::~CHalvexApi_ReceiverDispatcher() {
    if (m_startedThread) {
        stop();
        // The thread only finishes what was queued before the stop, without
        // calling the application, so this wait is short.
        while (waitStopped(10000) != 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Still waiting for the receiver dispatcher thread to end "
                            "[CHalvexApi_ReceiverDispatcher::~CHalvexApi_ReceiverDispatcher]");
        }
    }
    Kordo::CMutexGuard guard(m_lock);
    m_lastWindow = nullptr;
    m_windows.clear();
}

int CHalvexApi_ReceiverDispatcher::start() {
    // Taken before the thread starts, because the thread drops this reference in ExitInstance and
    // might get there before StartThread returns. When the start fails no thread will drop it, so
    // it is given back here.
    m_receiver.addReference();
    const int rc = StartThread();
    if (rc != 0) {
        m_receiver.releaseReference();
        return rc;
    }
    m_startedThread = true;
    return 0;
}

// Checks and queues under one lock, so no item can slip in behind the final message of stop(). On
// -1 the item has not been touched and still belongs to the caller.
int CHalvexApi_ReceiverDispatcher::post(char* item) {
    std::lock_guard<std::mutex> guard(m_postLock);
    if (!m_accepting) {
        return -1;
    }
    return QueueMessage(MESSAGE_ID, item, nullptr);
}

// Returns without waiting; waitStopped does that. Further calls do nothing. m_stopping is set
// before the last message is queued, so items already waiting are still taken off the queue and
// their bags released, but their data is no longer handed to the application.
void CHalvexApi_ReceiverDispatcher::stop() {
    std::lock_guard<std::mutex> guard(m_postLock);
    if (!m_accepting) {
        return;
    }
    m_accepting = false;
    m_stopping = true;
    if (m_startedThread) {
        QueueMessage(0, nullptr, nullptr);
    }
}

// Returns 0 once the thread has ended, and also when it was never started, so a caller may wait
// without knowing whether start() succeeded.
int CHalvexApi_ReceiverDispatcher::waitStopped(unsigned ms) {
    if (!m_startedThread) {
        return 0;
    }
    return WaitForThreadTerm(ms);
}

// Compares with the id that InitInstance stores, so the answer means something only once the new
// thread has run that method.
bool CHalvexApi_ReceiverDispatcher::onDispatcherThread() const {
    return m_threadId.load() == std::this_thread::get_id();
}

void CHalvexApi_ReceiverDispatcher::InitInstance() {
    m_threadId = std::this_thread::get_id();
    HalvexApi_Trace(3, HX_CATEGORY, "ReceiverDispatcher started");
}

void CHalvexApi_ReceiverDispatcher::ExitInstance() {
    HalvexApi_Trace(3, HX_CATEGORY, "ReceiverDispatcher stopped");
    // Set before the reference is dropped: that reference may be the last one keeping the receiver
    // alive, so nothing here may use the receiver afterwards.
    m_stopped = true;
    m_receiver.releaseReference();
}

// Takes one queue entry: a batch of messages, or a single bag whose first byte tells its kind. The
// bag has one holder in each case, made here or at the top of onNewMessage and onPublisherSN. The
// null item queued by stop() is ignored. Released bags go to the pool together at the end, also
// after an exception.
void CHalvexApi_ReceiverDispatcher::ManageMessage(int id, void* p1, void* /*p2*/) {
    if (id == BATCH_ID) {
        onBatch(static_cast<CHalvexApi_BagBatch*>(p1));
        flushReleased();
        return;
    }
    char* item = static_cast<char*>(p1);
    if (item == nullptr) {
        return;
    }
    try {
        switch (item[0]) {
            case KIND_MESSAGE:
                onNewMessage(item);
                break;
            case KIND_JOIN: {
                BagHolder holder(m_released, item);
                // A join still queued at the stop is dropped and only its bag is released.
                // Removing a publisher has no such test, as it merely clears a window and calls no
                // one.
                if (!m_stopping) {
                    m_receiver.doJoinGroup(item + 1);
                }
                break;
            }
            case KIND_PUBLISHER_SN:
                onPublisherSN(item);
                break;
            case KIND_REMOVE_PUBLISHER: {
                BagHolder holder(m_released, item);
                removePublisher(item + 1);
                break;
            }
            default: {
                BagHolder holder(m_released, item);
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Invalid message [CHalvexApi_ReceiverDispatcher::ManageMessage()]");
                break;
            }
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverDispatcher::ManageMessage()");
    }
    flushReleased();
}

// Takes ownership of the batch. Each bag has its own try block, so an exception costs one message
// and not the rest of the batch.
void CHalvexApi_ReceiverDispatcher::onBatch(CHalvexApi_BagBatch* batch) {
    if (batch == nullptr) {
        return;
    }
    std::unique_ptr<CHalvexApi_BagBatch> owned(batch);
    for (char* bag : owned->bags) {
        try {
            onNewMessage(bag);
        } catch (...) {
            HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverDispatcher::ManageMessage()");
        }
    }
    // The bags already belong to a window or to the released list, so only the pointers are
    // dropped. The vector keeps its storage for the next filling.
    owned->bags.clear();
    std::lock_guard<std::mutex> guard(m_batchLock);
    // With 64 spares already waiting, the batch is not kept and is deleted when owned goes out of
    // scope.
    if (m_spareBatches.size() < SPARE_BATCHES) {
        m_spareBatches.push_back(std::move(owned));
    }
}

// One call returns the bags of a whole item or batch. The list is used by the dispatcher thread
// alone and needs no lock; clearing it keeps a bag from being returned again with the next item.
void CHalvexApi_ReceiverDispatcher::flushReleased() {
    if (!m_released.empty()) {
        m_pool.releaseAll(m_released.data(), m_released.size());
        m_released.clear();
    }
}

int CHalvexApi_ReceiverDispatcher::postBatch(std::unique_ptr<CHalvexApi_BagBatch>& batch) {
    std::lock_guard<std::mutex> guard(m_postLock);
    if (!m_accepting) {
        return -1;
    }
    const int rc = QueueMessage(BATCH_ID, batch.get(), nullptr);
    // Ownership passes only when the batch was queued; otherwise the caller keeps it with its
    // bags. The dispatcher thread may already be working on it here, which does not matter, as
    // release() only forgets the pointer.
    if (rc == 0) {
        batch.release();
    }
    return rc;
}

// Hands out the batch stored last, or makes a new one when none is spare. The inner block ends the
// lock before that allocation.
std::unique_ptr<CHalvexApi_BagBatch> CHalvexApi_ReceiverDispatcher::emptyBatch() {
    {
        std::lock_guard<std::mutex> guard(m_batchLock);
        if (!m_spareBatches.empty()) {
            std::unique_ptr<CHalvexApi_BagBatch> batch = std::move(m_spareBatches.back());
            m_spareBatches.pop_back();
            return batch;
        }
    }
    return std::make_unique<CHalvexApi_BagBatch>();
}

// Puts a numbered message through its sender's window. What to do is decided under m_lock; giving
// up on the sender, asking for missing SNs and delivering come after the lock is released, because
// they send or call the application.
void CHalvexApi_ReceiverDispatcher::onNewMessage(char* bag) {
    BagHolder holder(m_released, bag);
    // Byte 0 of a bag is its kind, byte 1 is nonzero when the message came over TCP, and the
    // message itself starts at byte 2.
    const auto* message = reinterpret_cast<const unsigned char*>(bag + 2);
    const bool tcp = bag[1] != 0;
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    const char* sender = reinterpret_cast<const char*>(message + HalvexWire::HEADER_SIZE);
    HalvexApi_Trace(3, "HalvexApi RxData", "sender[%s] SN[%d] bytes[%d] isRetrieved[%d]", sender,
                    static_cast<int>(header.sn), static_cast<int>(header.length), tcp ? 1 : 0);
    // SN 0 numbers nothing: it must neither open a window nor move one.
    if (header.sn == 0) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "sender[%s] message with SN[0] is not a numbered message; ignoring it "
                        "[CHalvexApi_ReceiverDispatcher::onNewMessage]",
                        sender);
        return;
    }

    std::vector<char*> run;
    // Borrows the storage left by the previous call, which was emptied before it was put back, so
    // a message normally needs no allocation for its run.
    run.swap(m_spareRun);
    std::vector<uint32_t> request;
    CHalvexApi_SenderMessages::Outcome outcome;
    uint32_t agreed = 0;
    uint32_t ackCount = 0;
    std::string name;
    {
        Kordo::CMutexGuard guard(m_lock);
        CHalvexApi_SenderMessages* window = windowOf(sender, header.nameLength);
        if (window == nullptr) {
            // Without a channel nothing could be retrieved, so no window is opened and the bag is
            // released. The receiver takes its own lock inside this call, which is the permitted
            // order.
            if (!m_receiver.isSenderManaged(sender)) {
                HalvexApi_Trace(
                    3, HX_CATEGORY,
                    "retrasmission thread of sender[%s] is not connected via TCP; ignoring message: "
                    "SN[%d] size[%d] and updating lastSN",
                    sender, static_cast<int>(header.sn), static_cast<int>(header.length));
                return;
            }
            // The first message heard sets where the window begins. If the channel is already up,
            // this same message goes on to accept() below.
            auto fresh = std::make_unique<CHalvexApi_SenderMessages>(
                sender, header.sn, m_receiver.isSenderConnected(sender), m_pool);
            window = fresh.get();
            m_windows.emplace(sender, std::move(fresh));
            m_lastWindow = window;
        }
        // While the channel is not up, messages are dropped and the window follows the sender. If
        // SN 50 finds it unconnected, the window restarts at 50 and the channel is asked about
        // again; once that answer is yes, 51 goes through accept().
        if (!window->connected()) {
            HalvexApi_Trace(
                3, HX_CATEGORY,
                "Sender[%s] retrasmission thread is not connected; ignoring message: SN[%d] byes[%d] "
                "and updating lastSN (1)",
                sender, static_cast<int>(header.sn), static_cast<int>(header.length));
            window->restartAt(header.sn);
            window->setConnected(m_receiver.isSenderConnected(sender));
            return;
        }
        // The window takes the bag over whatever the outcome, so the holder must let go of it.
        // Bags that are now due for delivery come back in run, SNs to ask for in request.
        outcome = window->accept(header.sn, header.length, holder.release(), tcp, run, request);
        agreed = window->agreedSN();
        ackCount = window->ackCount();
        // Needed only past the lock, and only then: not copied per message.
        if (outcome == CHalvexApi_SenderMessages::Outcome::TooLate || !request.empty()) {
            // Copied from the window because sender points into the bag just given away, and the
            // window itself may only be used under the lock.
            name = window->sender();
        }
    }

    if (outcome == CHalvexApi_SenderMessages::Outcome::TooLate) {
        ++m_tooLate;
        m_receiver.isTooLate(name.c_str());
        return;
    }
    if (!request.empty()) {
        if (HalvexApi_TraceOn(3)) {
            HalvexApi_Trace(3, ACK_CATEGORY,
                            "sender[%s] with SN[%d] and [%d] retrasmissions: m_lASK_SN[%d] m_lAgreedSN[%d] "
                            "m_lACKCount[%d]",
                            name.c_str(), static_cast<int>(agreed), static_cast<int>(request.size()), 0,
                            static_cast<int>(agreed), static_cast<int>(ackCount));
            TraceRequestedSNs(request);
        }
        sendReRequest(name, agreed, request, "onNewMessage(3)");
    }
    // A run and a re-request never come together: a run only follows a
    // message that came over TCP, a re-request one that came by multicast.
    for (char* delivered : run) {
        deliver(delivered);
    }
    run.clear();
    // Gives the storage back for the next message. It was swapped out at the start, so any
    // capacity gained by this run is kept.
    if (m_spareRun.capacity() < run.capacity()) {
        m_spareRun.swap(run);
    }
}

// Call with m_lock held. The length is compared first and counts the NUL: a stored "ABC" needs
// nameLength 4 and then 3 equal bytes. A nameLength of 0 never matches, so the subtraction cannot
// wrap. A failed search leaves the cached window as it was.
CHalvexApi_SenderMessages* CHalvexApi_ReceiverDispatcher::windowOf(const char* sender, uint32_t nameLength) {
    // Messages come in runs from one sender: the last window found first.
    if (m_lastWindow != nullptr && m_lastWindow->sender().size() + 1 == nameLength &&
        memcmp(m_lastWindow->sender().data(), sender, nameLength - 1) == 0) {
        return m_lastWindow;
    }
    auto found = m_windows.find(std::string_view(sender));
    if (found == m_windows.end()) {
        return nullptr;
    }
    m_lastWindow = found->second.get();
    return m_lastWindow;
}

bool CHalvexApi_ReceiverDispatcher::groupJoined(const char* group) {
    // Group data comes in runs of one group: the last answer holds until
    // the receiver joins or leaves a group.
    const uint64_t version = m_receiver.groupsVersion();
    if (m_joinedGroup.valid && m_joinedGroup.version == version && m_joinedGroup.name == group) {
        return m_joinedGroup.joined;
    }
    const bool joined = m_receiver.isGroupJoined(group);
    m_joinedGroup.valid = true;
    m_joinedGroup.version = version;
    m_joinedGroup.name = group;
    m_joinedGroup.joined = joined;
    return joined;
}

// Releases the bag whatever happens and stops exceptions, including those of the application's
// handler, so the rest of the run is still delivered. The handler gets pointers into this bag and
// must not keep them after it returns.
void CHalvexApi_ReceiverDispatcher::deliver(char* bag) {
    BagHolder holder(m_released, bag);
    try {
        manageMessage(reinterpret_cast<const unsigned char*>(bag + 2));
    } catch (...) {
        // The message counts as delivered.
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverDispatcher::manageMessage");
    }
}

// Call without m_lock, since it sends on the sender's channel. The SNs are marked as requested
// only after the send succeeded, and the window is looked up again because the lock was not held
// meanwhile.
void CHalvexApi_ReceiverDispatcher::sendReRequest(const std::string& sender, uint32_t agreedSN,
                                                  const std::vector<uint32_t>& sns, const char* where) {
    std::vector<char> message(HalvexWire::ReRequestSize(sns.size()));
    HalvexWire::WriteReRequest(message.data(), agreedSN, sns.data(), sns.size());
    if (!m_receiver.sendToSender(sender.c_str(), message.data(), message.size())) {
        // The channel breaks on a failed send and the window goes with it.
        return;
    }
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_windows.find(sender);
    if (found != m_windows.end()) {
        found->second->markRequested(sns, where);
    }
}

// Handles a sender's report of its SN, which can reveal missing messages when no further data
// follows. It never opens or restarts a window: with none, or with one that is not connected, the
// report is dropped. The holder keeps the bag to the end, so sender stays readable after the lock.
void CHalvexApi_ReceiverDispatcher::onPublisherSN(char* item) {
    BagHolder holder(m_released, item);
    const auto* response = reinterpret_cast<const unsigned char*>(item + 2);
    const HalvexWire::Header header = HalvexWire::ReadHeader(response);
    const char* sender = reinterpret_cast<const char*>(response + HalvexWire::HEADER_SIZE);
    HalvexApi_Trace(3, "HalvexApi RxPublisherSN",
                    "sender[%s] SN[%d] [CHalvexApi_ReceiverDispatcher::onPublisherSN()]", sender,
                    static_cast<int>(header.sn));
    std::vector<uint32_t> request;
    uint32_t agreed = 0;
    {
        Kordo::CMutexGuard guard(m_lock);
        auto found = m_windows.find(std::string_view(sender));
        if (found == m_windows.end()) {
            return;
        }
        CHalvexApi_SenderMessages& window = *found->second;
        if (!window.connected()) {
            HalvexApi_Trace(3, HX_CATEGORY,
                            "Sender[%s] retrasmission thread is not connected. "
                            "[CHalvexApi_ReceiverDispatcher::onPublisherSN()]",
                            sender);
            return;
        }
        window.onPublisherSN(header.sn, request);
        agreed = window.agreedSN();
        if (HalvexApi_TraceOn(3)) {
            HalvexApi_Trace(3, ACK_CATEGORY, "OnPublisherLastSN: Sender[%s] ReRequests[%d]", sender,
                            static_cast<int>(request.size()));
            TraceRequestedSNs(request);
        }
    }
    if (!request.empty()) {
        sendReRequest(sender, agreed, request, "onPublisherSN(2)");
    }
}

// Arrives through the queue, so messages queued earlier are handled first. An unknown or already
// removed sender is ignored.
void CHalvexApi_ReceiverDispatcher::removePublisher(const char* sender) {
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_windows.find(std::string_view(sender));
    if (found != m_windows.end()) {
        // The cached pointer must go before the window does, or the next windowOf would read a
        // destroyed object.
        if (m_lastWindow == found->second.get()) {
            m_lastWindow = nullptr;
        }
        m_windows.erase(found);
    }
}

void CHalvexApi_ReceiverDispatcher::manageMessage(const unsigned char* message) {
    // Tested for each message, so a stop during one callback also ends the rest of the run and
    // batch without further calls.
    if (m_stopping) {
        return;
    }
    const uint32_t type = HalvexWire::GetU32(message + HalvexWire::TYPE_OFFSET);
    if (type == HalvexWire::TYPE_MEMBERSHIP) {
        onUDPMembership(message);
        return;
    }
    if (type == HalvexWire::TYPE_GROUP_DATA) {
        onUDPGroupData(message);
        return;
    }
    if (type < HalvexWire::MIN_PUBLISHED_TYPE) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received message of type[%d] that is no channel data; ignoring it "
                        "[CHalvexApi_ReceiverDispatcher::manageMessage()]",
                        static_cast<int>(type));
        return;
    }
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    const char* sender = reinterpret_cast<const char*>(message + HalvexWire::HEADER_SIZE);
    // The application gets the size without the name, while the traces below report the header's
    // length, which includes it.
    const int length = static_cast<int>(header.length - header.nameLength);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onChannelPublishedData. Sender[%s] MsgType[%d] Bytes[%d] "
                    "[CHalvexApi_ReceiverDispatcher::manageMessage()]",
                    sender, static_cast<int>(type), static_cast<int>(header.length));
    m_pHandler->onChannelPublishedData(sender, static_cast<int>(type),
                                       message + HalvexWire::HEADER_SIZE + header.nameLength, length);
    HalvexApi_Trace(2, "HalvexApi onChannelPublishedData", "Sender[%s] MsgType[%d] Bytes[%d]", sender,
                    static_cast<int>(type), static_cast<int>(header.length));
}

void CHalvexApi_ReceiverDispatcher::onUDPMembership(const unsigned char* message) {
    try {
        // Behind the name: the group length, the group without NUL, the membership.
        const GroupBody g = ReadGroupBody(message);
        const char* sender = g.sender;
        const uint32_t groupLength = g.groupLength;
        // The field is read only when it lies within the body. Otherwise 2 stands in, a value the
        // next test refuses.
        const uint32_t membership = g.fits ? HalvexWire::GetU32(g.at + 4 + groupLength) : 2;
        // This group is sent without a NUL. One inside it would cut the name short once it is
        // passed on as a C string, so such a message is ignored.
        if (!g.fits || membership > 1 || memchr(g.group, '\0', groupLength) != nullptr) {
            HalvexApi_Trace(
                3, HX_CATEGORY,
                "Received message with invalid len[%d] [CHalvexApi_ReceiverDispatcher::onUDPMembership()]",
                static_cast<int>(groupLength));
            return;
        }
        const std::string groupName(g.group, groupLength);
        HalvexApi_Trace(
            3, "HalvexApi RxUDPGroupMembership",
            "sender[%s] group[%s] membership[%d] [CHalvexApi_ReceiverDispatcher::onUDPMembership()]", sender,
            groupName.c_str(), static_cast<int>(membership));
        m_receiver.onUDPMembership(sender, groupName.c_str(), static_cast<int>(membership));
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverDispatcher::onUDPMembership");
    }
}

void CHalvexApi_ReceiverDispatcher::onUDPGroupData(const unsigned char* message) {
    try {
        // Behind the name: the group length with NUL, the group, the data type, the data.
        const GroupBody g = ReadGroupBody(message);
        const char* sender = g.sender;
        const uint64_t body = g.body;
        const unsigned char* at = g.at;
        const uint32_t groupLength = g.groupLength;
        const char* group = g.group;
        // The first NUL has to be the last of the counted bytes: "ABC" with length 4 has it at
        // index 3 and passes, while an earlier NUL or none at all is refused. The group can then
        // be used as a C string in place, without a copy.
        if (!g.fits || memchr(group, '\0', groupLength) != group + groupLength - 1) {
            HalvexApi_Trace(
                3, HX_CATEGORY,
                "Received message with invalid len[%d] [CHalvexApi_ReceiverDispatcher::onUDPGroupData()]",
                static_cast<int>(groupLength));
            return;
        }
        const uint32_t dataType = HalvexWire::GetU32(at + 4 + groupLength);
        const unsigned char* data = at + 8 + groupLength;
        // A body of 30 with a group length of 4 leaves 18 bytes of data. The result cannot be
        // negative, because fits already required groupLength + 8 to be within the body; it is 0
        // when nothing follows the type.
        const int dataLength = static_cast<int>(body - groupLength - 8);
        HalvexApi_Trace(
            3, "HalvexApi RxUDPGroupData",
            "sender[%s] group[%s] dataType[%d] bytes[%d] [CHalvexApi_ReceiverDispatcher::onUDPGroupData()]",
            sender, group, static_cast<int>(dataType), dataLength + 4);
        // Asked at delivery and not at arrival, so data still queued when the group is left is not
        // handed over.
        if (!groupJoined(group)) {
            return;
        }
        HalvexApi_Trace(3, HX_CATEGORY,
                        "calling onGroupPublishedData. Sender[%s] group[%s] dataType[%d] bytes[%d] "
                        "[CHalvexApi_ReceiverDispatcher::onUDPGroupData()]",
                        sender, group, static_cast<int>(dataType), dataLength);
        m_pHandler->onGroupPublishedData(sender, group, static_cast<int>(dataType), data, dataLength);
        HalvexApi_Trace(2, "HalvexApi onGroupPublishedData", "Sender[%s] group[%s] dataType[%d] bytes[%d]",
                        sender, group, static_cast<int>(dataType), dataLength);
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverDispatcher::onUDPGroupData");
    }
}

// Calls the handler directly on the calling thread, past the queue and the windows, so private
// data has no fixed order with published data. Nothing is caught here: an exception from the
// handler reaches the caller.
void CHalvexApi_ReceiverDispatcher::onPrivateData(const char* sender, int msgType, const void* data,
                                                  int length) {
    if (m_stopping) {
        return;
    }
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onPrivateData. Sender[%s] msgType[%d] bytes[%d] "
                    "[CHalvexApi_ReceiverDispatcher::onPrivateData()]",
                    sender, msgType, length);
    m_pHandler->onPrivateData(sender, msgType, data, length);
    HalvexApi_Trace(2, "HalvexApi onPrivateData", "Sender[%s] msgType[%d] bytes[%d]", sender, msgType,
                    length);
}
