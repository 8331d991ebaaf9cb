// Helpers for tests that run a real sender and a real receiver: handlers that
// record every callback with the thread it came on, and a fixture that
// connects both on the loopback interface and waits until each side has
// reported the channel to the other.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex_support.h"
#include "receiver.h"

namespace halvex_test {

// Recorder::Channel fills this by position in a braced list, so the order of the fields must stay
// in step with it.
struct ChannelCall {
    std::string peer;
    HalvexApi_Role_t role;
    int membership;
    std::thread::id thread;
};

// One record type serves both kinds of published data; the group alone tells them apart, so they
// stay in one list in the order they came.
struct DataCall {
    std::string sender;
    std::string group;  // empty for channel data
    int type;
    std::string data;
    std::thread::id thread;
};

struct PrivateCall {
    std::string peer;
    int type;
    std::string data;
    std::thread::id thread;
};

// Every callback either role can get, kept in order.
class Recorder {
public:
    // Runs inside the callback itself, so get_id() names the thread the callback came on. The
    // names are copied into strings, so the record doesn't depend on the caller's pointers
    // afterwards.
    void Membership(const char* group, const char* member, HalvexApi_Role_t role, int membership) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_groups.push_back({group, member, role, membership, std::this_thread::get_id()});
    }
    void Channel(const char* peer, HalvexApi_Role_t role, int membership) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channels.push_back({peer, role, membership, std::this_thread::get_id()});
    }
    // The payload is copied by length, not up to a zero byte, so binary data is kept whole. The
    // length must not be negative: the cast to size_t would turn it into a huge size.
    void Private(const char* peer, int type, const void* data, int length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_private.push_back({peer, type,
                             std::string(static_cast<const char*>(data), static_cast<size_t>(length)),
                             std::this_thread::get_id()});
    }
    void Data(const char* sender, const char* group, int type, const void* data, int length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Channel data comes with a null group, and a std::string must not be built from a null
        // pointer, so null is stored as the empty string.
        m_data.push_back({sender, group != nullptr ? group : "", type,
                          std::string(static_cast<const char*>(data), static_cast<size_t>(length)),
                          std::this_thread::get_id()});
    }

    // Like the other getters, returns a copy made under the lock, so a test can walk the list
    // while callbacks on other threads go on adding to it.
    std::vector<MembershipCall> Groups() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_groups;
    }
    std::vector<ChannelCall> Channels() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_channels;
    }
    std::vector<PrivateCall> PrivateData() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_private;
    }
    std::vector<DataCall> Data() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    // Gives the count without copying each payload, which matters to WaitData because its
    // condition may be checked many times.
    size_t DataCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data.size();
    }

    // Waits for a channel report about peer with this membership.
    bool WaitChannel(const std::string& peer, int membership, int timeoutMs = WAIT_MS) {
        return WaitUntil(
            [&] {
                // Channels() takes the mutex itself, so this condition must run without it:
                // std::mutex can't be locked twice by one thread.
                for (const ChannelCall& c : Channels()) {
                    // The whole history is searched, and nothing is ever removed from it. A report
                    // from before the call satisfies the wait at once, so waiting for a second
                    // identical report needs a count instead.
                    if (c.peer == peer && c.membership == membership) {
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
    // Counts the reports of every peer and both joins and leaves since the recorder was made, not
    // the channels open now.
    bool WaitChannelCount(size_t count, int timeoutMs = WAIT_MS) {
        return WaitUntil([&] { return Channels().size() >= count; }, timeoutMs);
    }
    // The first channel report of any peer with this membership.
    bool WaitAnyChannel(int membership, ChannelCall& out, int timeoutMs = WAIT_MS) {
        return WaitUntil(
            [&] {
                for (const ChannelCall& c : Channels()) {
                    if (c.membership == membership) {
                        // Written only on a match, so after a time-out the caller's record is as
                        // it was.
                        out = c;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
    bool WaitGroup(const std::string& group, const std::string& member, int membership,
                   int timeoutMs = WAIT_MS) {
        return WaitUntil([&] { return CountGroup(group, member, membership) > 0; }, timeoutMs);
    }
    // Counts repeats too, so a test can tell one report from a duplicate. The role is not
    // compared.
    int CountGroup(const std::string& group, const std::string& member, int membership) {
        int n = 0;
        for (const MembershipCall& m : Groups()) {
            if (m.group == group && m.member == member && m.membership == membership) {
                ++n;
            }
        }
        return n;
    }
    // Gives the earliest private message of this type from any peer; a later one of the same type
    // is never returned.
    bool WaitPrivate(int type, PrivateCall& out, int timeoutMs = WAIT_MS) {
        return WaitUntil(
            [&] {
                for (const PrivateCall& p : PrivateData()) {
                    if (p.type == type) {
                        out = p;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
    // Channel and group data count together: after 3 channel and 2 group messages, WaitData(5)
    // succeeds. More than count also passes.
    bool WaitData(size_t count, int timeoutMs = WAIT_MS) {
        return WaitUntil([&] { return DataCount() >= count; }, timeoutMs);
    }

private:
    // Guards the four lists below, which callbacks fill while the test's thread reads them.
    std::mutex m_mutex;
    std::vector<MembershipCall> m_groups;
    std::vector<ChannelCall> m_channels;
    std::vector<PrivateCall> m_private;
    std::vector<DataCall> m_data;
};

// The callbacks both roles have, recorded.
template <class Handler>
class RecordingHandler : public Handler {
public:
    int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t role,
                          int membership) override {
        calls.Membership(group, member, role, membership);
        return 0;
    }
    int onChannelMembership(const char* peer, HalvexApi_Role_t role, int membership) override {
        calls.Channel(peer, role, membership);
        return 0;
    }
    int onPrivateData(const char* peer, int type, const void* data, int length) override {
        calls.Private(peer, type, data, length);
        return 0;
    }
    Recorder calls;
};

class BusSenderHandler : public RecordingHandler<CHalvexApi_SenderEventHandler> {};

class BusReceiverHandler : public RecordingHandler<CHalvexApi_ReceiverEventHandler> {
public:
    int onChannelPublishedData(const char* sender, int type, const void* data, int length) override {
        calls.Data(sender, nullptr, type, data, length);
        return 0;
    }
    int onGroupPublishedData(const char* sender, const char* group, int type, const void* data,
                             int length) override {
        calls.Data(sender, group, type, data, length);
        return 0;
    }
};

// A receiver of group:port that joins on 127.0.0.1; null on failure.
inline CHalvexApi_Receiver* ConnectReceiver(const char* name, const std::string& group, int port,
                                            BusReceiverHandler& handler, unsigned keepAliveMs = 0) {
    CHalvexApi_ReceiverInterface* created = nullptr;
    // The receiver is given the handler's address, so the handler must outlive it.
    if (HalvexApi_CreateReceiver(name, group.c_str(), port, &handler, &created) != 1) {
        return nullptr;
    }
    auto* receiver = static_cast<CHalvexApi_Receiver*>(created);
    // Zero means the time-out is left as the receiver set it up.
    if (keepAliveMs != 0) {
        receiver->setKeepAliveTimeout_ms(keepAliveMs);
    }
    // The interface is added first, and connect() is not tried if that fails. The caller gets only
    // null on failure, so the receiver has to be destroyed here.
    if (receiver->addIncomingInterface("127.0.0.1") != 1 || receiver->connect() != 1) {
        HalvexApi_DestroyReceiver(receiver);
        return nullptr;
    }
    return receiver;
}

// The payload "<index>" padded to size bytes, and its index back.
inline std::string Payload(int index, size_t size = 100) {
    std::string text = std::to_string(index);
    // At least one '.' always follows the digits, whatever the size: Payload(7, 3) is "7..", and
    // Payload(1234, 2) grows to "1234." instead of losing digits.
    text.resize(std::max(size, text.size() + 1), '.');
    return text;
}
inline int IndexOf(const std::string& payload) {
    // atoi stops at the first '.', so "42...." gives 42. A payload that doesn't start with a
    // number gives 0, the same as index 0.
    return atoi(payload.c_str());
}

// A sender and a receiver on one group of the loopback interface, each
// having reported the channel to the other.
class BusPair : public HalvexTest {
protected:
    // Both go while the handlers, members of this fixture, still exist. EXPECT rather than ASSERT
    // lets the sender be destroyed even when destroying the receiver fails.
    void TearDown() override {
        if (receiver != nullptr) {
            EXPECT_EQ(HalvexApi_DestroyReceiver(receiver), 1);
        }
        if (sender != nullptr) {
            EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
        }
    }
    unsigned TraceLevel() override { return 3; }

    // Creates the sender (compression and the keep-alive time-out before
    // connect when asked).
    void StartSender(bool compression = false, const char* name = "pub", unsigned keepAliveMs = 0) {
        CHalvexApi_SenderInterface* created = nullptr;
        ASSERT_EQ(HalvexApi_CreateSender(name, group.c_str(), port, 0, &senderHandler, &created), 1);
        // Stored before the steps that can still fail, so TearDown destroys the sender if one of
        // them does.
        sender = static_cast<CHalvexApi_Sender*>(created);
        if (compression) {
            ASSERT_EQ(sender->enableCompression(), 1);
        }
        if (keepAliveMs != 0) {
            ASSERT_EQ(sender->setKeepAliveTimeout_ms(keepAliveMs), 1);
        }
        ASSERT_TRUE(ConnectOnLoopback(sender));
    }
    void StartReceiver(const char* name = "sub", unsigned keepAliveMs = 0) {
        receiver = ConnectReceiver(name, group, port, receiverHandler, keepAliveMs);
        ASSERT_NE(receiver, nullptr);
    }
    // Both sides have reported the channel.
    void WaitForChannel() {
        // Each side's recorder is searched for the other's member name, since one side's report
        // says nothing about the other's. Both sender and receiver must have been started, as
        // their names are read here.
        ASSERT_TRUE(receiverHandler.calls.WaitChannel(sender->memberName(), 1));
        ASSERT_TRUE(senderHandler.calls.WaitChannel(receiver->memberName(), 1));
    }
    void Start(bool compression = false) {
        StartSender(compression);
        StartReceiver();
        WaitForChannel();
    }

    // The channel data received, in order, as payload indexes.
    std::vector<int> ReceivedIndexes() {
        // Group data is left out. Comparing the result with the indexes published shows loss,
        // repeats and reordering at once: 0, 1, 3 means 2 is missing.
        std::vector<int> indexes;
        for (const DataCall& call : receiverHandler.calls.Data()) {
            if (call.group.empty()) {
                indexes.push_back(IndexOf(call.data));
            }
        }
        return indexes;
    }

    BusSenderHandler senderHandler;
    BusReceiverHandler receiverHandler;
    // Owned by the fixture through TearDown. A test that destroys either one itself must set its
    // pointer to null, or it would be destroyed twice.
    CHalvexApi_Sender* sender = nullptr;
    CHalvexApi_Receiver* receiver = nullptr;
};

}  // namespace halvex_test
