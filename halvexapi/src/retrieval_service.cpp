// The sender's retrieval service and its retrieval threads.
#include "retrieval_service.h"

#include <algorithm>
#include <cstring>

#include "kordo/platform.h"
#include "kordo/poll.h"
#include "process.h"
#include "sender.h"
#include "trace.h"
#include "wire.h"

namespace {
// Bounds both the poll in svc() and each sleep in spendResendBudget(), so a stop flag or a queued
// group notice is looked at again after at most about 200 ms of waiting.
constexpr unsigned WAIT_MS = 200;
// The largest group name, in bytes, that onMembership() accepts from a receiver.
constexpr uint32_t MAX_GROUP_LENGTH = 100000;
}  // namespace

// ---------------------------------------------------------------------------
// Retrieval thread

CHalvexApi_SenderMessageRetrievalThread::CHalvexApi_SenderMessageRetrievalThread(
    CHalvexApi_Sender& sender, CHalvexApi_SenderMessageRetrievalService& service, unsigned keepAliveSeconds)
    : m_sender(sender),
      m_service(service),
      m_keepAliveSeconds(keepAliveSeconds),
      m_resendBudget(HalvexApi_CurrentResendBudget()),
      m_budget(m_resendBudget.burstBytes) {}

// Nothing is joined for an object whose thread was not started, which is how startListening() can
// delete one after a failed manageChannel() or startThread().
CHalvexApi_SenderMessageRetrievalThread::~CHalvexApi_SenderMessageRetrievalThread() {
    // The ticker first: it sends on the connection below.
    StopTimer(1);
    // svc() tests this flag at the top of its loop, so the join below waits for the pass in
    // progress and the cleanup behind the loop.
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Ties the object to its one connection. It must succeed before startThread(), because svc() uses
// m_connection without testing it.
bool CHalvexApi_SenderMessageRetrievalThread::manageChannel(HalvexConnectionPtr connection,
                                                            const char* receiverName) {
    // A second connection would replace the one the running thread reads from, so it is refused
    // and the first stays in use.
    if (m_connection) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "(m_pTCPConnection != NULL) Bug fixing is required. "
                        "[CHalvexApi_SenderMessageRetrievalThread::manageChannel]");
        return false;
    }
    m_connection = std::move(connection);
    m_connectionName = m_connection->connectionName();
    m_connection->setPeerName(receiverName);
    m_connection->setConnected();
    m_receiverName = receiverName;
    HalvexApi_Trace(
        3, HX_CATEGORY,
        "Connection[%s] successfully managed [CHalvexApi_SenderMessageRetrievalThread::manageChannel]",
        m_connection->connectionName().c_str());
    return true;
}

// Takes a reference to the thread object, the sender and the service on behalf of the new thread.
// They are taken before the thread exists, because svc() gives them back at its end and could get
// there before this method returns.
bool CHalvexApi_SenderMessageRetrievalThread::startThread() {
    addReference();
    m_sender.addReference();
    m_service.addReference();
    try {
        m_thread = std::thread([this] { svc(); });
    } catch (const std::system_error&) {
        // No thread was created, so svc() will not return the three references and they are undone
        // here; the caller still owns the object.
        m_service.releaseReference();
        m_sender.releaseReference();
        releaseReference();
        return false;
    }
    // A missing timer is only traced: the channel still serves its receiver, but sends no
    // keep-alives when idle.
    if (StartTimer(KEEPALIVE_PERIOD_MS, -1) == 0) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Failed to start timer. [CHalvexApi_SenderMessageRetrievalThread::startThread]");
    }
    return true;
}

