/*
 * Keeps the table of TCP connections of one I/O thread in two layers: a record that orders and
 * batches the frames sent on one socket, and a manager that files records by ID and decides when
 * they may go. A send files an entry in the record's queue, then either writes a batch itself or
 * waits for the thread at the head to write it. Manager methods find a record under m_lock and
 * raise its use count before they drop the lock for a send, then lower it again. Removal moves a
 * record from m_live to m_removed, and it is destroyed there once its use count is zero.
 */
#include "connection_registry.h"

#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include <utility>

#include "connection_reader.h"
#include "library.h"
#include "message.h"
#include "stream.h"
#include "trace.h"

namespace {

// How long closeAllConnections waits for other threads to give their records
// back once every socket is shut down (their sends then fail at once).
constexpr int64_t kCloseAllWaitMs = 5000;

// The division drops the fraction: 2999 ms gives 2, and anything below 1000 ms gives 0, with which
// a single whole second of silence is already too long.
int64_t KeepAliveLimitSec() {
    return MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs() / 1000;
}

// Whether the socket takes more bytes right now.
bool IsWritable(Kordo::CSocket& socket) {
    // The zero time-out makes poll return at once. A result of 0 (not ready) or -1 (error) counts
    // as not writable, and POLLOUT is tested by itself because poll also reports errors and
    // hang-ups that were not asked for.
    pollfd entry{socket.Handle(), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

// How often a sender in the send queue looks at the written count before it
// sleeps on it: about as long as one gathered write of small frames takes,
// so that a sender whose frame is in the batch being written is usually
// still awake when it is done, and nobody pays a wake-up for it.
constexpr int kQueueSpins = 2000;

// Tickets wrap: a is at or past b when fewer than half the tickets lie
// between them.
bool TicketReached(uint32_t a, uint32_t b) {
    // The unsigned difference read as signed survives the wrap: a = 2 and b = 0xFFFFFFFF give 3,
    // so b is reached, while a = 5 and b = 7 give -2, so it is not. A plain a >= b would fail in
    // the first case.
    return static_cast<int32_t>(a - b) >= 0;
}

}  // namespace

// ---------------------------------------------------------------- record

CMirelApiTCPConnection::CMirelApiTCPConnection(Kordo::CSocket* socket, std::string peerName, int32_t tag,
                                               CMirelApiEventManager* eventManager, int32_t connID,
                                               void* owner, int64_t now)
    : m_socket(socket),
      m_peerName(std::move(peerName)),
      m_tag(tag),
      m_eventManager(eventManager),
      m_connID(connID),
      m_owner(owner),
      m_lastTraffic(now) {}

// Defined here and not in the header because the read-ahead and frame assembly types are only
// declared there, and unique_ptr needs the complete types to delete them.
CMirelApiTCPConnection::~CMirelApiTCPConnection() = default;

// The mutex is needed because two threads may ask for the context first: the writer of the send
// queue when it starts deflating, and the I/O thread when it enables inflating. They share no
// other lock on this path.
CompressionContext& CMirelApiTCPConnection::compression() {
    std::lock_guard<std::mutex> made(m_compressionMade);
    if (!m_compressionOwned) {
        m_compressionOwned = std::make_unique<CompressionContext>();
        // The release store pairs with the acquire loads in inflating and writeEntries, which read
        // the pointer without the mutex: whoever sees it non-null also sees a fully built context.
        m_compression.store(m_compressionOwned.get(), std::memory_order_release);
    }
    return *m_compressionOwned;
}

// A context may exist merely because the send direction deflates, so a non-null pointer alone does
// not mean that received data is compressed.
CompressionContext* CMirelApiTCPConnection::inflating() {
    CompressionContext* context = m_compression.load(std::memory_order_acquire);
    return context != nullptr && context->isInflating() ? context : nullptr;
}

CMirelApiReadAhead& CMirelApiTCPConnection::readAhead() {
    // No lock guards this creation; it relies on a single thread making and using the object.
    if (!m_readAhead) {
        m_readAhead = std::make_unique<CMirelApiReadAhead>();
    }
    return *m_readAhead;
}

size_t CMirelApiTCPConnection::heldBytes() const {
    return m_readAhead ? m_readAhead->held() : 0;
}

// The limit counts on the first call alone. A later call with another maxFrameBytes gets the
// existing assembly with the limit it was made with.
CMirelApiFrameAssembly& CMirelApiTCPConnection::assembly(size_t maxFrameBytes) {
    if (!m_assembly) {
        m_assembly = std::make_unique<CMirelApiFrameAssembly>(maxFrameBytes);
    }
    return *m_assembly;
}

// The descriptor stays open, so its number cannot be given to a new connection while other threads
// may still be using it through this record.
void CMirelApiTCPConnection::shutdownSocket() {
    if (m_socket->IsValid())
        ::shutdown(m_socket->Handle(), SHUT_RDWR);
}

namespace {

// The connection whose frames this thread is dispatching in a send pass, and
// whether it wrote to it with MSG_MORE since its last write without.
thread_local CMirelApiTCPConnection* t_passRecord = nullptr;
thread_local bool t_passHeldBack = false;

}  // namespace

// The slot belongs to the thread, so other threads that send on the same record during the pass
// are unaffected and write without holding anything back.
CMirelApiSendPass::CMirelApiSendPass(CMirelApiTCPConnection& record) : m_record(record) {
    t_passRecord = &record;
    t_passHeldBack = false;
}

// Nothing needs pushing when the last write of the pass went without MSG_MORE, since that write
// already let the held bytes go. The record is used here, so it must outlive the pass.
CMirelApiSendPass::~CMirelApiSendPass() {
    // Clearing TCP_CORK pushes what MSG_MORE held back without changing the
    // connection's TCP_NODELAY setting.
    if (t_passHeldBack && m_record.m_socket->IsValid()) {
        const int off = 0;
        ::setsockopt(m_record.m_socket->Handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    t_passRecord = nullptr;
    t_passHeldBack = false;
}

// The order of the two tests matters: senders on any thread come here, but the read-ahead belongs
// to the I/O thread. Comparing t_passRecord first keeps other threads from reaching heldBytes.
bool CMirelApiTCPConnection::corkedHere() const {
    // More frames of this pass are still to be dispatched: their answers
    // will follow at once.
    return t_passRecord == this && heldBytes() > 0;
}

// The frame is not copied: the entry keeps the caller's pointer, which stays valid because
// queueSend returns only after the entry has been dealt with.
bool CMirelApiTCPConnection::sendFrame(const char* frame, int32_t length, unsigned long timeoutMs) {
    CQueuedSend entry{CQueuedSend::FRAME, frame, length};
    return queueSend(entry, timeoutMs);
}

bool CMirelApiTCPConnection::sendFrameAndEnableCompression(const char* frame, int32_t length,
                                                           unsigned long timeoutMs) {
    CQueuedSend entry{CQueuedSend::FRAME_THEN_DEFLATE, frame, length};
    return queueSend(entry, timeoutMs);
}

// The switch takes a ticket like a frame does, so frames filed before it leave plain and frames
// filed after it leave deflated. The null frame is never read, as the writer tests the kind first.
bool CMirelApiTCPConnection::startDeflate() {
    CQueuedSend entry{CQueuedSend::DEFLATE, nullptr, 0};
    return queueSend(entry, MIRELAPI_LISTENER_SEND_TIMEOUT_MS);
}

CMirelApiTCPConnection::IdleSend CMirelApiTCPConnection::sendFrameIfIdle(const char* frame, int32_t length,
                                                                         unsigned long timeoutMs) {
    CQueuedSend entry{CQueuedSend::FRAME, frame, length};
    std::unique_lock<std::mutex> queue(m_sendQueueLock);
    // Entries stay in the queue until their write has ended, so an empty queue means that nobody
    // is writing. Testing and filing under one hold of the queue lock keeps another sender from
    // getting in between.
    if (!m_sendQueue.empty() || !IsWritable(*m_socket))
        return IDLE_BUSY;
    // An empty queue has every ticket written: this one is the head.
    file(entry);
    // The batch is taken before the lock is released, so it holds this entry alone, and entry.sent
    // is set when the call returns.
    writeQueued(queue, timeoutMs);
    return entry.sent ? IDLE_SENT : IDLE_FAILED;
}

// Numbering and appending under one lock hold keep the queue in ticket order. The first ticket is
// 0, equal to the initial m_ticketsWritten, so the first sender is the head at once.
void CMirelApiTCPConnection::file(CQueuedSend& entry) {
    entry.ticket = m_nextTicket++;
    m_sendQueue.push_back(&entry);
}

bool CMirelApiTCPConnection::queueSend(CQueuedSend& entry, unsigned long timeoutMs) {
    std::unique_lock<std::mutex> queue(m_sendQueueLock);
    file(entry);
    // A relaxed load is enough because the count changes only under the queue lock held here. With
    // a count of 4, a caller given ticket 4 writes now, while one given ticket 6 has to wait.
    if (m_ticketsWritten.load(std::memory_order_relaxed) != entry.ticket) {
        // The lock must be free during the wait: the current writer needs it to retire its batch,
        // and new callers need it to file.
        queue.unlock();
        if (awaitTurn(entry))
            return entry.sent;
        // Nobody can take the head's place before the lock is held again, since the count cannot
        // move past this ticket until this caller has written.
        queue.lock();
    }
    writeQueued(queue, timeoutMs);
    return entry.sent;
}

bool CMirelApiTCPConnection::awaitTurn(const CQueuedSend& entry) {
    for (int spins = 0;; ++spins) {
        // The acquire load pairs with the release store in writeQueued, so a caller that finds its
        // ticket passed also sees the result the writer put in entry.sent.
        const uint32_t written = m_ticketsWritten.load(std::memory_order_acquire);
        // For a waiter with ticket 6, a batch that ends with ticket 5 publishes 6: equal, so this
        // caller writes next and gets false. A batch that ends with ticket 7 publishes 8: the
        // entry was part of it, and the result is true.
        if (TicketReached(written, entry.ticket))
            return written != entry.ticket;
        // The later sleep ends when the count differs from the value just read, so a count
        // published between the load and the wait is not missed.
        if (spins < kQueueSpins)
            Kordo::CpuRelax();
        else
            m_ticketsWritten.wait(written, std::memory_order_acquire);
    }
}

void CMirelApiTCPConnection::writeQueued(std::unique_lock<std::mutex>& queue, unsigned long timeoutMs) {
    // Only the head writes, and its batch stays filed until its write ends,
    // so one writer at a time; callers arriving meanwhile queue behind the
    // batch.
    CQueuedSend* batch[kMaxCombinedFrames];
    // The caller's own entry is at the head, so the count is at least 1 and batch[count - 1]
    // exists. With 100 entries filed, 64 are taken and the remaining 36 fall to whoever is then
    // the head.
    const size_t count = std::min(m_sendQueue.size(), kMaxCombinedFrames);
    // The pointers are copied out because other callers may append to the deque while the lock is
    // released for the write.
    std::copy_n(m_sendQueue.begin(), count, batch);
    // Tickets in the queue are consecutive, so one past the last one covers the batch: tickets 10
    // to 12 give 13, which is also the ticket of the next head.
    const uint32_t end = batch[count - 1]->ticket + 1;
    queue.unlock();
    writeEntries(batch, count, timeoutMs);
    queue.lock();
    // Others only append at the back and only the head's writer erases, so the first count entries
    // are still the ones just written.
    m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + static_cast<std::ptrdiff_t>(count));
    // From here on the entries belong to their callers again.
    m_ticketsWritten.store(end, std::memory_order_release);
    queue.unlock();
    // All waiters sleep on the same value: those whose frames were in this batch and the one that
    // must write next. Waking just one could pick the wrong thread and leave the queue standing.
    // The queue lock is free by now, so the next writer does not run into it.
    m_ticketsWritten.notify_all();
}

void CMirelApiTCPConnection::writeEntries(CQueuedSend* const* entries, size_t count,
                                          unsigned long timeoutMs) {
    size_t next = 0;
    try {
        while (next < count) {
            CQueuedSend& entry = *entries[next];
            // After a failed write nothing may follow: a frame may have left
            // in part.
            if (!isAlive()) {
                // The test is repeated in each round, so one failure fails the rest of the batch
                // without touching the socket, and batches taken later end the same way.
                entry.sent = false;
                ++next;
                continue;
            }
            // Read anew in each round because an entry of this very batch may have started
            // deflating: frame, switch, frame gives a plain write, the start of the stream, then a
            // compressed write.
            CompressionContext* context = m_compression.load(std::memory_order_acquire);
            const bool deflating = context != nullptr && context->isDeflating();
            if (entry.kind != CQueuedSend::FRAME) {
                if (deflating) {
                    MirelApiTrace(2, "MIRELAPI",
                                  "Compression has been already enabled. connID[%d] "
                                  "[CMirelApiTCPConnectionManager::enableCompressionSend]",
                                  m_connID);
                    entry.sent = true;
                } else if (entry.kind == CQueuedSend::FRAME_THEN_DEFLATE &&
                           !send_TCP(*m_socket, entry.frame, entry.length, timeoutMs)) {
                    // A pure DEFLATE entry skips this branch, having no frame to send. For
                    // FRAME_THEN_DEFLATE the stream is started only after its plain frame was sent
                    // in full.
                    m_alive.store(false, std::memory_order_release);
                    entry.sent = false;
                } else {
                    entry.sent =
                        startDeflateWriting("CMirelApiTCPConnectionManager::enableCompressionSend()");
                }
                ++next;
                continue;
            }
            if (deflating) {
                // Compressed frames go one at a time because they share one zlib stream: each
                // depends on the ones before it, so they must be deflated in the order in which
                // they are written. A failure breaks that chain, hence the connection is marked
                // not alive.
                entry.sent = sendTCPCompressed(*m_socket, entry.frame, entry.length, *context, timeoutMs);
                if (!entry.sent)
                    m_alive.store(false, std::memory_order_release);
                ++next;
                continue;
            }
            // A run of plain frames leaves in one gathered write.
            iovec parts[kMaxCombinedFrames];
            size_t run = 0;
            // A plain frame cannot switch compression on, so the deflating test above holds for
            // the whole run, which ends at the first entry of another kind. The run has at least
            // one frame and never outgrows parts, as count is at most kMaxCombinedFrames.
            while (next + run < count && entries[next + run]->kind == CQueuedSend::FRAME) {
                const CQueuedSend& plain = *entries[next + run];
                parts[run].iov_base = const_cast<char*>(plain.frame);
                // Clamped because a negative length converted to size_t would become an enormous
                // one.
                parts[run].iov_len = plain.length > 0 ? static_cast<size_t>(plain.length) : 0;
                ++run;
            }
            // The flag depends on the writing thread: frames of other senders in the run are held
            // back along with its own when it is in a pass on this connection.
            const bool more = corkedHere();
            const bool sent = send_TCPGathered(*m_socket, parts, static_cast<int>(run), more, timeoutMs);
            // Writes outside a pass on this record leave the flag alone, as it may describe
            // another connection's pass. The last write decides: one without MSG_MORE leaves
            // nothing for the end of the pass to push.
            if (t_passRecord == this)
                t_passHeldBack = more;
            if (!sent)
                m_alive.store(false, std::memory_order_release);
            // The run was one write with one result, so a failure is reported to all its senders,
            // even if some of the frames had already left.
            for (size_t i = 0; i < run; ++i)
                entries[next + i]->sent = sent;
            next += run;
        }
    } catch (...) {
        // The exception stops here so that writeQueued still retires the batch and publishes the
        // count; otherwise the waiters would sleep forever. As next moves on only after results
        // are set, the loop below also fails the entries that were being written.
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnection::writeEntries");
        m_alive.store(false, std::memory_order_release);
        for (; next < count; ++next)
            entries[next]->sent = false;
    }
}

// Called by the queue's writer.
bool CMirelApiTCPConnection::startDeflateWriting(const char* operation) {
    // Makes the context if the receive direction has not done so yet. With one writer at a time,
    // the deflate state needs no lock of its own.
    if (!compression().startDeflate()) {
        MirelApiTrace(1, "MIRELAPI", "deflateInit() failed() [%s]", operation);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- manager

CMirelApiTCPConnectionManager::CMirelApiTCPConnectionManager()
    : CMirelApiTCPConnectionManager(MirelApiMonotonicSeconds) {}

// The keep-alive answer is the same for all connections, so it is built once here and afterwards
// only read, which lets keepAlive send it without holding m_lock.
CMirelApiTCPConnectionManager::CMirelApiTCPConnectionManager(MirelApiSecondsClock clock)
    : m_clock(std::move(clock)) {
    try {
        CMirelApiMessage answer;
        if (BuildLongFrame(answer, MIRELAPI_MSG_KEEP_ALIVE_A, 1)) {
            const char* frame = answer.getMessage();
            m_keepAliveAnswer.assign(frame, frame + answer.getLength());
        }
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s",
                      "CMirelApiTCPConnectionManager::CMirelApiTCPConnectionManager");
    }
}

CMirelApiTCPConnectionManager::~CMirelApiTCPConnectionManager() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (Records* records : {&m_live, &m_removed}) {
            for (auto& entry : *records) {
                // Giving up the pointer leaves an empty map entry, so the clear below does not
                // delete a record that another thread still uses.
                if (entry.second->m_useCount > 0) {
                    MirelApiTrace(1, "MIRELAPI",
                                  "connID[%d] is still in use; its record is left alone "
                                  "[CMirelApiTCPConnectionManager::~CMirelApiTCPConnectionManager]",
                                  entry.first);
                    (void)entry.second.release();
                }
            }
            records->clear();
        }
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s",
                      "CMirelApiTCPConnectionManager::~CMirelApiTCPConnectionManager");
    }
}

// Call with m_lock held. The pointer outlasts the lock only if the use count is raised first, or
// on the I/O thread, which does the deleting. Removed records are not found, so they get no new
// users.
CMirelApiTCPConnection* CMirelApiTCPConnectionManager::findLive(int32_t connID) {
    auto found = m_live.find(connID);
    return found != m_live.end() ? found->second.get() : nullptr;
}

bool CMirelApiTCPConnectionManager::storeConnection(Kordo::CSocket* socket, const char* peerName, int32_t tag,
                                                    CMirelApiEventManager* eventManager, int32_t connID,
                                                    void* owner) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (socket == nullptr)
            return false;
        // An ID whose removed record is still held is refused too: resetSendStream finds records
        // by ID alone, and two records with one ID would mix up their counts.
        if (m_live.count(connID) != 0 || m_removed.count(connID) != 0) {
            MirelApiTrace(1, "MIRELAPI",
                          "Duplicated connID[%d]; bug fixing is required! "
                          "[CMirelApiTCPConnectionManager::storeConnection]",
                          connID);
            return false;
        }
        // Until the record is filed the caller owns the socket: nothing that
        // fails on the way may delete it.
        std::string name = peerName != nullptr ? peerName : "";
        auto record = std::make_unique<CMirelApiTCPConnection>(socket, std::move(name), tag, eventManager,
                                                               connID, owner, m_clock());
        try {
            m_live.emplace(connID, std::move(record));
        } catch (...) {
            // If emplace failed before it took the record over, the record still owns the socket.
            // Letting go of it here keeps the record's destruction from deleting a socket that
            // belongs to the caller again.
            if (record)
                (void)record->m_socket.release();
            throw;
        }
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::storeConnection");
        return false;
    }
}

