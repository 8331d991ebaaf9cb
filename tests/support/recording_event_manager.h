// An event manager for tests of MirelApi: it records every callback as one
// line of text ("onConnectionStatus status=4 tag=7") with the thread it came
// on, checks that data arrives NUL-terminated after its last byte, and lets a
// test act from inside a callback through a hook. Waits end as soon as their
// condition holds, or at their time-out.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirelapi/mirelapi.h"

namespace mireltest {

// Turns each library callback into one formatted line, stored with the id of the thread that
// delivered it. Every override builds its text with the small static helpers and hands it to
// record(), which appends it under the lock, wakes the waiting test threads and then runs the hook
// with the lock released. Tests read the list through copies, so they can look at it while the
// library goes on adding to it. Set the hook before the first callback it has to see, since
// earlier events are not replayed to it.
inline long ThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

struct CallbackEvent {
    std::string line;
    long thread;
};

// One mutex guards both the event list and the hook pointer, and one condition variable announces
// new events. Lines are matched by prefix, so the order of fields in each override's text is
// something tests depend on: adding a field at the end keeps existing prefixes valid, while
// inserting one in front breaks them.
class RecordingEventManager : public CMirelApiEventManager {
public:
    using Hook = std::function<void(const CallbackEvent&)>;
    // Called inside every callback, after the event is recorded, on the
    // library's thread; null for none.
    void setHook(Hook hook) {
        std::lock_guard<std::mutex> guard(m_lock);
        // The hook sits behind a shared_ptr so that record() can hold on to the one it took while
        // another thread replaces it here. Replacing does not wait for a hook that is already
        // running, so whatever a hook captures must outlive its last call, not just this call.
        m_hook = std::make_shared<Hook>(std::move(hook));
    }

