// The receiver's UDP thread.
#include "udp_dispatcher.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bag_pool.h"
#include "drop_hook.h"
#include "kordo/platform.h"
#include "receiver.h"
#include "receiver_dispatcher.h"
#include "trace.h"
#include "wire.h"

namespace {

// Bounds the wait for datagrams, after which svc() tests the stop flag again even without a
// wake-up.
constexpr unsigned WAIT_MS = 200;
constexpr unsigned ERROR_PAUSE_MS = 500;
// Receive calls made in one go before the stop flag is looked at again.
constexpr int BURST = 8;
// Pooled bags taken from the pool at once.
constexpr size_t BAG_RUN = 256;
constexpr unsigned char ZLIB_HEADER = 0x78;
// The names come from the network, so the set that remembers them needs a bound.
constexpr size_t MAX_REFUSED_NAMES = 1024;

uint64_t SourceKey(const sockaddr_in& from) {
    return (uint64_t{ntohl(from.sin_addr.s_addr)} << 16) | ntohs(from.sin_port);
}

}  // namespace

CHalvexApi_ReceiverUDPDispatcher::InflateStream::~InflateStream() {
    if (initialised) {
        inflateEnd(&stream);
    }
}

CHalvexApi_ReceiverUDPDispatcher::CHalvexApi_ReceiverUDPDispatcher(CHalvexApi_Receiver& receiver,
                                                                   const char* groupAddress, int groupPort)
    : m_receiver(receiver),
      m_pool(receiver.bagPool()),
      m_groupAddress(groupAddress),
      m_groupPort(groupPort),
      m_receiveBuffers(new unsigned char[RECEIVE_SLOTS * HalvexWire::MAX_RECEIVED_DATAGRAM]),
      m_messages(RECEIVE_SLOTS),
      m_slots(RECEIVE_SLOTS),
      m_sources(RECEIVE_SLOTS),
      m_inflateBuffer(INFLATE_BUFFER_SIZE) {
    // takeBag() resizes this vector up to BAG_RUN; with the room reserved here that takes no
    // further allocation on the receive path.
    m_spareBags.reserve(BAG_RUN);
}

CHalvexApi_ReceiverUDPDispatcher::~CHalvexApi_ReceiverUDPDispatcher() {
    requestStop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // A thread that never ran leaves the socket to be closed here.
    m_multicast.close();
}

// Must succeed before startThread(), because the thread polls the socket opened here.
bool CHalvexApi_ReceiverUDPDispatcher::init(const char* incomingInterface) {
    m_multicast.setIncomingInterface(incomingInterface);
    return m_multicast.initSubscriber(m_groupAddress.c_str(), m_groupPort);
}

// Keeps the member name for the thread's traces and the dispatcher that its batches go to. Both
// are set before the thread exists, so svc() can read them without a lock. An unusable wake-up is
// refused first, since requestStop() relies on it to interrupt the waits.
bool CHalvexApi_ReceiverUDPDispatcher::startThread(
    const std::string& memberName, std::shared_ptr<CHalvexApi_ReceiverDispatcher> dispatcher) {
    m_memberName = memberName;
    m_dispatcher = std::move(dispatcher);
    if (!m_wakeup.IsValid()) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "ThreadCreate() failed with Error[%d] [CHalvexApi_ReceiverUDPDispatcher::startThread()]",
            m_wakeup.LastError());
        return false;
    }
    // Taken on behalf of the new thread, which gives it back at the end of svc(). Taking it after
    // the start would let a short-lived thread release it first. When the thread can't be created,
    // the handler below gives it back instead.
    m_receiver.addReference();
    try {
        m_thread = std::thread([this] { svc(); });
        return true;
    } catch (const std::system_error& e) {
        m_receiver.releaseReference();
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "ThreadCreate() failed with Error[%d] [CHalvexApi_ReceiverUDPDispatcher::startThread()]",
            e.code().value());
        return false;
    }
}

// The flag is cleared before the wake-up, so that a thread roused by it finds the flag already
// down and doesn't go back to waiting.
void CHalvexApi_ReceiverUDPDispatcher::requestStop() {
    m_run = false;
    m_wakeup.Wake();
}