bool CMirelApiTCPConnectionManager::removeConnection(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_live.find(connID);
    if (found == m_live.end()) {
        MirelApiTrace(3, "MIRELAPI",
                      "Unknown connID[%d]. Probably it has already been removed "
                      "[CMirelApiTCPConnectionManager::removeConnection]",
                      connID);
        return false;
    }
    // Moving the map node neither copies nor relocates the record, so pointers held by other
    // threads stay valid.
    m_removed.insert(m_live.extract(found));
    return true;
}

bool CMirelApiTCPConnectionManager::getSendStream(int32_t connID, CMirelApiTCPConnection** record) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    // Both checks come before the counts are raised, so a refused call leaves nothing to give
    // back.
    if (found == nullptr || record == nullptr)
        return false;
    // Stamped only when the number of senders rises from zero. If one starts at second 10 and
    // another joins at 15, the stamp stays 10, so checkKeepAlive measures the whole unbroken
    // stretch of sending.
    if (found->m_senders++ == 0)
        found->m_sendingSince = m_clock();
    ++found->m_useCount;
    *record = found;
    return true;
}

// Call with m_lock held. Pass sender as true only for a hold from getSendStream, which raised both
// counts; the other holds raised m_useCount alone. A count of zero frees nothing here: deletion is
// left to deleteFreeRemoved.
void CMirelApiTCPConnectionManager::release(CMirelApiTCPConnection& record, bool sender) {
    if (record.m_useCount > 0)
        --record.m_useCount;
    if (sender && record.m_senders > 0)
        --record.m_senders;
}

