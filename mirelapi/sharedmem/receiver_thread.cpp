/*
 * Serves the client rings of several connections from one thread. ThreadLoop copies the receivers
 * out of the map under m_lock, sleeps on their data events and the doorbell, then reads them
 * without the lock and hands each record to ProcessData. The copies are shared pointers, so a
 * receiver taken out of the map meanwhile lives until the loop lets go of it. The destructor must
 * not run on the loop's own thread, since it waits for that thread to end.
 */
#include "receiver_thread.h"

#include <vector>

#include "globals.h"
#include "kordo/platform.h"
#include "kordo/threads.h"
#include "ring.h"
#include "trace.h"

namespace {

constexpr unsigned long kIdleWaitMs = 500;
constexpr const char* kCategory = "CIPC_SM_ServerReceiverThread";

}  // namespace

CIPC_SM_ServerReceiverThread::~CIPC_SM_ServerReceiverThread() {
    // The flag goes first, then the doorbell: the loop tests m_stop again once its wait returns.
    m_stop = true;
    m_doorbell.Ring();
    if (m_thread != 0) {
        Kordo::WaitForThreadTerm(m_thread, Kordo::INFINITE);
        m_thread = 0;
    }
    Receivers receivers;
    {
        // Swapped out under the lock but deleted after it, as a receiver's destructor may wait
        // seconds for its ring lock.
        std::lock_guard<std::mutex> guard(m_lock);
        receivers.swap(m_receivers);
    }
    receivers.clear();
    MirelApiTrace(MIRELAPI_TRACE_INFO, "CIPC_SM_ServerReceiverThread::~CIPC_SM_ServerReceiverThread", "OK");
}

bool CIPC_SM_ServerReceiverThread::Start() {
    try {
        const long rc =
            Kordo::ThreadSyncCreate(&CIPC_SM_ServerReceiverThread::ThreadMain, this, &m_thread, &m_threadId);
        if (rc != 0) {
            // Zero keeps Running() false and tells the destructor that there is no thread to wait
            // for.
            m_thread = 0;
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "ThreadSyncCreate error[%ld]", rc);
            return false;
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CIPC_SM_ServerReceiverThread::Start");
        return false;
    }
}

bool CIPC_SM_ServerReceiverThread::AddReceiver(int n, CIPC_SM_ServerReceiver* receiver) {
    // Owned from here on and declared outside the lock's scope, so a refused receiver is deleted
    // after m_lock is released.
    std::shared_ptr<CIPC_SM_ServerReceiver> taken(receiver);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A number already in the map is let through even when full: with 32 held and n among
        // them, its receiver is replaced and the count stays 32.
        if (m_receivers.size() >= MAX_RECEIVERS && m_receivers.count(n) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory,
                          "AddReceiver refused: %d connections served. conn[%d]", MAX_RECEIVERS, n);
            return false;
        }
        m_receivers[n] = std::move(taken);
    }
    m_doorbell.Ring();
    return true;
}

void CIPC_SM_ServerReceiverThread::RemoveReceiver(int n) {
    // Declared before the guard and so destroyed after it: if this is the last reference, the
    // receiver is deleted without m_lock held.
    std::shared_ptr<CIPC_SM_ServerReceiver> removed;
    std::lock_guard<std::mutex> guard(m_lock);
    if (auto it = m_receivers.find(n); it != m_receivers.end()) {
        removed = std::move(it->second);
        m_receivers.erase(it);
    }
}

int CIPC_SM_ServerReceiverThread::ReceiverCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_receivers.size());
}

bool CIPC_SM_ServerReceiverThread::Holds(const CIPC_SM_ServerReceiver* r) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Pointers are compared because the number may have passed to a new receiver since the
    // snapshot. r is dereferenced, so the caller must hold a reference to it.
    const auto it = m_receivers.find(r->ConnectionNumber());
    return it != m_receivers.end() && it->second.get() == r;
}

unsigned CIPC_SM_ServerReceiverThread::ThreadMain(void* self) {
    static_cast<CIPC_SM_ServerReceiverThread*>(self)->ThreadLoop();
    return 0;
}

void CIPC_SM_ServerReceiverThread::ThreadLoop() {
    std::vector<std::shared_ptr<CIPC_SM_ServerReceiver>> snapshot;
    std::vector<uint32_t*> words;
    snapshot.reserve(MAX_RECEIVERS);
    words.reserve(MAX_RECEIVERS + 1);
    // The owner of a client that stopped stamping reports it and removes it;
    // it is not touched again in this pass.
    auto checkAlive = [&](std::shared_ptr<CIPC_SM_ServerReceiver>& r) {
        if (!r->CheckKeepAlive()) {
            // r keeps the receiver alive through the call even when the owner removes it from the
            // map; the reset afterwards may then delete it.
            CIPC_SM_ServerReceiver* raw = r.get();
            MirelApiGuarded("CIPC_SM_ServerReceiverThread::ThreadLoop",
                            [&] { raw->Owner()->KeepAliveTimeout(raw, raw->ConnectionNumber()); });
            r.reset();
        }
    };
    while (!m_stop.load()) {
        snapshot.clear();
        words.clear();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& [n, r] : m_receivers) {
                snapshot.push_back(r);
                words.push_back(r->DataEventWord());
            }
        }
        words.push_back(m_doorbell.Word());
        if (snapshot.empty()) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, kCategory, "ThreadLoop. 0 clients connected");
            SmWaitAny(words.data(), 1, kIdleWaitMs);
            continue;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, kCategory, "ThreadLoop. %d client(s) connected",
                      static_cast<int>(snapshot.size()));
        const int timeout = MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
        // At least 1 ms: a time-out of 3000 gives a wait of 1000, one of 2 gives 1.
        const unsigned long wait = timeout >= 3 ? static_cast<unsigned long>(timeout) / 3 : 1;
        const int woken = SmWaitAny(words.data(), static_cast<unsigned>(words.size()), wait);
        if (m_stop.load()) {
            break;
        }
        if (woken == -1) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, kCategory, "ThreadLoop. 0 messages received");
            for (auto& r : snapshot) {
                checkAlive(r);
            }
        } else {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, kCategory, "ThreadLoop. received new messages");
        }
        // Every wake drains every ring, in passes until one finds nothing.
        for (bool found = true; found && !m_stop.load();) {
            found = false;
            // One record from each receiver per pass, so a full ring does not hold up the others:
            // with three records in one ring and one in another, both are read from in the first
            // pass, and the fourth finds nothing and ends the loop.
            for (auto& r : snapshot) {
                if (r == nullptr || !Holds(r.get())) {
                    r.reset();
                    continue;
                }
                SmSlot* slot = nullptr;
                if (r->GetMessage(slot) == 0) {
                    CIPC_SM_ServerReceiver* raw = r.get();
                    MirelApiGuarded("CIPC_SM_ServerReceiverThread::ThreadLoop",
                                    [&] { raw->ProcessData(slot); });
                    found = true;
                } else {
                    checkAlive(r);
                }
            }
        }
    }
}