// Called on the UDP thread itself this returns at once, since a thread can't wait for its own end.
// The caller then can't assume that svc() has finished.
void CHalvexApi_ReceiverUDPDispatcher::join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

// Repeats dispatchUDP() until the stop flag falls, then cleans up on this same thread, so the
// streams, the batch and the spare bags need no lock. An exception ends only the current round.
// Messages already in the batch stay there and go out with the next postBatch(), or back to the
// pool if the loop ends first.
void CHalvexApi_ReceiverUDPDispatcher::svc() {
    m_threadId = std::this_thread::get_id();
    HalvexApi_Trace(3, HX_CATEGORY, "UDP disatcher thread started: Receiver[%s] IP[%s] port[%d]",
                    m_memberName.c_str(), m_groupAddress.c_str(), m_groupPort);
    while (m_run) {
        try {
            dispatchUDP();
        } catch (...) {
            HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverUDPDispatcher::dispatchUDP");
        }
    }
    m_multicast.close();
    m_streams.clear();
    if (m_batch) {
        // Left by a datagram whose handling threw.
        m_pool.releaseAll(m_batch->bags.data(), m_batch->bags.size());
        m_batch.reset();
    }
    // Bags taken ahead but not used still belong to this thread and go back with the rest.
    m_pool.releaseAll(m_spareBags.data(), m_spareBags.size());
    m_spareBags.clear();
    HalvexApi_Trace(3, HX_CATEGORY, "UDP disatcher thread stopped: Receiver[%s] IP[%s] port[%d]",
                    m_memberName.c_str(), m_groupAddress.c_str(), m_groupPort);
    m_dispatcher.reset();
    m_stopped = true;
    // Comes last: the bags above went back to a pool obtained from the receiver, and this
    // reference covers that use.
    m_receiver.releaseReference();
}

// One round: wait for the socket, then read in bursts while datagrams keep coming. Each receive
// call fills up to RECEIVE_SLOTS buffers, their messages are collected in m_batch, and the batch
// is posted once per call, which costs the queue far fewer operations than posting message by
// message.
void CHalvexApi_ReceiverUDPDispatcher::dispatchUDP() {
    const Kordo::SOCKET fd = m_multicast.socketHandle();
    // The poll set is built again only when the socket handle differs from the one it holds, not
    // on every round.
    if (fd != m_readableFd) {
        m_readable.Clear();
        m_readable.Add(fd, Kordo::CPollSet::READABLE);
        m_readableFd = fd;
    }
    const int ready = m_readable.Wait(WAIT_MS, &m_wakeup);
    if (ready < 0) {
        HalvexApi_Trace(m_run ? 1 : 3, HX_CATEGORY,
                        "UDP-Recv() failed[%d] lastErr[%d] [CHalvexApi_ReceiverUDPDispatcher::dispatchUDP]",
                        ready, m_readable.LastError());
        // An error that persists would otherwise make svc() spin and flood the trace. The empty
        // set has no socket to report, so only the pause or a wake-up ends the wait, and a stop
        // request isn't held up.
        if (m_run) {
            Kordo::CPollSet pause;
            pause.Wait(ERROR_PAUSE_MS, &m_wakeup);
        }
        return;
    }
    if (ready == 0) {
        return;
    }
    for (int i = 0; i < BURST && m_run; ++i) {
        for (size_t slot = 0; slot < RECEIVE_SLOTS; ++slot) {
            m_slots[slot] = {m_receiveBuffers.get() + slot * HalvexWire::MAX_RECEIVED_DATAGRAM,
                             HalvexWire::MAX_RECEIVED_DATAGRAM};
            // Filled in again before every call, because recvmmsg() writes its results, such as
            // the address length and the flags, into the same headers.
            msghdr& header = m_messages[slot].msg_hdr;
            header = msghdr{};
            header.msg_name = &m_sources[slot];
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &m_slots[slot];
            header.msg_iovlen = 1;
        }
        // MSG_TRUNC: each length is the datagram's own, even when it was cut.
        const int n = recvmmsg(fd, m_messages.data(), RECEIVE_SLOTS, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0) {
            // Nothing left to read, or a signal came in between: neither is a failure, and svc()
            // simply starts the next round.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            const int error = static_cast<int>(Kordo::TranslateSocketErrno(errno));
            HalvexApi_Trace(
                m_run ? 1 : 3, HX_CATEGORY,
                "UDP-Recv() failed[%d] lastErr[%d] [CHalvexApi_ReceiverUDPDispatcher::dispatchUDP]", n,
                error);
            if (m_run) {
                Kordo::CPollSet pause;
                pause.Wait(ERROR_PAUSE_MS, &m_wakeup);
            }
            return;
        }
        for (int d = 0; d < n; ++d) {
            const unsigned char* datagram = m_receiveBuffers.get() + d * HalvexWire::MAX_RECEIVED_DATAGRAM;
            const size_t size = m_messages[d].msg_len;
            // A datagram longer than its buffer was cut and is never taken
            // for whole.
            if (size > HalvexWire::MAX_RECEIVED_DATAGRAM ||
                (m_messages[d].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Received invalid message size[%d]; ignoring message "
                                "[CHalvexApi_ReceiverUDPDispatcher::dispatchUDP]",
                                static_cast<int>(size));
                continue;
            }
            // Asked once for the whole datagram before it is unpacked, so a drop takes every
            // message inside it.
            if (HalvexDropHook::ShouldDrop(datagram, size)) {
                continue;
            }
            dispatchDatagram(datagram, size, m_sources[d]);
        }
        // Must come before the return below, or the messages would lie in the batch until more
        // traffic arrives.
        postBatch();
        // Fewer datagrams than slots means that the socket was drained, so another call now would
        // most likely find nothing. A full set goes round again, up to BURST times.
        if (static_cast<size_t>(n) < RECEIVE_SLOTS) {
            return;
        }
    }
}