bool CMirelApiTCPConnectionManager::resetSendStream(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    // The record may have been removed while it was held, so both maps are searched. An ID is in
    // at most one of them.
    for (Records* records : {&m_live, &m_removed}) {
        auto found = records->find(connID);
        if (found != records->end() && found->second->m_senders > 0) {
            release(*found->second, true);
            return true;
        }
    }
    MirelApiTrace(1, "MIRELAPI",
                  "Unknown connID; bug fixing is required! [CMirelApiTCPConnectionManager::resetSendStream]");
    return false;
}

// Either output pointer may be null when that value is not wanted. For an unknown ID the outputs
// keep their old values.
bool CMirelApiTCPConnectionManager::getEventManager(int32_t connID, int32_t* tag,
                                                    CMirelApiEventManager** eventManager) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(1, "MIRELAPI", "Unknown connID; [CMirelApiTCPConnectionManager::getEventManager]");
        return false;
    }
    if (tag != nullptr)
        *tag = found->m_tag;
    if (eventManager != nullptr)
        *eventManager = found->m_eventManager;
    return true;
}

bool CMirelApiTCPConnectionManager::getEventManager(int32_t connID, int32_t* tag,
                                                    CMirelApiEventManager** eventManager, void** owner) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(1, "MIRELAPI", "Unknown connID; [CMirelApiTCPConnectionManager::getEventManager(1)]");
        return false;
    }
    if (tag != nullptr)
        *tag = found->m_tag;
    if (eventManager != nullptr)
        *eventManager = found->m_eventManager;
    if (owner != nullptr)
        *owner = found->m_owner;
    return true;
}