void CHalvexApi_SenderMessageRetrievalThread::join() {
    // A thread cannot join itself, and joining one that was not started or is already joined is an
    // error, so both cases return at once.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

// The exchange returns the earlier value, so the first caller gets true and later ones false. That
// makes the leave callback happen at most once per channel, whichever path notices the end first.
bool CHalvexApi_SenderMessageRetrievalThread::claimLoss() {
    return !m_lossClaimed.exchange(true);
}

// Asks the thread to end without waiting for it; a caller that needs the end uses join()
// afterwards.
void CHalvexApi_SenderMessageRetrievalThread::terminate() {
    // The claim is taken and its result dropped, so that connectionLost() finds it used and a
    // channel closed from this side is not reported to the application as a lost receiver.
    claimLoss();
    m_running = false;
    if (m_connection) {
        m_connection->setStopping();
    }
}

// Only marks the connection, so it can be called from the service's timer. svc() sees the mark on
// its next pass and reports the loss on its own thread.
void CHalvexApi_SenderMessageRetrievalThread::setBroken() {
    if (m_connection) {
        m_connection->setBroken();
    }
}

bool CHalvexApi_SenderMessageRetrievalThread::isLive() {
    return m_running && m_connection && !m_connection->aborted() && !m_connection->peerGone();
}

// Time since the last whole message, since read() calls touchReceive() only after the body is in:
// 12500 ms gives 12.5. Without a connection it is 0.0, which stays within the keep-alive limit.
double CHalvexApi_SenderMessageRetrievalThread::silentSeconds() const {
    if (!m_connection) {
        return 0.0;
    }
    return static_cast<double>(Kordo::MonotonicMs() - m_connection->lastReceiveMs()) / 1000.0;
}

// The channel's own thread. Each pass sends at most one queued group notice, checks the
// connection, polls it, flushes pending output and reads at most one message. A loss goes through
// connectionLost(), which clears m_running, so the "continue" behind it leaves the loop for the
// cleanup below.
void CHalvexApi_SenderMessageRetrievalThread::svc() {
    HalvexApi_Trace(3, HX_CATEGORY, "CHalvexApi_SenderMessageRetrievalThread started: Sender[%s]",
                    m_sender.memberName().c_str());
    while (m_running) {
        try {
            GroupNotice notice;
            bool haveNotice = false;
            {
                // The lock covers only the removal from the queue. The notice is sent after it is
                // released, so a slow receiver does not hold up threads in enqueueGroupNotice().
                std::lock_guard<std::mutex> guard(m_queueLock);
                if (!m_queue.empty()) {
                    notice = std::move(m_queue.front());
                    m_queue.pop_front();
                    haveNotice = true;
                }
            }
            if (haveNotice) {
                monitor_notifyGroup(notice.group.c_str(), notice.membership);
            }
            if (m_connection->broken()) {
                connectionLost();
                continue;
            }
            Kordo::CSocket& socket = m_connection->socket();
            if (!socket.IsValid()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "[CHalvexApi_SenderMessageRetrievalThread::run]: stream not valid");
                connectionLost();
                continue;
            }
            const bool pending = m_output.pending();
            Kordo::CPollSet set;
            // Writability is asked for only while output is pending. An idle socket is nearly
            // always writable, so asking each time would make the poll return at once and the loop
            // spin.
            set.Add(socket.Handle(), Kordo::CPollSet::READABLE | (pending ? Kordo::CPollSet::WRITABLE : 0u));
            const int ready = set.Wait(WAIT_MS);
            // Tried whatever the poll returned, even after a timeout, and before reading, so
            // queued output is not held back by a receiver that keeps sending.
            if (pending && !m_output.flush(*m_connection)) {
                connectionLost();
                continue;
            }
            if (ready < 0) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "select() failed [CHalvexApi_SenderMessageRetrievalThread::run]");
                connectionLost();
            } else if (ready > 0) {
                const unsigned state = set.Ready(0);
                // Tested before READABLE: a socket that reports both is treated as lost and not
                // read any more.
                if ((state & Kordo::CPollSet::FAILED) != 0) {
                    connectionLost();
                } else if ((state & Kordo::CPollSet::READABLE) != 0) {
                    read();
                }
            }
        } catch (...) {
            // An exception, for example from an application callback or a failed allocation, ends
            // this channel only; leaving the thread function with it would end the whole process.
            HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_SenderMessageRetrievalThread::svc");
            connectionLost();
        }
    }
    StopTimer(1);
    endGroupMonitoring();
    // connectionLost() has already done this after a loss, so it matters for a thread that was
    // stopped in another way. Unsubscribing twice does no harm, as the service ignores a thread
    // that is not in its list.
    if (m_membershipMonitor) {
        m_service.monitor_subscribeRequest(false, this);
        m_membershipMonitor = false;
    }
    // The receiver sees the end now, not when the record is deleted.
    m_connection->setStopping();
    m_connection->shutdown();
    HalvexApi_Trace(3, HX_CATEGORY, "CHalvexApi_SenderMessageRetrievalThread stopped: Sender[%s]",
                    m_sender.memberName().c_str());
    // From here checkKeepAlive() may pass this object to retire(), which joins the thread while
    // holding the service's lock. Code added below must therefore not take that lock, or both
    // threads would wait for each other.
    m_threadEnded = true;
    m_service.releaseReference();
    m_sender.releaseReference();
    // The thread's own reference goes last, because the lines above still read members of this
    // object.
    releaseReference();
}