// The size includes the two bytes that handleMessage() puts in front. Bags of up to BAG_SIZE come
// from a run fetched in one go, which spares a trip to the pool for each message; larger ones are
// asked for singly. Null means that the pool had none to give.
char* CHalvexApi_ReceiverUDPDispatcher::takeBag(size_t size) {
    if (size > CHalvexApi_BagPool::BAG_SIZE) {
        return m_pool.get(size);
    }
    if (m_spareBags.empty()) {
        m_spareBags.resize(BAG_RUN);
        // The pool may hand out fewer than asked, and the vector shrinks to that number so that it
        // holds no empty entries. If 100 of 256 come, one is returned below and 99 stay for later
        // calls.
        m_spareBags.resize(m_pool.takeSmall(m_spareBags.data(), BAG_RUN));
        if (m_spareBags.empty()) {
            return nullptr;
        }
    }
    char* bag = m_spareBags.back();
    m_spareBags.pop_back();
    return bag;
}

void CHalvexApi_ReceiverUDPDispatcher::postBatch() {
    if (!m_batch || m_batch->bags.empty()) {
        return;
    }
    const int rc = m_dispatcher ? m_dispatcher->postBatch(m_batch) : -1;
    if (rc != 0) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "QueueMessage() Failed with error[%d] [CHalvexApi_ReceiverUDPDispatcher::%s()]", rc,
                        m_batchForm);
        // A batch that was not accepted still belongs to this thread, so its bags go back to the
        // pool. The batch object itself stays for the next messages.
        m_pool.releaseAll(m_batch->bags.data(), m_batch->bags.size());
        m_batch->bags.clear();
    }
}