bool CMirelApiTCPConnectionManager::keepAlive(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(1, "MIRELAPI",
                      "Unknown connID; bug fixing is required! [CMirelApiTCPConnectionManager::keepAlive]");
        return false;
    }
    found->m_lastTraffic = m_clock();
    return true;
}

// Does the same as keepAlive(connID) but traces an unknown ID at level 3 instead of 1, since here
// the connection may well have been removed already.
bool CMirelApiTCPConnectionManager::updateKeepAliveTime(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(3, "MIRELAPI",
                      "Unknown connID[%d]. Probably it has already been removed "
                      "[CMirelApiTCPConnectionManager::updateKeepAliveTime]",
                      connID);
        return false;
    }
    found->m_lastTraffic = m_clock();
    return true;
}

// The comparison is strict: with a limit of 30, a silence of 30 seconds still passes and 31 is too
// long. The elapsed time is set in both cases.
bool CMirelApiTCPConnectionManager::isSilentTooLong(const CMirelApiTCPConnection& record, int64_t now,
                                                    double* elapsed) const {
    *elapsed = static_cast<double>(now - record.m_lastTraffic);
    return now - record.m_lastTraffic > KeepAliveLimitSec();
}

// Only reports: the socket and the record stay as they are, so ending a timed-out connection is up
// to the caller.
bool CMirelApiTCPConnectionManager::isKeepAliveTimedOut(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(3, "MIRELAPI",
                      "Unknown connID[%d]. Probably it has already been removed "
                      "[CMirelApiTCPConnectionManager::isKeepAliveTimedOut]",
                      connID);
        return false;
    }
    double elapsed = 0;
    if (isSilentTooLong(*found, m_clock(), &elapsed)) {
        MirelApiTrace(1, "MIRELAPI",
                      "TCP connection keep-alive timed out. elasped time[%02f]sec "
                      "[CMirelApiTCPConnectionManager::isKeepAliveTimedOut()]",
                      elapsed);
        return false;
    }
    return true;
}

