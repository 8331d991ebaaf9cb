// CMirelApiBusSenderEventHandler: the bus events of one bus-mode listener.
// The bus library calls it on its own threads (UDP, dispatcher, retrieval
// threads), several at once. Group membership and private data are copied
// (bus_event_copy.h) and queued to the handler's own worker, which calls the
// listener one event at a time in arrival order; channel membership is not
// the listener's business and is ignored.
//
// The listener sets itself with setListener before it creates its sender.
// While no listener is set, group membership is dropped silently and private
// data with a trace; the worker only frees what is queued. On stop the
// listener destroys its sender first, then deletes the handler: destruction
// clears the listener, queues the stop behind what is queued and waits for
// the worker to end, so no event reaches the listener afterwards. Deleted
// from inside one of the listener's callbacks (on the worker itself), it
// cannot wait for itself: another thread waits and deletes it (deleteSoon).
#pragma once

#include <atomic>
#include <thread>

#include "halvexapi/halvexapi.h"
#include "kordo/worker.h"

class CMirelApiListenerInstance;

class CMirelApiBusSenderEventHandler : public CHalvexApi_SenderEventHandler, public Kordo::CInterThreadMsg {
public:
    CMirelApiBusSenderEventHandler();
    ~CMirelApiBusSenderEventHandler() override;

    void setListener(CMirelApiListenerInstance* listener) { m_pListenerInstance.store(listener); }

    // Clears the listener and deletes the handler, at once or, on the
    // handler's own worker, once the current event has returned.
    static void deleteSoon(CMirelApiBusSenderEventHandler* handler);

    int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t role,
                          int membership) override;
    int onChannelMembership(const char* peer, HalvexApi_Role_t role, int membership) override;
    int onPrivateData(const char* peer, int msgType, const void* data, int length) override;

    void InitInstance() override;
    void ManageMessage(int id, void* p1, void* p2) override;

private:
    bool onWorkerThread() const;

    std::atomic<CMirelApiListenerInstance*> m_pListenerInstance{nullptr};
    std::atomic<std::thread::id> m_workerThread{};
};