void CHalvexApi_ReceiverUDPDispatcher::dispatchDatagram(const unsigned char* datagram, size_t size,
                                                        const sockaddr_in& from) {
    // Also turns away a bare header. The handlers below can therefore subtract HEADER_SIZE without
    // wrapping, and manageCompressedData() can read the first byte behind the header.
    if (size <= HalvexWire::HEADER_SIZE) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received invalid message size[%d]; ignoring message "
                        "[CHalvexApi_ReceiverUDPDispatcher::dispatchUDP]",
                        static_cast<int>(size));
        return;
    }
    switch (datagram[HalvexWire::PACKING_OFFSET]) {
        case HalvexWire::PACKING_PLAIN:
            manageNotCompressedData(datagram, size, from);
            break;
        case HalvexWire::PACKING_COMPRESSED:
            manageCompressedData(datagram, size, from);
            break;
        case HalvexWire::PACKING_AGGREGATED:
            manageAggregatedData(datagram, size, from);
            break;
        default:
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Received message with invalid compression type. Bytes[%d]; ignoring message "
                            "[CHalvexApi_ReceiverUDPDispatcher::dispatchUDP]",
                            static_cast<int>(size));
            break;
    }
}

void CHalvexApi_ReceiverUDPDispatcher::manageNotCompressedData(const unsigned char* message, size_t size,
                                                               const sockaddr_in& from) {
    const uint32_t length = HalvexWire::GetU32(message + HalvexWire::LENGTH_OFFSET);
    // Bytes behind the message are tolerated; only a length that reaches past the datagram is
    // refused. With 100 bytes behind the header, a length of 100 passes and 101 doesn't.
    if (length > size - HalvexWire::HEADER_SIZE) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received message with invalid len. Bytes[%d]; ignoring message "
                        "[CHalvexApi_ReceiverUDPDispatcher::manageNotCompressedData]",
                        static_cast<int>(length));
        return;
    }
    handleMessage(message, from, "manageNotCompressedData");
}

// Walks through messages laid end to end, each with its own header. With lengths of 40 and 60 the
// offset goes from 0 to one header plus 40, then to two headers plus 100, which must be the size
// of the datagram. Messages handled before a bad one keep their place in the batch.
void CHalvexApi_ReceiverUDPDispatcher::manageAggregatedData(const unsigned char* data, size_t size,
                                                            const sockaddr_in& from) {
    size_t at = 0;
    while (size - at >= HalvexWire::HEADER_SIZE) {
        const uint32_t length = HalvexWire::GetU32(data + at + HalvexWire::LENGTH_OFFSET);
        // Written as a subtraction from what remains, which the loop condition keeps from going
        // below zero. Adding a length from the network to the offset would be open to overflow in
        // narrower arithmetic.
        if (length > size - at - HalvexWire::HEADER_SIZE) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Received message with invalid len. Bytes[%d]; ignoring the rest of the datagram "
                            "[CHalvexApi_ReceiverUDPDispatcher::manageAggregatedData]",
                            static_cast<int>(length));
            return;
        }
        if (!handleMessage(data + at, from, "manageAggregatedData")) {
            return;
        }
        at += HalvexWire::HEADER_SIZE + length;
    }
    if (at != size) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received message with invalid len. Bytes[%d]; ignoring the rest of the datagram "
                        "[CHalvexApi_ReceiverUDPDispatcher::manageAggregatedData]",
                        static_cast<int>(size - at));
    }
}

// Senders compress across datagrams, so each source address and port needs an inflate state of its
// own. The pointer stays good until the entry is erased, which can happen in a later call for a
// new source.
CHalvexApi_ReceiverUDPDispatcher::InflateStream* CHalvexApi_ReceiverUDPDispatcher::streamFor(
    const sockaddr_in& from) {
    const uint64_t key = SourceKey(from);
    auto found = m_streams.find(key);
    if (found != m_streams.end()) {
        return found->second.get();
    }
    // Makes room by dropping the entry that the map lists first, whether or not it is still in
    // use. Its destructor frees the zlib state.
    if (m_streams.size() >= MAX_SOURCES) {
        m_streams.erase(m_streams.begin());
    }
    return m_streams.emplace(key, std::make_unique<InflateStream>()).first->second.get();
}