bool CMirelApiTCPConnectionManager::getConnectionsForKeepAlive(std::map<int32_t, int32_t>& numbers) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // The map is not cleared first, so entries for other IDs stay in it. A record's number
        // starts at 0, so its first tick gives 1.
        for (auto& [connID, record] : m_live)
            numbers[connID] = ++record->m_keepAliveNumber;
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s",
                      "CMirelApiTCPConnectionManager::getConnectionsForKeepAlive");
        return false;
    }
}

bool CMirelApiTCPConnectionManager::keepAlive() {
    // The records are held, not copied: none is deleted while this pass
    // sends on it, and the manager lock is not held while it sends.
    std::vector<CMirelApiTCPConnection*> held;
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (auto& entry : m_live) {
            // The pointer is stored before the count is raised: if push_back throws, this record
            // is neither in the list nor counted, and the handler below releases exactly those
            // that were.
            held.push_back(entry.second.get());
            ++entry.second->m_useCount;
        }
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::keepAlive");
        // The guard of the try block is gone by the time the handler runs, so the lock has to be
        // taken again.
        Kordo::CMutexGuard guard(m_lock);
        for (CMirelApiTCPConnection* record : held)
            release(*record, false);
        return false;
    }

    for (CMirelApiTCPConnection* record : held) {
        const int32_t connID = record->m_connID;
        const CMirelApiTCPConnection::IdleSend result =
            record->sendFrameIfIdle(m_keepAliveAnswer.data(), static_cast<int32_t>(m_keepAliveAnswer.size()),
                                    MIRELAPI_LISTENER_SEND_TIMEOUT_MS);
        const bool skipped = result == CMirelApiTCPConnection::IDLE_BUSY;
        const bool sent = result == CMirelApiTCPConnection::IDLE_SENT;
        if (skipped) {
            MirelApiTrace(4, "MIRELAPI_TX_KEEP_ALIVE_A",
                          "connID[%d] is busy; keep-alive skipped [CMirelApiTCPConnectionManager::keepAlive]",
                          connID);
        } else {
            MirelApiTrace(4, "MIRELAPI_TX_KEEP_ALIVE_A", "connID[%d]", connID);
            // A failed send is traced but does not change the method's result or stop the loop;
            // the remaining connections still get their answer.
            if (!sent)
                MirelApiTrace(1, "MIRELAPI",
                              "send() failed. connID[%d] [CMirelApiTCPConnectionManager::keepAlive]", connID);
        }
        Kordo::CMutexGuard guard(m_lock);
        // Released right after its own send, so a record is not kept from deletion by slow sends
        // to others. The hold was never counted in m_senders, so checkKeepAlive does not take it
        // for a data send.
        release(*record, false);
    }
    return true;
}