// Takes one whole message, header first and then the body, into the connection's buffer behind its
// first BAG_BYTES, and passes it to the handler for its type. The handlers run on this thread, so
// the buffer stays unchanged until they return.
void CHalvexApi_SenderMessageRetrievalThread::read() {
    CHalvexApi_TCPConnection& connection = *m_connection;
    auto* message =
        reinterpret_cast<unsigned char*>(connection.buffer() + CHalvexApi_TCPConnection::BAG_BYTES);
    // Seconds to milliseconds: a keep-alive of 30 gives 30000. The service's checkKeepAlive() uses
    // the same number of seconds as its limit.
    const unsigned idleLimitMs = m_keepAliveSeconds * 1000;
    if (!receiveTCP(connection, reinterpret_cast<char*>(message), HalvexWire::HEADER_SIZE, idleLimitMs)) {
        // A receive that fails because the channel is being stopped is no loss, so it is reported
        // only while the thread is meant to run.
        if (m_running) {
            connectionLost();
        }
        return;
    }
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    // The length comes from the receiver and sets how many bytes are read into the buffer, so it
    // is checked first. The channel is closed instead of skipping the message, because with the
    // body unread the next header could not be found in the stream.
    if (header.length > HalvexWire::MAX_TCP_LENGTH) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid message size[%d] connection[%s] msgType[%d]. Connection closed "
                        "[CHalvexApi_SenderMessageRetrievalThread::read]",
                        static_cast<int>(header.length), connection.connectionName().c_str(),
                        static_cast<int>(header.type));
        connectionLost();
        return;
    }
    if (!receiveTCP(connection, reinterpret_cast<char*>(message) + HalvexWire::HEADER_SIZE, header.length,
                    idleLimitMs)) {
        if (m_running) {
            connectionLost();
        }
        return;
    }
    // Done for a message of whatever type, once it is whole, so any traffic from the receiver
    // restarts the silence that checkKeepAlive() measures.
    connection.touchReceive();
    switch (header.type) {
        case HalvexWire::TYPE_KEEPALIVE_REQUEST:
            onKeepAliveRequest();
            return;
        case HalvexWire::TYPE_REREQUEST:
            onACKRequest(message, header.length);
            return;
        case HalvexWire::TYPE_MEMBERSHIP:
            onMembership(message);
            return;
        case HalvexWire::TYPE_MEMBERSHIP_MONITOR_REQUEST:
            // Remembers the subscription, so that connectionLost() or the end of svc() withdraws
            // it; the service's list holds plain pointers to these threads.
            m_membershipMonitor = true;
            m_service.monitor_subscribeRequest(true, this);
            return;
        case HalvexWire::TYPE_GROUP_MONITOR_REQUEST:
            startGroupMonitoring();
            return;
        case HalvexWire::TYPE_GROUP_MONITOR_CANCEL:
            endGroupMonitoring();
            return;
        default:
            break;
    }
    // Types between the two limits belong to the application. Other unknown types are traced and
    // dropped, and the channel goes on, since the body has been read and the stream is still in
    // step.
    if (header.type >= HalvexWire::MIN_PRIVATE_TYPE && header.type <= HalvexWire::MAX_PRIVATE_TYPE) {
        onPrivateData(message);
        return;
    }
    HalvexApi_Trace(1, HX_CATEGORY,
                    "Receiver[%s] sent a message of type[%d] that a sender does not take; ignoring message "
                    "[CHalvexApi_SenderMessageRetrievalThread::read]",
                    m_receiverName.c_str(), static_cast<int>(header.type));
}

// No answer is sent from here. The request has had its effect in read(), which noted the time of
// receipt, and OnTimer() sends keep-alives to the receiver on its own schedule.
void CHalvexApi_SenderMessageRetrievalThread::onKeepAliveRequest() {
    HalvexApi_Trace(
        3, "HalvexApi RxKeepAliveFromReceiver",
        "Receiver[%s] peer[%s] senderID[%s] [CHalvexApi_SenderMessageRetrievalThread::onKeepAliveRequest]",
        m_receiverName.c_str(), m_connection->connectionName().c_str(), m_sender.memberName().c_str());
}

// Waits until the message may be sent, and returns false only when the channel stops or aborts
// meanwhile. With a rate of 500 bytes per second and a burst of 1000, a full bucket lets a
// 1500-byte message pass at once and drops to -500; a 200-byte message then needs 700 more bytes,
// which takes 1.4 seconds.
bool CHalvexApi_SenderMessageRetrievalThread::spendResendBudget(size_t bytes) {
    // A token bucket: however often a receiver asks, a channel re-sends no
    // more than the rate on average.
    const double rate = m_resendBudget.bytesPerSecond;
    const double burst = m_resendBudget.burstBytes;
    // A message larger than the burst waits only for a full bucket. The bucket holds no more than
    // the burst, so waiting for the full size would not end.
    const double wanted = std::min(static_cast<double>(bytes), burst);
    for (;;) {
        const int64_t now = Kordo::MonotonicMs();
        // Zero means the budget has not been used yet; the bucket starts full, so there is nothing
        // to refill.
        if (m_budgetMs != 0) {
            m_budget = std::min(burst, m_budget + static_cast<double>(now - m_budgetMs) * rate / 1000.0);
        }
        m_budgetMs = now;
        if (m_budget >= wanted) {
            // The full size is charged, not the capped one, so the budget can go below zero and
            // later messages pay off the debt. This keeps the average rate true for large
            // messages.
            m_budget -= static_cast<double>(bytes);
            return true;
        }
        if (!m_running || m_connection->aborted()) {
            return false;
        }
        // The time until the missing bytes have flowed in, cut to between 1 ms and WAIT_MS. A wait
        // of 1400 ms is slept in slices of at most 200 ms, so that the test above notices a stop
        // in between.
        const double waitMs = (wanted - m_budget) * 1000.0 / rate;
        Kordo::SleepMs(static_cast<unsigned>(std::clamp(waitMs, 1.0, static_cast<double>(WAIT_MS))));
    }
}

