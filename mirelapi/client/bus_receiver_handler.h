// CMirelApiBusReceiverEventHandler: the bus events of one client API object.
// The bus library calls it on its own threads (UDP, dispatcher, channel
// threads), several at once. Group data is passed to the owner at once on
// the calling bus thread; membership events and private data are copied
// (bus_event_copy.h) and queued to the handler's own worker, which calls the
// owner one event at a time in arrival order; channel data is dropped.
//
// Each call into the owner holds a use of it (CMirelApiUse), so an owner
// destroyed from inside one of its callbacks is deleted once that call ends.
// The owner sets itself with setOwner before it creates its bus receiver,
// and clears it (setOwner(nullptr)) when it goes: from then on the worker
// only frees what is queued. The handler must not be deleted while its bus
// receiver may still call it, so the owner destroys the receiver first.
// Destruction queues the stop behind what is queued, which is handled first,
// and waits for the worker to end; see deleteSoon for the worker itself.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "halvexapi/halvexapi.h"
#include "kordo/worker.h"

class CMirelApiInstance;

class CMirelApiBusReceiverEventHandler : public CHalvexApi_ReceiverEventHandler,
                                         public Kordo::CInterThreadMsg {
public:
    CMirelApiBusReceiverEventHandler();
    ~CMirelApiBusReceiverEventHandler() override;

    void setOwner(CMirelApiInstance* owner) { m_pAPIInstance.store(owner); }

    // Deletes the handler; called on the handler's own worker (from inside
    // an owner's callback), it cannot wait for itself, so another thread
    // waits for the worker to finish the current event and deletes it.
    static void deleteSoon(CMirelApiBusReceiverEventHandler* handler);
    // True on the handler's worker thread.
    bool onWorkerThread() const;

    int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t role,
                          int membership) override;
    int onChannelMembership(const char* peer, HalvexApi_Role_t role, int membership) override;
    int onPrivateData(const char* peer, int msgType, const void* data, int length) override;
    int onChannelPublishedData(const char* sender, int dataType, const void* data, int length) override;
    int onGroupPublishedData(const char* sender, const char* group, int dataType, const void* data,
                             int length) override;

    void InitInstance() override;
    void ManageMessage(int id, void* p1, void* p2) override;

private:
    // Copy and queue: copy is made by the caller (null when it failed) and
    // queued as id; operation names the callback in the traces.
    void queueCopy(int id, void* copy, const char* operation);

    std::atomic<CMirelApiInstance*> m_pAPIInstance{nullptr};
    std::atomic<std::thread::id> m_workerThread{};
    std::mutex m_handlerMutex;
};