bool CMirelApiTCPConnectionManager::checkKeepAlive() {
    std::vector<int32_t> lost;
    CMirelApiConnectionLossTarget* selector = nullptr;
    {
        Kordo::CMutexGuard guard(m_lock);
        // A copy is taken because the selector is called after the lock is released. A pass
        // already under way therefore still uses the old selector if setThreadSelector changes it,
        // and that object must live until the pass ends.
        selector = m_pThreadSelector;
        if (selector == nullptr) {
            MirelApiTrace(1, "MIRELAPI",
                          "m_pThreadSelector is NULL. [CMirelApiTCPConnectionManager::checkKeepAlive]");
            return false;
        }
        const int64_t now = m_clock();
        for (auto& [connID, record] : m_live) {
            // A swept record stays in m_live until someone removes it; the flag keeps later ticks
            // from posting its ID again.
            if (record->m_shutDownBySweep)
                continue;
            // A send that has lasted longer than the limit is stuck on a peer
            // that does not read: it is not waited for.
            if (record->m_senders > 0 && now - record->m_sendingSince <= KeepAliveLimitSec()) {
                MirelApiTrace(3, "MIRELAPI",
                              "TCP connection[%d] is sending data; keep-alive check will be skipped", connID);
                continue;
            }
            double elapsed = 0;
            if (!isSilentTooLong(*record, now, &elapsed))
                continue;
            MirelApiTrace(1, "MIRELAPI", "TCP connection keep-alive timed out. elasped time[%02f]sec",
                          elapsed);
            record->shutdownSocket();
            record->m_shutDownBySweep = true;
            lost.push_back(connID);
        }
    }
    // The selector takes its own queue lock: posted outside the manager lock.
    for (int32_t connID : lost)
        selector->postConnectionLost(connID);
    return true;
}