// Answers a receiver's request for lost messages. The body is a 4-byte count followed by that many
// 4-byte SNs, so a request for 3 messages has a length of 16. It runs on the channel's thread,
// which reads nothing else while the re-sends wait for their budget.
void CHalvexApi_SenderMessageRetrievalThread::onACKRequest(const unsigned char* message, uint32_t length) {
    const uint32_t sn = HalvexWire::GetU32(message + HalvexWire::SN_OFFSET);
    // A body too short to hold the count gives 0 here and is refused by the length test below.
    const uint32_t count = length >= 4 ? HalvexWire::GetU32(message + HalvexWire::HEADER_SIZE) : 0;
    // The count is bounded before it is multiplied in the length test.
    if (count > MAX_RESEND_COUNT) {
        HalvexApi_Trace(3, "",
                        "INVALID RETRANS COUNT IN ACK: SN[%d] RetransCount[%d] "
                        "[CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]",
                        static_cast<int>(sn), static_cast<int>(count));
        return;
    }
    // The SNs are exactly what the length field holds: no more, no less.
    if (length < 4 || length != 4 + 4 * count) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received re-request with invalid len[%d] for RetransCount[%d]; ignoring message "
                        "[CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]",
                        static_cast<int>(length), static_cast<int>(count));
        return;
    }
    HalvexApi_Trace(3, "HalvexApi RxReceiverAck",
                    "Received[%s] IP[%s] SN[%d] retrasmissions[%d] "
                    "[CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]",
                    m_receiverName.c_str(), m_connection->connectionName().c_str(), static_cast<int>(sn),
                    static_cast<int>(count));
    CHalvexApi_MessageStorage& store = m_sender.multicast().store();
    std::vector<char> copy;
    for (uint32_t i = 0; i < count; ++i) {
        // The SNs start behind the count: the first lies 4 bytes after the header, the third 12
        // bytes after it.
        const uint32_t wanted = HalvexWire::GetU32(message + HalvexWire::HEADER_SIZE + 4 + 4 * i);
        // An SN the store cannot supply is skipped, and the others in the request are still
        // served.
        if (!store.GetMessage(wanted, copy)) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "No message with SN[%d] [CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]",
                static_cast<int>(wanted));
            continue;
        }
        HalvexApi_Trace(
            3, HX_CATEGORY,
            "Retrasmitting message with SN[%d] [CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]",
            static_cast<int>(wanted));
        // False means the channel is ending, so the remaining SNs are dropped too.
        if (!spendResendBudget(copy.size())) {
            return;
        }
        // A failed send broke the channel: the rest would only wait for it.
        if (!sendTo(copy.data(), copy.size())) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Retrasmitting message with SN[%d] Send failed! "
                            "[CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]",
                            static_cast<int>(wanted));
            return;
        }
    }
}

// Passes a receiver's joining or leaving of a group to the sender. Behind the member name the body
// holds a 4-byte group length, the group's bytes and a 4-byte membership, 1 for a join and 0 for a
// leave.
void CHalvexApi_SenderMessageRetrievalThread::onMembership(const unsigned char* message) {
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    const char* name = HalvexWire::MemberNameOf(message);
    // A receiver may change only its own memberships, so the name in the message must be the one
    // its channel was opened under.
    if (name == nullptr || m_receiverName != name) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Receiver[%s] sent a membership under another name; ignoring message "
                        "[CHalvexApi_SenderMessageRetrievalThread::onMembership()]",
                        m_receiverName.c_str());
        return;
    }
    // What is left for the group fields behind the name. The subtraction needs a name length no
    // greater than the message length, so it comes after the name check.
    const uint64_t body = uint64_t{header.length} - header.nameLength;
    const unsigned char* at = message + HalvexWire::HEADER_SIZE + header.nameLength;
    const uint32_t groupLength = body >= 4 ? HalvexWire::GetU32(at) : 0;
    const char* group = reinterpret_cast<const char*>(at + 4);
    // The order matters: the group's bytes are searched only after its length is known to lie
    // inside the body. The 8 stands for the two 4-byte fields, so a 3-byte group needs a body of
    // at least 11 bytes. A zero byte inside is refused because the name travels on as a C string,
    // which would end there.
    const bool fits = body >= 4 && groupLength >= 1 && groupLength <= MAX_GROUP_LENGTH &&
                      uint64_t{groupLength} + 8 <= body && memchr(group, '\0', groupLength) == nullptr;
    // The 2 is no valid membership; it only fills the value when the fields do not fit and must
    // not be read.
    const uint32_t membership = fits ? HalvexWire::GetU32(at + 4 + groupLength) : 2;
    if (!fits || membership > 1) {
        HalvexApi_Trace(
            3, HX_CATEGORY,
            "Received message with invalid len[%d] [CHalvexApi_SenderMessageRetrievalThread::onMembership()]",
            static_cast<int>(groupLength));
        return;
    }
    // The group arrives without a terminator, so it is copied by length before it is used as a C
    // string.
    const std::string groupName(group, groupLength);
    m_sender.onTCPMembership(m_receiverName.c_str(), groupName.c_str(), static_cast<int>(membership));
}