    std::vector<CallbackEvent> events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // events() returns a copy that lives for the whole loop, so the mutex is not held while
        // the strings are copied out.
        for (const CallbackEvent& e : events())
            out.push_back(e.line);
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events.size();
    }
    // Waits until at least n events were recorded.
    bool waitFor(size_t n, int timeoutMs = 15000) {
        std::unique_lock<std::mutex> guard(m_lock);
        // The total counts from the last clear(), not from this call: with 3 events recorded,
        // waitFor(3) returns at once and waitFor(4) needs one more. The result is the condition
        // itself, so false means the time ran out with fewer than n.
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_events.size() >= n; });
    }
    // Waits until an event line starts with prefix; its index, or -1.
    int waitForLine(const std::string& prefix, int timeoutMs = 15000) {
        std::unique_lock<std::mutex> guard(m_lock);
        int found = -1;
        // The predicate runs before the first sleep, after each wake-up and once more at the
        // time-out, so a line recorded earlier is found too. Each run scans from the start, which
        // gives the oldest match; to wait for a second line of the same kind, call clear() first
        // or use countLines().
        m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = 0; i < m_events.size(); ++i) {
                // rfind with position 0 can match only at the start of the line. A prefix may end
                // in the middle of a number: "onConnectionStatus status=4" also matches status=40,
                // so include the following " tag=" when the exact value matters.
                if (m_events[i].line.rfind(prefix, 0) == 0) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    int countLines(const std::string& prefix) {
        int n = 0;
        for (const CallbackEvent& e : events())
            n += e.line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Indexes returned by waitForLine() before this call no longer refer to the list, and the hook
    // stays installed.
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }
    // Records a line of the test's own, among the callbacks.
    void note(const std::string& line) { record(line); }

    // Makes a payload readable in one line: printable ASCII stays as it is and other bytes become
    // \x with two hex digits. A backslash in the payload is not escaped, so it looks the same as
    // the start of such a sequence.
    static std::string Data(const char* data, int bytes) {
        if (data == nullptr)
            return "<null>";
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            // Through a signed char, a byte such as 0xe9 would be negative, and the shift below
            // would index before the digits.
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= 32 && c < 127) {
                out += static_cast<char>(c);
            } else {
                static const char* digits = "0123456789abcdef";
                out += "\\x";
                // High half first: a line feed is 10, so 10 >> 4 gives "0" and 10 & 15 gives "a",
                // written as \x0a.
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
        // Reads one byte past the payload, so a non-null buffer must hold at least bytes + 1
        // characters. With bytes 0 the first character itself has to be the NUL.
        if (data[bytes] != '\0')
            out += "<no NUL>";
        return out;
    }

    void onConnectionStatus(int status, int tag) override {
        record("onConnectionStatus status=" + N(status) + " tag=" + N(tag));
    }
    void onServiceOperationalStatus(int status, int appID, const char* market, const char* member,
                                    int tag) override {
        record("onServiceOperationalStatus status=" + N(status) + " appID=" + N(appID) +
               " market=" + T(market) + " member=" + T(member) + " tag=" + N(tag));
    }
    void onGatewayContextStatus(int status, int tag) override {
        record("onGatewayContextStatus status=" + N(status) + " tag=" + N(tag));
    }
    void onSubmitResponse(int TID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                          const char* marketReplyCode, const char* spec, int tag) override {
        record("onSubmitResponse TID=" + N(TID) +
               Answer(reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec, tag));
    }
    void onSubscribeResponse(int SID, int reply, int dataType, const char* data, int replyBytes,
                             int replyCode, const char* marketReplyCode, const char* spec, int tag) override {
        record("onSubscribeResponse SID=" + N(SID) +
               Answer(reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec, tag));
    }
    void onSubscribeData(int SID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override {
        record("onSubscribeData SID=" + N(SID) + " class=" + T(className) + " dataType=" + N(dataType) +
               " data=" + Data(data, bytes) + " bytes=" + N(bytes) + " tag=" + N(tag));
    }
    void onUnsubscribeResponse(int SID, int reply, int dataType, const char* data, int replyBytes,
                               int replyCode, const char* marketReplyCode, const char* spec,
                               int tag) override {
        record("onUnsubscribeResponse SID=" + N(SID) +
               Answer(reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec, tag));
    }
    void onInquireResponse(int ID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                           const char* marketReplyCode, const char* spec, int tag) override {
        record("onInquireResponse ID=" + N(ID) +
               Answer(reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec, tag));
    }
    void onInquireData(int ID, const char* className, int dataType, const char* data, int bytes, int chain,
                       int tag) override {
        record("onInquireData ID=" + N(ID) + " class=" + T(className) + " dataType=" + N(dataType) +
               " data=" + Data(data, bytes) + " bytes=" + N(bytes) + " chain=" + N(chain) + " tag=" + N(tag));
    }
    void onSubscriptionStatus(int SID, int status, int tag) override {
        record("onSubscriptionStatus SID=" + N(SID) + " status=" + N(status) + " tag=" + N(tag));
    }
    void onTransactionStatus(int TID, int status, int tag) override {
        record("onTransactionStatus TID=" + N(TID) + " status=" + N(status) + " tag=" + N(tag));
    }
    void onListenerConnection(int conn, int status, int tag) override {
        record("onListenerConnection conn=" + N(conn) + " status=" + N(status) + " tag=" + N(tag));
    }
    // The unnamed parameter is left out of the recorded line, so a test cannot see its value
    // there.
    void onContextActivationRequest(int conn, const char* context, const char* user, const char*,
                                    int tag) override {
        record("onContextActivationRequest conn=" + N(conn) + " context=" + T(context) + " user=" + T(user) +
               " tag=" + N(tag));
    }
    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override {
        record("onSubmitRequest conn=" + N(conn) + Request(TID, className, dataType, data, bytes, tag));
    }
    void onDestroyTransactionRequest(int conn, int TID, int tag) override {
        record("onDestroyTransactionRequest conn=" + N(conn) + " TID=" + N(TID) + " tag=" + N(tag));
    }
    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        record("onSubscribeRequest conn=" + N(conn) + Request(SID, className, dataType, data, bytes, tag));
    }
    void onUnsubscribeRequest(int conn, int SID, int tag) override {
        record("onUnsubscribeRequest conn=" + N(conn) + " SID=" + N(SID) + " tag=" + N(tag));
    }
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int tag) override {
        record("onInquireRequest conn=" + N(conn) + Request(ID, className, dataType, data, bytes, tag));
    }
    void onServiceConnectionStatus(int status, int tag) override {
        record("onServiceConnectionStatus status=" + N(status) + " tag=" + N(tag));
    }
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override { record("onBusGroupMembership"); }
    // Unlike the subscribe and inquire data lines, this one and onBusPrivateData carry no bytes
    // field; the length shows only through the data text.
    void onBusGroupData(const char* group, int dataType, const char* data, int bytes, int tag) override {
        record("onBusGroupData group=" + T(group) + " dataType=" + N(dataType) +
               " data=" + Data(data, bytes) + " tag=" + N(tag));
    }
    void onBusPrivateData(const char* member, const char* className, int dataType, const char* data,
                          int bytes, int tag) override {
        record("onBusPrivateData member=" + T(member) + " class=" + T(className) +
               " dataType=" + N(dataType) + " data=" + Data(data, bytes) + " tag=" + N(tag));
    }
    void onInquireRequestEx(int conn, int ID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        record("onInquireRequestEx conn=" + N(conn) + Request(ID, className, dataType, data, bytes, tag));
    }

