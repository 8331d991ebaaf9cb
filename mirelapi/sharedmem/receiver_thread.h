// A listener thread that reads the client rings of up to 32 connections and
// checks that their clients live.
//
// It sleeps in one wait on the data events of all its connections and on a
// doorbell of its own, which AddReceiver rings, so a new connection is
// served at once; every wake drains every ring, and a wait that times out
// (after a third of the keep-alive time-out) checks every client's tick.
//
// Threads: AddReceiver and RemoveReceiver may be called from any thread, the
// owner's KeepAliveTimeout included (which runs on this thread). Records are
// processed without the thread's lock; a receiver removed meanwhile is
// deleted once the pass that holds it is over.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/named_objects.h"

class CIPC_SM_ServerReceiver;

class CIPC_SM_ServerReceiverThread {
public:
    static constexpr int MAX_RECEIVERS = 32;

    CIPC_SM_ServerReceiverThread() = default;
    // Stops the thread, waits for it and deletes every receiver.
    virtual ~CIPC_SM_ServerReceiverThread();
    CIPC_SM_ServerReceiverThread(const CIPC_SM_ServerReceiverThread&) = delete;
    CIPC_SM_ServerReceiverThread& operator=(const CIPC_SM_ServerReceiverThread&) = delete;

    bool Start();
    // Takes the receiver; refuses (and deletes it) when the thread serves 32
    // connections already.
    bool AddReceiver(int n, CIPC_SM_ServerReceiver* receiver);
    void RemoveReceiver(int n);
    int ReceiverCount();
    bool Running() const { return m_thread != 0; }
    // The thread's kernel id, once started.
    unsigned long ThreadId() const { return m_threadId; }

private:
    using Receivers = std::map<int, std::shared_ptr<CIPC_SM_ServerReceiver>>;

    static unsigned ThreadMain(void* self);
    void ThreadLoop();
    // Whether r is still the receiver of its connection.
    bool Holds(const CIPC_SM_ServerReceiver* r);

    std::mutex m_lock;
    Receivers m_receivers;
    CSmDoorbell m_doorbell;
    std::atomic<bool> m_stop{false};
    unsigned m_thread = 0;
    unsigned long m_threadId = 0;
};