// Hands application data from the receiver to the sender's handler, on this channel's thread; a
// slow callback delays the reading of this channel.
void CHalvexApi_SenderMessageRetrievalThread::onPrivateData(const unsigned char* message) {
    // Data that arrives while the sender is not connected is dropped without a trace.
    if (!m_sender.isConnected()) {
        return;
    }
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    if (HalvexWire::MemberNameOf(message) == nullptr) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Receiver[%s] sent private data with invalid name length[%d]; ignoring message "
                        "[CHalvexApi_SenderMessageRetrievalThread::onPrivateData()]",
                        m_receiverName.c_str(), static_cast<int>(header.nameLength));
        return;
    }
    // Filed under the channel's own receiver, whatever name the message says.
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onPrivateData. Sender[%s] msgType[%d] bytes[%d] "
                    "[CHalvexApi_SenderMessageRetrievalThread::onPrivateData()]",
                    m_receiverName.c_str(), static_cast<int>(header.type), static_cast<int>(header.length));
    // The data pointer leads into the connection's buffer, which the next message overwrites, so a
    // handler that needs the data later has to copy it. The size passed on leaves out the member
    // name.
    m_sender.handler()->onPrivateData(m_receiverName.c_str(), static_cast<int>(header.type),
                                      message + HalvexWire::HEADER_SIZE + header.nameLength,
                                      static_cast<int>(header.length - header.nameLength));
    HalvexApi_Trace(2, "HalvexApi onPrivateData", "Sender[%s] msgType[%d] bytes[%d]", m_receiverName.c_str(),
                    static_cast<int>(header.type), static_cast<int>(header.length));
}

// Sends the receiver the groups that exist now, then lets later changes follow. This runs on the
// thread that also empties the notice queue, so notices queued meanwhile go out after the list.
void CHalvexApi_SenderMessageRetrievalThread::startGroupMonitoring() {
    // A repeated request neither registers again nor sends the list again.
    if (m_groupMonitor) {
        return;
    }
    m_groupMonitor = true;
    // Registered and listed under the sender's lock, so that no join or leave
    // falls between the list and the notices that follow it.
    for (const std::string& group : m_sender.addGroupMonitor(this)) {
        monitor_notifyGroup(group.c_str(), 1);
    }
}

void CHalvexApi_SenderMessageRetrievalThread::endGroupMonitoring() {
    // Reached both by the receiver's cancel and by the end of svc(); the flag makes the second
    // call do nothing.
    if (m_groupMonitor) {
        m_groupMonitor = false;
        m_sender.removeGroupMonitor(this);
    }
}

// Ends the channel and, for the first claim only, tells the application that the receiver left.
// Later calls merely repeat the shutdown. The object stays in the service's map until
// checkKeepAlive() finds its thread ended.
void CHalvexApi_SenderMessageRetrievalThread::connectionLost() {
    // The claim comes first in the test, so it is used up even when the sender is not connected
    // and no callback is made.
    if (claimLoss() && m_sender.isConnected()) {
        HalvexApi_Trace(3, HX_CATEGORY,
                        "calling onChannelMembership. Receiver[%s] leaved Sender[%s] [HalvexApi_Leave]",
                        m_receiverName.c_str(), m_sender.memberName().c_str());
        // The application hears of the leave before the sender does its own handling of the lost
        // member.
        m_sender.handler()->onChannelMembership(m_receiverName.c_str(), HalvexApi_Role_Subscriber, 0);
        HalvexApi_Trace(2, "HalvexApi onChannelMembership", "Receiver[%s] leaved Sender[%s]",
                        m_receiverName.c_str(), m_sender.memberName().c_str());
        m_sender.onMemberConnectionLost(m_receiverName.c_str());
    }
    // Withdrawn here so that the service stops posting notices to a closed connection.
    if (m_membershipMonitor) {
        m_service.monitor_subscribeRequest(false, this);
        m_membershipMonitor = false;
    }
    m_running = false;
    m_connection->setStopping();
    m_connection->shutdown();
}

