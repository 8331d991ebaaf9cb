// Helpers for the tests of the listener side: a raw TCP peer that speaks the
// frames by hand (plain or through its own zlib streams), an event manager
// that records every callback, a settings file for the processes that need
// short keep-alive periods, and waits that end as soon as their condition
// holds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message.h"
#include "mirelapi/mirelapi.h"

namespace listenertest {

// Gives listener tests a hand-driven TCP client, an event manager that stores callbacks for later
// inspection, and set-up for the configuration file and ports. A test sends frames through
// RawPeer, then either reads the answers back as frames or waits on Recorder for the matching
// callback. RawPeer keeps one zlib stream per direction from the moment that direction is
// compressed until Close, so frames must be read and written in stream order. Recorder takes
// events on the library's threads and hands copies to the test under one mutex. Waits report a
// time-out as false and leave the assertion to the caller.
inline constexpr int kWaitMs = 20000;

// Uses the steady clock, so a change of the system time can't stretch or cut a deadline. The value
// has no meaning as a date, only as a difference.
inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls the condition until it holds or ms have passed.
template <class Condition>
bool WaitUntil(Condition condition, int ms = kWaitMs) {
    const int64_t deadline = NowMs() + ms;
    // The condition is tested before the deadline, so one that already holds succeeds even with ms
    // = 0. It runs on the caller's thread about every 2 ms and must do its own locking.
    while (!condition()) {
        if (NowMs() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A frame as bytes, built with the library's own builder.
inline std::vector<char> Bytes(CMirelApiMessage& message) {
    const char* frame = message.getMessage();
    // Copies the frame, so the bytes stay valid after the message is changed or destroyed.
    return std::vector<char>(frame, frame + message.getLength());
}

// The length field counts the whole frame, itself included: a body of 3 bytes gives a frame of 4 +
// 1 + 3 = 8 bytes with 8 in the length field. The body isn't checked, so a test can send malformed
// content.
inline std::vector<char> RawFrame(int type, const std::string& body) {
    std::vector<char> frame(5 + body.size());
    PutInt32BE(frame.data(), static_cast<int32_t>(frame.size()));
    frame[4] = static_cast<char>(type);
    std::memcpy(frame.data() + 5, body.data(), body.size());
    return frame;
}

inline std::string Long(int32_t value) {
    char bytes[4];
    PutInt32BE(bytes, value);
    // The explicit length keeps zero bytes, at which a plain C string conversion would stop.
    return std::string(bytes, 4);
}

// Adds the marker in front only, with no length or terminator after the text. A body that needs a
// marker at its end appends kDelimiter.
inline std::string Str(const std::string& text) {
    return std::string(1, MIRELAPI_STRING_MARKER) + text;
}

inline const std::string kDelimiter(1, MIRELAPI_STRING_MARKER);

// A TCP client of a listener that writes and reads frames by hand.
class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer() { Close(); }
    // A copy would close the same descriptor twice and share zlib state that can be released only
    // once.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // receiveBuffer > 0 shrinks the socket's receive buffer first.
    bool Connect(int port, int receiveBuffer = 0) {
        // Overwrites m_fd without closing it, so call Close before connecting the same peer again.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        // Must come before connect, because TCP settles the window scale in the handshake. With a
        // small buffer, a listener's sends back up sooner while the test isn't reading.
        if (receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Puts m_fd back to -1, so the peer can try Connect again after a refusal.
            Close();
            return false;
        }
        // Without Nagle's delay small writes go out at once, so a test that sends a frame in
        // pieces controls their timing.
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }

    void Close() {
        // Resetting the descriptor and both flags makes a second call do nothing, so a test may
        // close early and leave the destructor to run as usual.
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        // The flag, not the stream's content, tells whether inflateInit succeeded and there is
        // state to free. Clearing it also makes the next connection start in plain mode.
        if (m_inflating) {
            inflateEnd(&m_inflate);
            m_inflating = false;
        }
        if (m_deflating) {
            deflateEnd(&m_deflate);
            m_deflating = false;
        }
    }

    // The peer keeps ownership of the descriptor; the value is -1 while it isn't connected.
    int Fd() const { return m_fd; }

    bool SendBytes(const char* bytes, size_t count) {
        size_t sent = 0;
        while (sent < count) {
            // send may accept only part of the bytes, so the loop continues from the first unsent
            // one. MSG_NOSIGNAL turns a write to a closed connection into an error return, where
            // SIGPIPE would end the test process. There is no deadline: the call blocks while the
            // listener doesn't read.
            const ssize_t n = ::send(m_fd, bytes + sent, count - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends a whole frame, deflated once this peer compresses what it sends.
    bool SendFrame(const std::vector<char>& frame) {
        if (!m_deflating) {
            return SendBytes(frame.data(), frame.size());
        }
        // The 64 spare bytes let most frames fit in one pass; the loop below handles output that
        // needs more.
        std::vector<unsigned char> out(frame.size() + 64);
        // zlib declares next_in without const by default, but deflate doesn't write to its input.
        m_deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
        m_deflate.avail_in = static_cast<uInt>(frame.size());
        std::vector<char> compressed;
        do {
            m_deflate.next_out = out.data();
            m_deflate.avail_out = static_cast<uInt>(out.size());
            // Z_SYNC_FLUSH pushes out everything given so far, so the receiver can decode this
            // frame without waiting for the next one, while the dictionary carries on between
            // frames. Z_BUF_ERROR is let through: it only means that the pass before filled the
            // buffer exactly and nothing was left.
            if (deflate(&m_deflate, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
                return false;
            }
            // avail_out is the unused tail. For a 100-byte frame the buffer has 164 bytes; if 134
            // stay unused, 30 are appended and the loop ends. A value of 0 means more output may
            // be pending.
            compressed.insert(compressed.end(), out.begin(), out.end() - m_deflate.avail_out);
        } while (m_deflate.avail_out == 0);
        return SendBytes(compressed.data(), compressed.size());
    }
    bool SendFrame(CMirelApiMessage& message) { return SendFrame(Bytes(message)); }

    // Sends type 37 plain, then compresses everything after it.
    bool EnableCompression() {
        CMirelApiMessage message;
        BuildEnableCompressionFrame(message);
        // This frame has to leave before m_deflating is set, since SendFrame chooses plain or
        // compressed by that flag. Call this once per connection, as deflateInit starts a new
        // stream.
        if (!SendFrame(message)) {
            return false;
        }
        // Zeroed allocator fields tell zlib to use its default memory functions.
        std::memset(&m_deflate, 0, sizeof m_deflate);
        m_deflating = deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION) == Z_OK;
        return m_deflating;
    }

    // Reads one whole frame; false on time-out, end of stream or a bad
    // stream. A type 37 frame switches this peer's reading to inflating.
    bool ReadFrame(std::vector<char>& frame, int ms = kWaitMs) {
        // One deadline covers header and body together. A time-out in the middle of a frame loses
        // the bytes already taken, so later reads no longer start at a frame boundary.
        const int64_t deadline = NowMs() + ms;
        char header[4];
        if (!ReadExactly(header, 4, deadline)) {
            return false;
        }
        const int32_t length = GetInt32BE(header);
        // The length includes its own 4 bytes and the type byte, so 5 is the smallest possible
        // value. The upper limit of 64 MiB stops a garbled header from causing a huge allocation.
        if (length < 5 || length > (64 << 20)) {
            return false;
        }
        frame.assign(header, header + 4);
        // resize keeps the 4 header bytes, so the caller gets the complete frame with the type at
        // index 4.
        frame.resize(static_cast<size_t>(length));
        if (!ReadExactly(frame.data() + 4, static_cast<size_t>(length) - 4, deadline)) {
            return false;
        }
        // The switch comes after the whole type 37 frame is read, because that frame itself is
        // plain and only what follows is compressed. A repeated type 37 must not restart a stream
        // already in use.
        if (frame[4] == MIRELAPI_MSG_ENABLE_COMPRESSION && !m_inflating) {
            std::memset(&m_inflate, 0, sizeof m_inflate);
            m_inflating = inflateInit(&m_inflate) == Z_OK;
        }
        return true;
    }

    // Reads frames until one of the type arrives, passing over keep-alive
    // answers (type 18); false when another type comes first, on time-out or
    // at end of stream.
    bool ReadFrameOfType(int type, std::vector<char>& frame, int ms = kWaitMs) {
        const int64_t deadline = NowMs() + ms;
        for (;;) {
            const int64_t left = deadline - NowMs();
            // Passes on only the time left, so keep-alive answers can't extend the wait: with ms =
            // 1000 and one arriving after 300 ms, the next read gets about 700.
            if (left <= 0 || !ReadFrame(frame, static_cast<int>(left))) {
                return false;
            }
            // Tested before the keep-alive check, so a caller can also ask for type 18 itself.
            // When another type ends the search, frame still holds it for the test to examine.
            if (frame[4] == type) {
                return true;
            }
            if (frame[4] != MIRELAPI_MSG_KEEP_ALIVE_A) {
                return false;
            }
        }
    }

    // True once the listener has closed the connection (end of stream or a
    // reset), reading and dropping whatever comes before.
    bool WaitClosed(int ms = kWaitMs) {
        const int64_t deadline = NowMs() + ms;
        char buffer[4096];
        for (;;) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) {
                return false;
            }
            pollfd entry{m_fd, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the deadline check, which alone
            // decides when to give up.
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            // Takes raw bytes past the frame reader and the inflater, so don't read frames from
            // this connection afterwards.
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
        }
    }

    // Whether the listener has closed the connection already, without
    // waiting and without reading anything.
    bool ClosedNow() {
        char byte;
        const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // An empty queue gives EAGAIN and counts as open. Unread data gives n = 1 and also counts
        // as open, even if the end of the stream is already behind it.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    bool inflating() const { return m_inflating; }

private:
    bool ReadRaw(char* buffer, size_t count, int64_t deadline) {
        size_t got = 0;
        while (got < count) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) {
                return false;
            }
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            // Asks for no more than the missing bytes. After a type 37 frame the compressed bytes
            // therefore stay in the socket for the inflating path.
            const ssize_t n = ::recv(m_fd, buffer + got, count - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    bool ReadExactly(char* buffer, size_t count, int64_t deadline) {
        if (!m_inflating) {
            return ReadRaw(buffer, count, deadline);
        }
        size_t got = 0;
        while (got < count) {
            // Reads the socket only when zlib has used up its input. One recv may bring the end of
            // this frame and the start of the next, and the remainder waits in m_input for the
            // next call.
            if (m_inflate.avail_in == 0) {
                const int64_t left = deadline - NowMs();
                if (left <= 0) {
                    return false;
                }
                pollfd entry{m_fd, POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                    continue;
                }
                const ssize_t n = ::recv(m_fd, m_input, sizeof m_input, 0);
                if (n <= 0) {
                    return false;
                }
                m_inflate.next_in = reinterpret_cast<Bytef*>(m_input);
                m_inflate.avail_in = static_cast<uInt>(n);
            }
            m_inflate.next_out = reinterpret_cast<Bytef*>(buffer + got);
            // Limits the output to what the caller still needs, so inflate stops at the end of the
            // requested part and doesn't run into the next one.
            m_inflate.avail_out = static_cast<uInt>(count - got);
            const int rc = inflate(&m_inflate, Z_SYNC_FLUSH);
            // Z_BUF_ERROR means no progress was possible with the present input, so the loop
            // fetches more. Other results, including the end of the zlib stream, fail the read.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return false;
            }
            // With count = 10 and got = 4, avail_out starts at 6; if inflate writes 5 bytes it
            // leaves 1, and got becomes 9.
            got = count - m_inflate.avail_out;
        }
        return true;
    }

    int m_fd = -1;
    bool m_inflating = false;
    bool m_deflating = false;
    z_stream m_inflate{};
    z_stream m_deflate{};
    // m_inflate.next_in points into this array between calls, so it must live as long as the
    // stream.
    char m_input[4096];
};

// One callback as the recorder saw it; the fields its kind does not carry
// stay empty.
struct Event {
    // The callback's name, spelled exactly as the method; All and WaitFor compare against it.
    std::string kind;
    int conn = -1;
    int id = -1;  // TID, SID or inquiry ID
    int status = -1;
    int reply = -1;
    int dataType = -1;
    // Starts at 0, unlike the other numbers, so an unset code looks the same as a reported 0.
    int replyCode = 0;
    int chain = -1;
    int tag = -1;
    int appID = -1;
    // The count as reported, kept even where data stays empty because the pointer was null.
    int bytes = -1;
    std::string className, data, marketReplyCode, spec, context, user, password, market, member;
};

// Records every callback; a hook may act on each event on the library's
// thread (answering from inside the callback, for instance).
class Recorder : public CMirelApiEventManager {
public:
    std::function<void(const Event&)> hook;  // set before the first callback

    // An empty kind selects every recorded event. The result is a copy, so the caller can go
    // through it while new callbacks arrive.
    std::vector<Event> All(const std::string& kind = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Event> found;
        for (const Event& e : m_events) {
            if (kind.empty() || e.kind == kind) {
                found.push_back(e);
            }
        }
        return found;
    }
    size_t Count(const std::string& kind) { return All(kind).size(); }
    // Waits until at least n events of the kind were recorded.
    bool WaitFor(const std::string& kind, size_t n = 1, int ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before sleeping, so earlier events count too. n is a total
        // since the recorder was made: with two already recorded, waiting for one more takes n =
        // 3.
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            size_t count = 0;
            for (const Event& e : m_events) {
                count += e.kind == kind ? 1 : 0;
            }
            return count >= n;
        });
    }
    Event Last(const std::string& kind) {
        const std::vector<Event> found = All(kind);
        // Without a match the result is a default Event, recognisable by its empty kind.
        return found.empty() ? Event{} : found.back();
    }
    // The connection IDs reported up, in order.
    std::vector<int> UpConnections() {
        // An ID stays in the list after its connection goes down, so the list only grows and a
        // longer one means a new connection.
        std::vector<int> ids;
        for (const Event& e : All("onListenerConnection")) {
            if (e.status == MIRELAPI_STATUS_UP) {
                ids.push_back(e.conn);
            }
        }
        return ids;
    }
    size_t DownCount() {
        size_t n = 0;
        for (const Event& e : All("onListenerConnection")) {
            n += e.status == MIRELAPI_STATUS_DOWN ? 1 : 0;
        }
        return n;
    }

    void onConnectionStatus(int status, int tag) override {
        Add(Status("onConnectionStatus", -1, -1, status, tag));
    }
    void onServiceOperationalStatus(int status, int appID, const char* market, const char* member,
                                    int tag) override {
        Event e;
        e.kind = "onServiceOperationalStatus";
        e.status = status;
        e.appID = appID;
        e.market = S(market);
        e.member = S(member);
        e.tag = tag;
        Add(e);
    }
    void onGatewayContextStatus(int status, int tag) override {
        Add(Status("onGatewayContextStatus", -1, -1, status, tag));
    }
    void onSubmitResponse(int TID, int reply, int dataType, const char* data, int bytes, int replyCode,
                          const char* marketReplyCode, const char* spec, int tag) override {
        Add(Answer("onSubmitResponse", TID, reply, dataType, data, bytes, replyCode, marketReplyCode, spec,
                   tag));
    }
    void onSubscribeResponse(int SID, int reply, int dataType, const char* data, int bytes, int replyCode,
                             const char* marketReplyCode, const char* spec, int tag) override {
        Add(Answer("onSubscribeResponse", SID, reply, dataType, data, bytes, replyCode, marketReplyCode, spec,
                   tag));
    }
    void onSubscribeData(int SID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override {
        Event e = Data("onSubscribeData", SID, className, dataType, data, bytes, tag);
        Add(e);
    }
    void onUnsubscribeResponse(int SID, int reply, int dataType, const char* data, int bytes, int replyCode,
                               const char* marketReplyCode, const char* spec, int tag) override {
        Add(Answer("onUnsubscribeResponse", SID, reply, dataType, data, bytes, replyCode, marketReplyCode,
                   spec, tag));
    }
    void onInquireResponse(int ID, int reply, int dataType, const char* data, int bytes, int replyCode,
                           const char* marketReplyCode, const char* spec, int tag) override {
        Add(Answer("onInquireResponse", ID, reply, dataType, data, bytes, replyCode, marketReplyCode, spec,
                   tag));
    }
    void onInquireData(int ID, const char* className, int dataType, const char* data, int bytes, int chain,
                       int tag) override {
        Event e = Data("onInquireData", ID, className, dataType, data, bytes, tag);
        // Data has no parameter for the chain value, so it is filled in before the event is
        // published.
        e.chain = chain;
        Add(e);
    }
    void onSubscriptionStatus(int SID, int status, int tag) override {
        Add(Status("onSubscriptionStatus", -1, SID, status, tag));
    }
    void onTransactionStatus(int TID, int status, int tag) override {
        Add(Status("onTransactionStatus", -1, TID, status, tag));
    }
    void onListenerConnection(int conn, int status, int tag) override {
        Add(Status("onListenerConnection", conn, -1, status, tag));
    }
    void onContextActivationRequest(int conn, const char* context, const char* user, const char* password,
                                    int tag) override {
        Event e;
        e.kind = "onContextActivationRequest";
        e.conn = conn;
        e.context = S(context);
        e.user = S(user);
        e.password = S(password);
        e.tag = tag;
        // Stored before Add, so a hook or a thread woken by the event already finds it. This is
        // the raw pointer, while e.password holds a copy that outlives the callback.
        lastPassword = password;
        Add(e);
    }
    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override {
        Event e = Data("onSubmitRequest", TID, className, dataType, data, bytes, tag);
        e.conn = conn;
        Add(e);
    }
    void onDestroyTransactionRequest(int conn, int TID, int tag) override {
        Add(Status("onDestroyTransactionRequest", conn, TID, -1, tag));
    }
    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        Event e = Data("onSubscribeRequest", SID, className, dataType, data, bytes, tag);
        e.conn = conn;
        Add(e);
    }
    void onUnsubscribeRequest(int conn, int SID, int tag) override {
        Add(Status("onUnsubscribeRequest", conn, SID, -1, tag));
    }
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int tag) override {
        Event e = Data("onInquireRequest", ID, className, dataType, data, bytes, tag);
        e.conn = conn;
        Add(e);
    }
    void onServiceConnectionStatus(int status, int tag) override {
        Add(Status("onServiceConnectionStatus", -1, -1, status, tag));
    }
    // These four overrides add no event and don't run the hook, so a WaitFor on one of their names
    // can only time out.
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override {}
    void onBusGroupData(const char*, int, const char*, int, int) override {}
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override {}
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override {}

    // Where the last password pointed (into the listener's receive buffer).
    const char* lastPassword = nullptr;

private:
    static Event Status(const char* kind, int conn, int id, int status, int tag) {
        Event e;
        e.kind = kind;
        e.conn = conn;
        e.id = id;
        e.status = status;
        e.tag = tag;
        return e;
    }
    // Building a std::string from null is undefined, so null becomes empty; the record can't tell
    // the two apart.
    static std::string S(const char* text) { return text != nullptr ? text : ""; }
    static std::string D(const char* data, int bytes) {
        // Copies by count, so zero bytes inside the data survive. Null data or a count of 0 or
        // less gives an empty string.
        return data != nullptr && bytes > 0 ? std::string(data, static_cast<size_t>(bytes)) : std::string();
    }
    static Event Answer(const char* kind, int id, int reply, int dataType, const char* data, int bytes,
                        int replyCode, const char* marketReplyCode, const char* spec, int tag) {
        Event e;
        e.kind = kind;
        e.id = id;
        e.reply = reply;
        e.dataType = dataType;
        e.data = D(data, bytes);
        e.bytes = bytes;
        e.replyCode = replyCode;
        e.marketReplyCode = S(marketReplyCode);
        e.spec = S(spec);
        e.tag = tag;
        return e;
    }
    static Event Data(const char* kind, int id, const char* className, int dataType, const char* data,
                      int bytes, int tag) {
        Event e;
        e.kind = kind;
        e.id = id;
        e.className = S(className);
        e.dataType = dataType;
        e.data = D(data, bytes);
        e.bytes = bytes;
        e.tag = tag;
        return e;
    }
    void Add(const Event& e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(e);
        }
        // Wakes all waiters, since each may be waiting for a different kind and checks its own
        // predicate.
        m_changed.notify_all();
        // Runs after the lock is released, so the hook may call All or Count, or cause another
        // callback on this thread, without deadlock. A waiting test can wake before the hook has
        // finished.
        if (hook) {
            hook(e);
        }
    }

    // Guards m_events only; hook and lastPassword are accessed without it.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Writes "MirelApi.cfg" with the given common lines below a temporary
// installation folder and points "ORVANTA_INSTALLATION_PATH" at it. Call
// before the library's first entry call: it reads the file once per process.
inline std::string InstallConfiguration(const std::string& commonLines) {
    // Has to be a writable array, because mkdtemp replaces the X characters in place and root
    // points into it.
    char pattern[] = "/tmp/mirellistener-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr) {
        // On failure the environment variable is left as it was.
        return "";
    }
    const std::filesystem::path folder = std::filesystem::path(root) / "commonfiles" / "config";
    std::filesystem::create_directories(folder);
    std::ofstream file(folder / "MirelApi.cfg");
    // commonLines must end with a newline, or its last setting runs together with the end marker.
    file << "begin_common_configuration\n" << commonLines << "end_common_configuration\n";
    // Closing flushes the text to disk before the variable makes the folder visible to the
    // library.
    file.close();
    ::setenv("ORVANTA_INSTALLATION_PATH", root, 1);
    // Returned as a string copy, since pattern ends with this call. The folder is not removed
    // here, so its path lets the caller do that.
    return root;
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system to pick a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // The result is 0 when the socket could not be bound or its address could not be read.
    return port;
}

}  // namespace listenertest