// Prepares the stream for a zlib header (window bits 15) or for raw deflate data without one
// (-15). An existing state is reset, which keeps its memory; a new one is allocated, and only a
// success marks it for inflateEnd().
bool CHalvexApi_ReceiverUDPDispatcher::restartStream(InflateStream& stream, bool wrapped) {
    const int windowBits = wrapped ? 15 : -15;
    int rc;
    if (stream.initialised) {
        rc = inflateReset2(&stream.stream, windowBits);
    } else {
        // zlib reads the allocator fields during initialisation, and zeros there select its
        // default allocator.
        stream.stream = z_stream{};
        rc = inflateInit2(&stream.stream, windowBits);
        stream.initialised = rc == Z_OK;
    }
    stream.inSync = rc == Z_OK;
    if (rc != Z_OK) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "inflateInit() failed() [CHalvexApi_ReceiverUDPDispatcher::manageCompressedData]");
    }
    return stream.inSync;
}

void CHalvexApi_ReceiverUDPDispatcher::traceInflateFailure(int code) {
    // A source that sends garbage must not flood the trace.
    const int64_t now = Kordo::MonotonicMs();
    // The limit is shared by all sources. Failures at 5,000, 5,300, 5,900 and 6,000 ms give a
    // trace at 5,000 and one at 6,000 that reports the 2 in between.
    if (m_lastInflateTraceMs != 0 && now - m_lastInflateTraceMs < 1000) {
        ++m_untracedInflateFailures;
        return;
    }
    HalvexApi_Trace(1, HX_CATEGORY,
                    "inflate() failed[%d]; ignoring the rest of the datagram (and [%d] failures not traced) "
                    "[CHalvexApi_ReceiverUDPDispatcher::manageCompressedData]",
                    code, static_cast<int>(m_untracedInflateFailures));
    m_lastInflateTraceMs = now;
    m_untracedInflateFailures = 0;
}

// Inflates into a fixed buffer and takes out whole messages as they appear, moving an unfinished
// one to the front before inflating more. The output of a datagram may thus be larger than the
// buffer. The zlib state lives on in the source's stream, as the next datagram may refer back to
// data of this one.
void CHalvexApi_ReceiverUDPDispatcher::manageCompressedData(const unsigned char* datagram, size_t size,
                                                            const sockaddr_in& from) {
    InflateStream* stream = streamFor(from);
    // A zlib header opens a sender's stream; anything else continues one, and
    // a stream out of step restarts raw at this datagram.
    const bool streamStart = datagram[HalvexWire::HEADER_SIZE] == ZLIB_HEADER;
    // A header restarts the stream even when it is in step, which serves a sender that begins anew
    // from the same address and port. A raw restart in the middle succeeds only if the data
    // doesn't refer back to what was missed; otherwise inflate() fails below and the next datagram
    // tries again.
    if ((streamStart || !stream->inSync) && !restartStream(*stream, streamStart)) {
        return;
    }
    z_stream& z = stream->stream;
    unsigned char* out = m_inflateBuffer.data();
    const size_t capacity = m_inflateBuffer.size();
    // The header of the first message travels uncompressed. Placed in front of the inflated bytes,
    // it makes the output a plain run of messages: the first body, then the header and body of the
    // next, and so on.
    memcpy(out, datagram, HalvexWire::HEADER_SIZE);
    size_t filled = HalvexWire::HEADER_SIZE;
    z.next_in = const_cast<unsigned char*>(datagram) + HalvexWire::HEADER_SIZE;
    z.avail_in = static_cast<uInt>(size - HalvexWire::HEADER_SIZE);
    for (;;) {
        z.next_out = out + filled;
        z.avail_out = static_cast<uInt>(capacity - filled);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        // Z_BUF_ERROR says only that no progress was possible, for want of input or room, and
        // leaves the stream usable. Other codes mean that the state can't be continued, hence the
        // restart at the next datagram.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            traceInflateFailure(rc);
            stream->inSync = false;
            return;
        }
        const size_t end = capacity - z.avail_out;
        size_t at = 0;
        while (end - at >= HalvexWire::HEADER_SIZE) {
            const uint32_t length = HalvexWire::GetU32(out + at + HalvexWire::LENGTH_OFFSET);
            // With this limit an unfinished message is always shorter than the buffer, so once it
            // has been moved to the front there is room for inflate() to write and the outer loop
            // can't stall on a full buffer.
            if (length > capacity - HalvexWire::HEADER_SIZE) {
                // Longer than the buffer: it can never be taken whole.
                HalvexApi_Trace(
                    1, HX_CATEGORY,
                    "Received message with invalid len. Bytes[%d]; ignoring the rest of the datagram "
                    "[CHalvexApi_ReceiverUDPDispatcher::manageCompressedData]",
                    static_cast<int>(length));
                stream->inSync = false;
                return;
            }
            // The message isn't complete yet: it waits for the next inflate() call, unlike the
            // case above, which no further output could cure.
            if (length > end - at - HalvexWire::HEADER_SIZE) {
                break;
            }
            if (!handleMessage(out + at, from, "manageCompressedData")) {
                return;
            }
            at += HalvexWire::HEADER_SIZE + length;
        }
        // The start of an unfinished message moves to the front, and the next output is appended
        // to it. The two ranges can overlap, so memcpy() would not do.
        filled = end - at;
        if (filled > 0 && at > 0) {
            memmove(out, out + at, filled);
        }
        if (rc == Z_STREAM_END) {
            // Senders never end their stream; a source that did starts anew.
            stream->inSync = false;
            break;
        }
        // Input used up is not enough to stop: a completely filled buffer may mean that zlib still
        // holds output, so another turn collects it.
        if (z.avail_in == 0 && z.avail_out != 0) {
            break;
        }
        if (rc == Z_BUF_ERROR && z.avail_out != 0) {
            break;
        }
    }
    // The rest can't be completed by the next datagram, which begins with a header of its own. The
    // stream stays in step, since all the input went through inflate().
    if (filled > 0) {
        HalvexApi_Trace(3, HX_CATEGORY,
                        "Compressed datagram ended inside a message; [%d] bytes dropped "
                        "[CHalvexApi_ReceiverUDPDispatcher::manageCompressedData]",
                        static_cast<int>(filled));
    }
}