// The sending path for re-sends, private data, group notices and keep-alives. False means not
// connected or failed; the callers trace it or give up, and leave ending the channel to svc().
bool CHalvexApi_SenderMessageRetrievalThread::sendTo(const char* message, size_t size) {
    if (!m_connection || !m_connection->connected()) {
        return false;
    }
    return m_output.send(*m_connection, message, size);
}

// Like sendTo(), but through post(), for callers that must not be held up by this receiver. Output
// left pending is flushed by svc().
bool CHalvexApi_SenderMessageRetrievalThread::postTo(const char* message, size_t size) {
    if (!m_connection || !m_connection->connected()) {
        return false;
    }
    return m_output.post(*m_connection, message, size);
}

bool CHalvexApi_SenderMessageRetrievalThread::sendPrivateData(uint32_t type, const void* data, int length) {
    const std::string& name = m_sender.memberName();
    // The name counts with its terminator, so "abc" takes 4 bytes. The length must not be
    // negative, as the cast would turn it into a huge size.
    std::vector<char> message(HalvexWire::PrivateDataSize(name.size() + 1, static_cast<size_t>(length)));
    HalvexWire::WritePrivateData(message.data(), type, name.c_str(), name.size() + 1, data,
                                 static_cast<size_t>(length));
    if (!sendTo(message.data(), message.size())) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "sendTo failed. CHalvexApi_SenderMessageRetrievalThread::sendPrivateData");
        return false;
    }
    return true;
}

// Tells this monitoring receiver that a member joined or left. The service calls it with its lock
// held, for subscribers on other threads as well; all three names travel with their terminators.
void CHalvexApi_SenderMessageRetrievalThread::monitor_notifyMembership(const char* member, const char* peer,
                                                                       int membership) {
    const std::string& name = m_sender.memberName();
    const size_t memberLength = strlen(member) + 1;
    const size_t peerLength = strlen(peer) + 1;
    std::vector<char> message(
        HalvexWire::MonitoringMembershipSize(name.size() + 1, memberLength, peerLength));
    HalvexWire::WriteMonitoringMembership(message.data(), name.c_str(), name.size() + 1, member, memberLength,
                                          peer, peerLength, static_cast<uint32_t>(membership));
    HalvexApi_Trace(3, "HalvexApi TxMonitoringMembership",
                    "member[%s] peer[%s] membership[%d] stream[0x%x] "
                    "[CHalvexApi_SenderMessageRetrievalThread::monitor_notifyMembership()]",
                    member, peer, membership, static_cast<unsigned>(m_connection->socket().Handle()));
    // Sent by threads that serve other channels too, under the service's lock.
    if (!postTo(message.data(), message.size())) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "sendTo failed. CHalvexApi_SenderMessageRetrievalThread::monitor_notifyMembership");
    }
}

void CHalvexApi_SenderMessageRetrievalThread::monitor_notifyGroup(const char* group, int membership) {
    const std::string& name = m_sender.memberName();
    // Unlike the sender's name, the group is counted without its terminator, the same form that
    // onMembership() reads.
    const size_t groupChars = strlen(group);
    std::vector<char> message(HalvexWire::MembershipSize(name.size() + 1, groupChars));
    HalvexWire::WriteMonitoringGroup(message.data(), name.c_str(), name.size() + 1, group, groupChars,
                                     static_cast<uint32_t>(membership));
    HalvexApi_Trace(3, "HalvexApi TxMonitoringGroup", "group[%s] membership[%d]", group, membership);
    if (!sendTo(message.data(), message.size())) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "sendTo failed. CHalvexApi_SenderMessageRetrievalThread::monitor_notifyGroup");
    }
}

// Lets another thread leave a group change for this channel without touching its connection.
// Nothing wakes the poll in svc(), so an idle channel may send the notice up to WAIT_MS later.
void CHalvexApi_SenderMessageRetrievalThread::enqueueGroupNotice(const char* group, int membership) {
    try {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back(GroupNotice{group, membership});
    } catch (...) {
        // When memory runs out the notice is lost, but the caller goes on undisturbed.
        HalvexApi_Trace(1, HX_CATEGORY,
                        "push_back() failed [CHalvexApi_SenderMessageRetrievalThread::enqueueMessage()]");
    }
}