bool CMirelApiTCPConnectionManager::setThreadSelector(CMirelApiConnectionLossTarget* selector) {
    Kordo::CMutexGuard guard(m_lock);
    m_pThreadSelector = selector;
    return true;
}

bool CMirelApiTCPConnectionManager::getAllSendStreams(std::vector<int32_t>& connIDs, size_t capacity) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (const auto& entry : m_live) {
            // IDs already in the vector count towards the capacity. The map runs in ascending
            // order, so a cut list keeps the lowest IDs, and the result is still true.
            if (connIDs.size() >= capacity) {
                MirelApiTrace(1, "MIRELAPI_EXCEPTION",
                              "Buffer too small. Probable data loss! "
                              "[CMirelApiTCPConnectionManager::getAllSendStreams]");
                break;
            }
            connIDs.push_back(entry.first);
        }
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::getAllSendStreams");
        return false;
    }
}

int CMirelApiTCPConnectionManager::getConnectionCount() {
    Kordo::CMutexGuard guard(m_lock);
    return static_cast<int>(m_live.size());
}

bool CMirelApiTCPConnectionManager::fillSelectSets(std::vector<pollfd>& polled,
                                                   std::vector<CMirelApiTCPConnection*>& records) {
    Kordo::CMutexGuard guard(m_lock);
    // doGarbage takes m_lock again while it is held here, so the mutex has to allow the same
    // thread to lock it twice.
    doGarbage();
    polled.clear();
    records.clear();
    for (auto& entry : m_live) {
        if (records.size() >= kMaxPolledConnections)
            break;
        const Kordo::SOCKET fd = entry.second->m_socket->Handle();
        bool present = false;
        // A descriptor is polled once even if two records report the same one; the record with the
        // lower ID gets the entry.
        for (const pollfd& p : polled)
            present = present || p.fd == fd;
        if (present)
            continue;
        // Both vectors grow together, so polled[i] belongs to records[i]. Adding to one without
        // the other would credit events to the wrong connection.
        polled.push_back(pollfd{fd, POLLIN, 0});
        records.push_back(entry.second.get());
    }
    return !records.empty();
}

