// A consumer's side of the engine's reply interface for tests: every reply
// becomes one line, in order ("answer", "status", "data", "inquire",
// "inquire-data"), with ESC written "|" and EM "=". Registered under its
// identity for its lifetime. Hold() makes the next data replies wait until
// Release(), to keep a sheet's pass inside a send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/reply_connection.h"
#include "engine/request_registry.h"
#include "wait_for.h"

// Turns each reply callback into a text line appended to one list under a mutex, so a test can
// compare the whole exchange as strings. Replies may come from other threads, while the test polls
// with WaitLines or takes a copy through Lines. Only notifyData can block: a test calls Hold,
// triggers the data, uses WaitHeld to know a sender is stopped inside the call, then calls
// Release.
class RecordingReplyConnection : public Tabrix::IReplyConnection {
public:
    explicit RecordingReplyConnection(int32_t id) : m_id(id) {
        Tabrix::ReplyConnections().Register(id, *this);
    }
    ~RecordingReplyConnection() override { Gone(); }
    int32_t Id() const { return m_id; }
    // The connection leaves the registry (its loss).
    void Gone() {
        // Comes first so that a sender stopped in notifyData can go on; after a Hold nothing else
        // would wake it.
        Release();
        Tabrix::ReplyConnections().Unregister(m_id);
    }

    int subscribeResponse(int32_t sid, int32_t reply, int32_t code, const char* text) override {
        // For example, sid 7, reply 0, code 0 and text "OK" give "answer 7 0 0 OK". The text must
        // not be null, as it is appended to a std::string.
        return Add("answer " + std::to_string(sid) + " " + std::to_string(reply) + " " +
                   std::to_string(code) + " " + text);
    }
    int subscriptionStatus(int32_t sid, int32_t status) override {
        return Add("status " + std::to_string(sid) + " " + Tabrix::SubscriptionStatusName(status));
    }
    int inquireResponse(int32_t id, int32_t reply, int32_t code, const char* text) override {
        return Add("inquire " + std::to_string(id) + " " + std::to_string(reply) + " " +
                   std::to_string(code) + " " + text);
    }
    int inquireData(int32_t id, const char* className, const char* data, int32_t chain) override {
        return Add("inquire-data " + std::to_string(id) + " " + className + " " + Visible(data) + " " +
                   std::to_string(chain));
    }
    int notifyData(int32_t sid, const char* className, const char* data) override {
        std::unique_lock<std::mutex> held(m_mutex);
        if (m_hold) {
            m_waiting = true;
            m_changed.notify_all();
            // The wait gives up the mutex, so Lines, Release and the other replies still work
            // meanwhile.
            m_changed.wait(held, [&] { return !m_hold; });
            m_waiting = false;
        }
        // Added only after the hold ends, so replies recorded during it stand before this line.
        m_lines.push_back("data " + std::to_string(sid) + " " + className + " " + Visible(data));
        return 1;
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> held(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> held(m_mutex);
        m_lines.clear();
    }
    bool WaitLines(size_t count) {
        // Counts lines since the last Clear, and more than count also passes.
        return WaitFor([&] { return Lines().size() >= count; });
    }
    void Hold() {
        std::lock_guard<std::mutex> held(m_mutex);
        m_hold = true;
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> held(m_mutex);
        // Returns at once if a sender is already waiting, and false when the time runs out.
        return m_changed.wait_for(held, std::chrono::milliseconds(kTestWaitMs), [&] { return m_waiting; });
    }
    void Release() {
        std::lock_guard<std::mutex> held(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }

    static std::string Visible(const std::string& data) {
        std::string text = data;
        // A record "\x1BBid\x195\x1B" becomes "|Bid=5|".
        for (char& c : text)
            c = c == '\x1B' ? '|' : c == '\x19' ? '=' : c;
        return text;
    }

private:
    // Ignores m_hold, so answers and statuses are recorded even during a hold.
    int Add(std::string line) {
        std::lock_guard<std::mutex> held(m_mutex);
        m_lines.push_back(std::move(line));
        return 1;
    }

    const int32_t m_id;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_hold = false;
    bool m_waiting = false;
};