// Sends a keep-alive when the channel has been quiet for IDLE_SEND_MS. The message carries the
// last stored SN, so a receiver that missed the newest messages can tell even when no more follow.
void CHalvexApi_SenderMessageRetrievalThread::OnTimer(uint64_t /*id*/) {
    try {
        // Other traffic counts as a sign of life, so a busy channel sends no extra message. The
        // test is made once per timer period, so the quiet time can reach nearly IDLE_SEND_MS plus
        // one period.
        if (!m_connection || !m_connection->connected() ||
            Kordo::MonotonicMs() - m_connection->lastSendMs() < IDLE_SEND_MS) {
            return;
        }
        HalvexApi_Trace(3, "HalvexApi TxKeepAliveToReceiver",
                        "peer[%s] senderID[%s] "
                        "[CHalvexApi_SenderMessageRetrievalThread::sendConditionedKeepAliveRequest]",
                        m_connection->connectionName().c_str(), m_sender.memberName().c_str());
        const std::string& name = m_sender.memberName();
        std::vector<char> response(HalvexWire::HEADER_SIZE + name.size() + 1);
        HalvexWire::WriteKeepAliveResponse(response.data(), m_sender.multicast().store().LastStoredSN(),
                                           name.c_str(), name.size() + 1);
        if (!sendTo(response.data(), response.size())) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "SendTo Failed. CHalvexApi_SenderMessageRetrievalThread::sendConditionedKeepAliveRequest");
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION,
                        "CHalvexApi_SenderMessageRetrievalThread::sendConditionedKeepAliveRequest");
    }
}

// ---------------------------------------------------------------------------
// Retrieval service

CHalvexApi_SenderMessageRetrievalService::CHalvexApi_SenderMessageRetrievalService(CHalvexApi_Sender& sender,
                                                                                   unsigned keepAliveSeconds)
    : m_sender(sender), m_keepAliveSeconds(keepAliveSeconds) {
    // Keeps the sender alive for as long as the service may use it; close() or the destructor
    // gives the reference back.
    m_sender.addReference();
}

CHalvexApi_SenderMessageRetrievalService::~CHalvexApi_SenderMessageRetrievalService() {
    StopTimer(1);
    // The exchange lets only one of close() and the destructor release the sender, so its count
    // does not drop twice.
    if (m_holdsSender.exchange(false)) {
        m_sender.releaseReference();
    }
}

// Stops the check timer and asks all channels to end, but does not wait. Each returned thread
// carries a reference that the caller must release, and can be joined before that.
std::vector<CHalvexApi_SenderMessageRetrievalThread*> CHalvexApi_SenderMessageRetrievalService::close() {
    StopTimer(1);
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> threads = closeAllConnections();
    if (m_holdsSender.exchange(false)) {
        m_sender.releaseReference();
    }
    return threads;
}

bool CHalvexApi_SenderMessageRetrievalService::start() {
    return StartTimer(CHECK_PERIOD_MS, -1) != 0;
}

// Opens a channel for a receiver and starts its thread. One receiver name has at most one channel,
// so an old one must be retired before a new one of that name is taken.
bool CHalvexApi_SenderMessageRetrievalService::startListening(HalvexConnectionPtr connection,
                                                              const char* receiverName) {
    auto* thread = new CHalvexApi_SenderMessageRetrievalThread(m_sender, *this, m_keepAliveSeconds);
    {
        Kordo::CMutexGuard guard(m_lock);
        // closeAllConnections() sets m_closed under this same lock, so no channel can slip in
        // after it has collected the threads to end.
        if (m_closed || m_threads.count(receiverName) != 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Receiver[%s] has a channel already "
                            "[CHalvexApi_SenderMessageRetrievalService::startListening]",
                            receiverName);
            delete thread;
            return false;
        }
        if (!thread->manageChannel(std::move(connection), receiverName)) {
            delete thread;
            return false;
        }
        // Started while the lock is held: if the receiver asks for membership monitoring at once,
        // its thread waits in monitor_subscribeRequest() until the map below is up to date.
        if (!thread->startThread()) {
            HalvexApi_Trace(1, HX_CATEGORY, "Failed to start sender message retrieval thread");
            delete thread;
            return false;
        }
        m_threads[receiverName] = thread;
        // Keeps the object alive for the notice below, which runs after the lock is released, when
        // the timer could already retire the channel.
        thread->addReference();
    }
    monitor_notifyMembership(thread, 1);
    thread->releaseReference();
    return true;
}

CHalvexApi_SenderMessageRetrievalThread* CHalvexApi_SenderMessageRetrievalService::getConnectionManagerThread(
    const char* receiverName) {
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_threads.find(receiverName);
    if (found == m_threads.end()) {
        return nullptr;
    }
    // Taken under the lock, before the entry can be retired; the caller has to release it.
    found->second->addReference();
    return found->second;
}