// Call with m_lock held, on the I/O thread, since erasing a record closes its socket. The result
// is also true when nothing was waiting to be deleted.
bool CMirelApiTCPConnectionManager::deleteFreeRemoved() {
    std::erase_if(m_removed, [](const auto& entry) { return entry.second->m_useCount == 0; });
    return m_removed.empty();
}

bool CMirelApiTCPConnectionManager::doGarbage() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        deleteFreeRemoved();
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::doGarbage");
        return false;
    }
}

bool CMirelApiTCPConnectionManager::closeAllConnections() {
    {
        Kordo::CMutexGuard guard(m_lock);
        // The sockets are shut down before any waiting, because a sender blocked on one could
        // otherwise keep its record until its own time-out. Once the records leave m_live below,
        // no thread can take a new hold.
        for (auto& entry : m_live)
            entry.second->shutdownSocket();
        m_removed.merge(m_live);  // no ID is ever in both maps
        if (deleteFreeRemoved())
            return true;
    }
    // Senders fail at once on a shut-down socket; a thread that holds a
    // record while it reports the loss to the application may take longer.
    const int64_t deadline = Kordo::MonotonicMs() + kCloseAllWaitMs;
    while (Kordo::MonotonicMs() < deadline) {
        // The sleep comes before the guard, and the guard ends with each round, so holders can get
        // m_lock to give their records back.
        Kordo::SleepMs(1);
        Kordo::CMutexGuard guard(m_lock);
        if (deleteFreeRemoved())
            return true;
    }
    // The records left over stay in m_removed with their sockets shut down, where a later
    // doGarbage can still delete them.
    Kordo::CMutexGuard guard(m_lock);
    for (const auto& entry : m_removed)
        MirelApiTrace(1, "MIRELAPI",
                      "connID[%d] is still in use; its record is deleted later "
                      "[CMirelApiTCPConnectionManager::closeAllConnections]",
                      entry.first);
    return false;
}

bool CMirelApiTCPConnectionManager::connectionDown(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(
            1, "MIRELAPI",
            "Unknown connID[%d]; bug fixing is required! [CMirelApiTCPConnectionManager::connectionDown]",
            connID);
        return false;
    }
    // Neither shuts the socket down nor removes the record: the effect is that entries written
    // from now on fail without reaching the socket.
    found->m_alive.store(false, std::memory_order_release);
    return true;
}

bool CMirelApiTCPConnectionManager::enableCompressionSend(int32_t connID) {
    CMirelApiTCPConnection* record = nullptr;
    {
        Kordo::CMutexGuard guard(m_lock);
        record = findLive(connID);
        if (record == nullptr) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown connID[%d]; bug fixing is required! "
                          "[CMirelApiTCPConnectionManager::enableCompressionSend]",
                          connID);
            return false;
        }
        ++record->m_useCount;  // held while its place in the send queue is waited for
    }
    // This may wait for a batch that another thread is writing, so m_lock is not held. If the
    // connection is removed meanwhile, the record merely changes maps and the pointer stays good.
    const bool started = record->startDeflate();
    Kordo::CMutexGuard guard(m_lock);
    release(*record, false);
    return started;
}

bool CMirelApiTCPConnectionManager::enableCompressionReceive(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* record = findLive(connID);
    if (record == nullptr) {
        MirelApiTrace(1, "MIRELAPI",
                      "Unknown connID[%d]; bug fixing is required! "
                      "[CMirelApiTCPConnectionManager::enableCompressionReceive]",
                      connID);
        return false;
    }
    // May return the context that the send direction made, as both directions share one; hence the
    // separate test for inflating.
    CompressionContext& context = record->compression();
    if (context.isInflating()) {
        MirelApiTrace(2, "MIRELAPI",
                      "Compression has been already enabled. connID[%d] "
                      "[CMirelApiTCPConnectionManager::enableCompressionReceive]",
                      connID);
        return true;
    }
    // After a failure the context stays but does not count as inflating, so inflating() goes on
    // returning null.
    if (!context.startInflate()) {
        MirelApiTrace(1, "MIRELAPI",
                      "inflateInit() failed() [CMirelApiTCPConnectionManager::enableCompressionReceive()]");
        return false;
    }
    return true;
}