// Checks one message and copies it into a bag of the current batch. The caller must have made sure
// that header and body lie within its buffer. True lets the caller go on to the next message, also
// after one that was ignored as invalid; false means that memory ran out.
bool CHalvexApi_ReceiverUDPDispatcher::handleMessage(const unsigned char* message, const sockaddr_in& from,
                                                     const char* form) {
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    // Handled at once on this thread and never put into a bag, so it can overtake numbered
    // messages that still wait in the batch.
    if (header.type == HalvexWire::TYPE_JOIN_REQUEST) {
        onJoinRequest(message, from);
        return true;
    }
    const bool numbered = header.type == HalvexWire::TYPE_MEMBERSHIP ||
                          header.type == HalvexWire::TYPE_GROUP_DATA ||
                          header.type >= HalvexWire::MIN_PUBLISHED_TYPE;
    if (!numbered) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received message of type[%d] that does not travel by multicast; ignoring message "
                        "[CHalvexApi_ReceiverUDPDispatcher::%s]",
                        static_cast<int>(header.type), form);
        return true;
    }
    if (header.sn == 0) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received message of type[%d] with SN[0]; ignoring message "
                        "[CHalvexApi_ReceiverUDPDispatcher::%s]",
                        static_cast<int>(header.type), form);
        return true;
    }
    if (HalvexWire::MemberNameOf(message) == nullptr) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received message with invalid name length[%d] len[%d]; ignoring message "
                        "[CHalvexApi_ReceiverUDPDispatcher::%s]",
                        static_cast<int>(header.nameLength), static_cast<int>(header.length), form);
        return true;
    }
    const size_t size = HalvexWire::HEADER_SIZE + header.length;
    // The two extra bytes hold the kind of the bag and a zero, with the message behind them. The
    // copy is needed because the receive and inflate buffers are soon filled again.
    char* bag = takeBag(size + 2);
    if (bag == nullptr) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "No memory for a message bag of [%d] bytes [CHalvexApi_ReceiverUDPDispatcher::%s()]",
                        static_cast<int>(size), form);
        return false;
    }
    bag[0] = CHalvexApi_ReceiverDispatcher::KIND_MESSAGE;
    bag[1] = 0;
    memcpy(bag + 2, message, size);
    if (!m_batch) {
        m_batch = m_dispatcher ? m_dispatcher->emptyBatch() : std::make_unique<CHalvexApi_BagBatch>();
    }
    // Remembered for the trace in postBatch(), which names the form of the first message although
    // others may have joined the batch.
    if (m_batch->bags.empty()) {
        m_batchForm = form;
    }
    try {
        m_batch->bags.push_back(bag);
    } catch (const std::bad_alloc&) {
        // The bag isn't in the batch yet, so nobody else would return it to the pool.
        m_pool.release(bag);
        return false;
    }
    return true;
}