private:
    static std::string N(long v) { return std::to_string(v); }
    // Building a std::string from a null pointer is undefined, so null gets its own marker, which
    // also keeps it apart from an empty string.
    static std::string T(const char* text) { return text != nullptr ? std::string(text) : "<null>"; }
    // The common tail of the four response callbacks. It starts with a space because the caller
    // has just written its id, giving "onSubmitResponse TID=7 reply=0 dataType=...".
    static std::string Answer(int reply, int dataType, const char* data, int bytes, int replyCode,
                              const char* marketReplyCode, const char* spec, int tag) {
        return " reply=" + N(reply) + " dataType=" + N(dataType) + " data=" + Data(data, bytes) +
               " bytes=" + N(bytes) + " replyCode=" + N(replyCode) + " market=" + T(marketReplyCode) +
               " spec=" + T(spec) + " tag=" + N(tag);
    }
    // The common tail of the request callbacks that carry data. The id is written as "id=" whether
    // it came in as TID, SID or ID, so "onSubmitRequest conn=3 id=9" is what a test has to look
    // for.
    static std::string Request(int id, const char* className, int dataType, const char* data, int bytes,
                               int tag) {
        return " id=" + N(id) + " class=" + T(className) + " dataType=" + N(dataType) +
               " data=" + Data(data, bytes) + " bytes=" + N(bytes) + " tag=" + N(tag);
    }
    // Runs on the thread that delivered the callback, or on the test's own thread when called
    // through note().
    void record(const std::string& line) {
        CallbackEvent event{line, ThreadId()};
        std::shared_ptr<Hook> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back(event);
            // Copying the pointer under the lock keeps this hook alive until it returns, even if
            // setHook() swaps it meanwhile.
            hook = m_hook;
        }
        // Waiters are woken before the hook runs, so a test can return from a wait while the hook
        // for that same event is still busy.
        m_changed.notify_all();
        // The pointer is null until setHook() is first called, and holds an empty function after
        // setHook(nullptr), so both are tested. The mutex is not recursive; calling the hook
        // outside it lets the hook use events(), clear() or setHook(). A hook that calls note()
        // enters record() again and is itself called again, so it needs a condition that ends
        // this.
        if (hook && *hook)
            (*hook)(event);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<CallbackEvent> m_events;
    std::shared_ptr<Hook> m_hook;
};

}  // namespace mireltest
