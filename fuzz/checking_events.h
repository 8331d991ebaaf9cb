// The event manager of the fuzz targets that drive whole connections. Every
// callback reads what it is given in full: texts to their NUL, data through
// its byte count, and the NUL that the library promises after the data. It
// counts the connection reports that the targets wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mirelapi/mirelapi.h"

namespace fuzzinput {

// Turns the library's callbacks into memory reads and two counters. Callbacks that carry texts or
// data go through text and payload, which touch the bytes so that a sanitizer build notices a bad
// pointer or length. Connection reports go through report, which counts them under m_lock and
// wakes the threads blocked in waitForUps or waitForDowns. The counts only grow, so a target notes
// ups() and downs() before it starts a connection and then waits for the noted value plus one.
class CheckingEvents : public CMirelApiEventManager {
public:
    // Connection reports so far: the client's (onConnectionStatus) and the
    // listener's (onListenerConnection) alike.
    int ups() {
        // report may be changing the count on a library thread while the target's thread asks for
        // it.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ups;
    }
    int downs() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_downs;
    }
    // Wait up to ms for at least `count` reports of the kind.
    bool waitForUps(int count, int ms) {
        // The predicate is tested before the first sleep and after each wake-up, so a report that
        // came before this call still counts and a spurious wake-up does not end the wait. With
        // m_ups already at 5, waitForUps(5, ms) returns true at once; on a time-out with m_ups at
        // 4 it returns false.
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_ups >= count; });
    }
    bool waitForDowns(int count, int ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_downs >= count; });
    }

    void onConnectionStatus(int status, int) override { report(status); }
    void onServiceOperationalStatus(int, int, const char* market, const char* member, int) override {
        text(market);
        text(member);
    }
    // Carries only integers, so there is no memory to read.
    void onGatewayContextStatus(int, int) override {}
    void onSubmitResponse(int, int, int, const char* data, int bytes, int, const char* marketReplyCode,
                          const char* spec, int) override {
        answer(data, bytes, marketReplyCode, spec);
    }
    void onSubscribeResponse(int, int, int, const char* data, int bytes, int, const char* marketReplyCode,
                             const char* spec, int) override {
        answer(data, bytes, marketReplyCode, spec);
    }
    void onSubscribeData(int, const char* className, int, const char* data, int bytes, int) override {
        text(className);
        payload(data, bytes);
    }
    void onUnsubscribeResponse(int, int, int, const char* data, int bytes, int, const char* marketReplyCode,
                               const char* spec, int) override {
        answer(data, bytes, marketReplyCode, spec);
    }
    void onInquireResponse(int, int, int, const char* data, int bytes, int, const char* marketReplyCode,
                           const char* spec, int) override {
        answer(data, bytes, marketReplyCode, spec);
    }
    void onInquireData(int, const char* className, int, const char* data, int bytes, int, int) override {
        text(className);
        payload(data, bytes);
    }
    void onSubscriptionStatus(int, int, int) override {}
    void onTransactionStatus(int, int, int) override {}
    // The status is the second argument here, while onConnectionStatus gets it first.
    void onListenerConnection(int, int status, int) override { report(status); }
    void onContextActivationRequest(int, const char* context, const char* user, const char* password,
                                    int) override {
        text(context);
        text(user);
        text(password);
    }
    void onSubmitRequest(int, int, const char* className, int, const char* data, int bytes, int) override {
        text(className);
        payload(data, bytes);
    }
    void onDestroyTransactionRequest(int, int, int) override {}
    void onSubscribeRequest(int, int, const char* className, int, const char* data, int bytes, int) override {
        text(className);
        payload(data, bytes);
    }
    void onUnsubscribeRequest(int, int, int) override {}
    void onInquireRequest(int, int, const char* className, int, const char* data, int bytes, int) override {
        text(className);
        payload(data, bytes);
    }
    void onServiceConnectionStatus(int, int) override {}
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override {}
    void onBusGroupData(const char* group, int, const char* data, int bytes, int) override {
        text(group);
        payload(data, bytes);
    }
    void onBusPrivateData(const char* member, const char* className, int, const char* data, int bytes,
                          int) override {
        text(member);
        text(className);
        payload(data, bytes);
    }
    void onInquireRequestEx(int, int, const char* className, int, const char* data, int bytes, int) override {
        text(className);
        payload(data, bytes);
    }

private:
    // Aborts in every build, unlike assert under NDEBUG, so that the run stops on the input that
    // broke the rule.
    static void check(bool condition) {
        if (!condition) {
            std::abort();
        }
    }
    // Null passes as an absent text. For the rest, strlen has to find the NUL, and adding its
    // result to m_read gives the read a use.
    void text(const char* s) {
        if (s != nullptr) {
            m_read += std::strlen(s);
        }
    }
    // Null data is accepted only with a count of 0. Data that is not null needs bytes + 1 readable
    // bytes: for "abc" with a count of 3, the loop reads indexes 0 to 2 and data[3] must be the
    // NUL. A count of 0 with a pointer still requires a NUL at data[0].
    void payload(const char* data, int bytes) {
        check(bytes >= 0);
        if (data == nullptr) {
            check(bytes == 0);
            return;
        }
        for (int i = 0; i < bytes; ++i) {
            // Without the cast, bytes from 0x80 up would be sign-extended to huge size_t values
            // where char is signed.
            m_read += static_cast<unsigned char>(data[i]);
        }
        check(data[bytes] == '\0');
    }
    void answer(const char* data, int bytes, const char* marketReplyCode, const char* spec) {
        payload(data, bytes);
        text(marketReplyCode);
        text(spec);
    }
    // A status that is neither UP nor DOWN changes no count; the waiters it wakes find their
    // predicate unchanged and sleep on.
    void report(int status) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (status == MIRELAPI_STATUS_UP) {
            ++m_ups;
        } else if (status == MIRELAPI_STATUS_DOWN) {
            ++m_downs;
        }
        // Waiters for ups and for downs share this condition variable, so notify_one could wake
        // the wrong one and leave the other asleep.
        m_changed.notify_all();
    }

    // Guards m_ups and m_downs; m_read is added to without it and is atomic for that reason.
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_ups = 0;
    int m_downs = 0;
    // Callbacks of one object may run on several library threads.
    std::atomic<size_t> m_read{0};
};

}  // namespace fuzzinput