// Traces a refusal once per name, whatever the reason, so a sender that keeps asking doesn't fill
// the trace. When the set is full it is emptied, and names refused before can be traced again.
void CHalvexApi_ReceiverUDPDispatcher::refuseSender(const char* name, const char* reason) {
    if (m_refusedSenders.size() >= MAX_REFUSED_NAMES) {
        m_refusedSenders.clear();
    }
    if (m_refusedSenders.insert(name).second) {
        HalvexApi_Trace(
            1, "HalvexApi RxJoinRequest",
            "Join request of Publisher[%s] refused: %s [CHalvexApi_ReceiverUDPDispatcher::onJoinRequest]",
            name, reason);
    }
}

// Checks the layout first, then whether the announcement agrees with itself and with the source of
// the datagram, and only then hands the sender to the receiver. The layout must come first, since
// the later checks read name and address as C strings.
void CHalvexApi_ReceiverUDPDispatcher::onJoinRequest(const unsigned char* message, const sockaddr_in& from) {
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    const char* name = HalvexWire::MemberNameOf(message);
    // Behind the name: the TCP port, the address length without NUL, the
    // address with its NUL; all within the message.
    const uint64_t body = name != nullptr ? uint64_t{header.length} - header.nameLength : 0;
    const unsigned char* at = message + HalvexWire::HEADER_SIZE + header.nameLength;
    // Both numbers are read only if all 8 bytes are there; a shorter body leaves zeros and is
    // refused below.
    const uint32_t port = body >= 8 ? HalvexWire::GetU32(at) : 0;
    const uint32_t addressLength = body >= 8 ? HalvexWire::GetU32(at + 4) : 0;
    const char* address = reinterpret_cast<const char*>(at + 8);
    if (name == nullptr || body < 8 || addressLength < 1 || uint64_t{addressLength} + 1 > body - 8 ||
        memchr(address, '\0', addressLength + 1) != address + addressLength) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Received join request with invalid len[%d] name length[%d]; ignoring message "
                        "[CHalvexApi_ReceiverUDPDispatcher::onJoinRequest]",
                        static_cast<int>(header.length), static_cast<int>(header.nameLength));
        return;
    }
    HalvexApi_Trace(3, "HalvexApi RxJoinRequest", "Publisher[%s] IP[%s] port[%d]", name, address,
                    static_cast<int>(port));

    // A join request makes every receiver connect to what it announces: it
    // is taken only from the host it names, for the sender it names.
    char source[INET_ADDRSTRLEN] = {};
    // Gives the usual dotted form. The comparison below is one of text, so an announced address
    // written in another way doesn't match.
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    const char* at_sign = strrchr(name, '@');
    if (port < 1 || port > 65535) {
        refuseSender(name, "invalid port");
        return;
    }
    if (!HalvexWire::IsUnicastAddress(address)) {
        refuseSender(name, "the announced address is not a unicast IPv4 address");
        return;
    }
    if (strcmp(address, source) != 0) {
        refuseSender(name, "the announced address is not the source of the datagram");
        return;
    }
    if (at_sign == nullptr || strcmp(at_sign + 1, address) != 0) {
        refuseSender(name, "the member name does not end with the announced address");
        return;
    }

    // A repeated request from a known sender ends here and doesn't start a second connection.
    if (m_receiver.isSenderManaged(name)) {
        HalvexApi_Trace(3, HX_CATEGORY, "Publisher[%s] is already managed", name);
        return;
    }
    HalvexApi_Trace(3, HX_CATEGORY, "There is a new sender[%s] to manage via TCP!", name);
    m_receiver.manageSender(name, static_cast<int>(port), address);
}