// Takes an ended channel out of the service and tells the monitors that its receiver left. The
// caller must hold its own reference, since the thread object is still read at the end. The thread
// must have ended: it is joined under a lock that its cleanup may need.
void CHalvexApi_SenderMessageRetrievalService::retire(CHalvexApi_SenderMessageRetrievalThread* thread) {
    {
        Kordo::CMutexGuard guard(m_lock);
        auto found = m_threads.find(thread->receiverName());
        // The pointer is compared as well as the name, because a newer channel may carry the same
        // name. A second call for the same thread also ends here, so the leave is announced once.
        if (found == m_threads.end() || found->second != thread) {
            return;
        }
        m_threads.erase(found);
        m_membershipMonitors.erase(
            std::remove(m_membershipMonitors.begin(), m_membershipMonitors.end(), thread),
            m_membershipMonitors.end());
        // Its thread has ended: joined now, not whenever the collector comes.
        thread->join();
        // The map's reference is not released here; it passes to the collector together with the
        // object.
        HalvexApi_GarbageCollectorObject().add(thread);
    }
    monitor_notifyMembership(thread, 0);
}

void CHalvexApi_SenderMessageRetrievalService::monitor_notifyMembership(
    CHalvexApi_SenderMessageRetrievalThread* thread, int membership) {
    // Held through the sends, so that no subscriber is removed or retired while the list of plain
    // pointers is walked. This is why the threads post instead of send.
    Kordo::CMutexGuard guard(m_lock);
    for (CHalvexApi_SenderMessageRetrievalThread* monitor : m_membershipMonitors) {
        monitor->monitor_notifyMembership(thread->receiverName().c_str(), thread->connectionName().c_str(),
                                          membership);
    }
}

// Adds or removes a monitoring channel. A new subscriber first gets one join notice for each
// present channel, its own included once it is in the map.
void CHalvexApi_SenderMessageRetrievalService::monitor_subscribeRequest(
    bool subscribe, CHalvexApi_SenderMessageRetrievalThread* thread) {
    Kordo::CMutexGuard guard(m_lock);
    auto at = std::find(m_membershipMonitors.begin(), m_membershipMonitors.end(), thread);
    if (!subscribe) {
        if (at != m_membershipMonitors.end()) {
            m_membershipMonitors.erase(at);
        }
        return;
    }
    // A repeated request does not add a second entry, which would double later notices, but the
    // list of channels is sent again.
    if (at == m_membershipMonitors.end()) {
        m_membershipMonitors.push_back(thread);
    }
    // Listed under the same lock as the registration: a channel added before is in this list, and
    // one added later is announced by startListening(), so none is missed.
    for (const auto& [name, channel] : m_threads) {
        thread->monitor_notifyMembership(name.c_str(), channel->connectionName().c_str(), 1);
    }
}

// Empties the service and returns its threads, already told to stop. They are not joined here,
// because a thread that is ending may need this lock to unsubscribe.
std::vector<CHalvexApi_SenderMessageRetrievalThread*>
CHalvexApi_SenderMessageRetrievalService::closeAllConnections() {
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> threads;
    Kordo::CMutexGuard guard(m_lock);
    m_closed = true;
    threads.reserve(m_threads.size());
    for (const auto& entry : m_threads) {
        CHalvexApi_SenderMessageRetrievalThread* thread = entry.second;
        thread->terminate();
        // This reference is for the caller; the map's own goes to the collector below.
        thread->addReference();
        threads.push_back(thread);
        HalvexApi_GarbageCollectorObject().add(thread);
    }
    m_threads.clear();
    m_membershipMonitors.clear();
    return threads;
}

// Finds silent and ended channels. The lists are made under the lock, but the work is done outside
// it, with a reference holding each thread. A silent channel is only marked broken here; its
// thread then ends by itself, and a later check retires it.
void CHalvexApi_SenderMessageRetrievalService::checkKeepAlive() {
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> running;
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> ended;
    {
        Kordo::CMutexGuard guard(m_lock);
        for (const auto& entry : m_threads) {
            entry.second->addReference();
            (entry.second->threadEnded() ? ended : running).push_back(entry.second);
        }
    }
    for (CHalvexApi_SenderMessageRetrievalThread* thread : running) {
        const double silent = thread->silentSeconds();
        // With a limit of 10 seconds, a silence of exactly 10.0 is still accepted and 10.2 is not.
        if (silent > static_cast<double>(m_keepAliveSeconds)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Keep alive timed-out [%02f sec] peer[%s] receiver[%s] "
                            "[CHalvexApi_SenderMessageRetrievalThread::checkKeepAlive]",
                            silent, thread->connectionName().c_str(), thread->receiverName().c_str());
            thread->setBroken();
        }
        thread->releaseReference();
    }
    for (CHalvexApi_SenderMessageRetrievalThread* thread : ended) {
        // Joins the ended thread and frees the receiver's name for a new channel.
        retire(thread);
        thread->releaseReference();
    }
}

void CHalvexApi_SenderMessageRetrievalService::OnTimer(uint64_t /*id*/) {
    try {
        // An exception ends only this check and is traced; the channels it did not reach are
        // looked at again on the next tick.
        checkKeepAlive();
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_SenderMessageRetrievalService::checkKeepAlive");
    }
}
