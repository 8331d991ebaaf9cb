/*
 * Carries bus events from the library's threads to one listener by way of a queue and a worker
 * thread. The callbacks return at once after queueing a copy of what they were given;
 * ManageMessage then reads each copy, calls the listener and frees it. Both sides share one atomic
 * listener pointer, and clearing it turns all later events into copies that are only freed.
 */
#include "bus_sender_handler.h"

#include <cstdlib>

#include "bus_event_copy.h"
#include "listener_instance.h"
#include "trace.h"

namespace {

constexpr int kNodesPerBlock = 10;
constexpr int kStop = 0;

}  // namespace

CMirelApiBusSenderEventHandler::CMirelApiBusSenderEventHandler() : Kordo::CInterThreadMsg(kNodesPerBlock) {
    StartThread();
}

CMirelApiBusSenderEventHandler::~CMirelApiBusSenderEventHandler() {
    m_pListenerInstance.store(nullptr);
    // What is queued before the stop is handled (only freed) first.
    QueueMessage(kStop, nullptr, nullptr);
    // 0x102 is the Windows WAIT_TIMEOUT value, so the wait repeats in steps of 10 s until the
    // worker has ended; it still uses this object until then.
    while (WaitForThreadTerm(10000) == 0x102) {
    }
}

void CMirelApiBusSenderEventHandler::InitInstance() {
    m_workerThread.store(std::this_thread::get_id());
}

bool CMirelApiBusSenderEventHandler::onWorkerThread() const {
    return m_workerThread.load() == std::this_thread::get_id();
}

void CMirelApiBusSenderEventHandler::deleteSoon(CMirelApiBusSenderEventHandler* handler) {
    if (handler == nullptr) {
        return;
    }
    // Cleared before the choice of thread: on the detached path the caller goes on at once and may
    // destroy the listener while events are still queued.
    handler->setListener(nullptr);
    if (!handler->onWorkerThread()) {
        delete handler;
        return;
    }
    std::thread([handler] { delete handler; }).detach();
}

int CMirelApiBusSenderEventHandler::onGroupMembership(const char* group, const char* member,
                                                      HalvexApi_Role_t role, int membership) {
    MirelApiGuarded("CMirelApiBusSenderEventHandler::onGroupMembership", [&] {
        // Checked here to spare the copy, and again on the worker, since the listener may be
        // cleared while the event waits.
        if (m_pListenerInstance.load() == nullptr) {
            return;
        }
        MirelApiQueueBusEvent(
            *this, MIRELAPI_BUS_EVENT_GROUP_MEMBERSHIP,
            MirelApiCopyGroupMembership(group, member, static_cast<int32_t>(role), membership),
            "CMirelApiBusSenderEventHandler::onGroupMembership()");
    });
    return 1;
}

int CMirelApiBusSenderEventHandler::onChannelMembership(const char*, HalvexApi_Role_t, int) {
    return 1;
}

int CMirelApiBusSenderEventHandler::onPrivateData(const char* peer, int msgType, const void* data,
                                                  int length) {
    MirelApiGuarded("CMirelApiBusSenderEventHandler::onPrivateData", [&] {
        if (m_pListenerInstance.load() == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                          "(m_pListenerInstance == NULL) [CMirelApiBusSenderEventHandler::onPrivateData()]");
            return;
        }
        MirelApiQueueBusEvent(*this, MIRELAPI_BUS_EVENT_PRIVATE_DATA,
                              MirelApiCopyPrivateData(peer, msgType, data, length),
                              "CMirelApiBusSenderEventHandler::onPrivateData()");
    });
    return 1;
}

void CMirelApiBusSenderEventHandler::ManageMessage(int id, void* p1, void*) {
    MirelApiGuarded("CMirelApiBusSenderEventHandler::ManageMessage()", [&] {
        MirelApiBusEvent event;
        // Channel membership is not queued by this class, so its id counts as invalid here.
        if (id == MIRELAPI_BUS_EVENT_CHANNEL_MEMBERSHIP || !event.read(id, p1)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "",
                          "Invalid message [CMirelApiBusSenderEventHandler::ManageMessage()]");
            return;
        }
        CMirelApiListenerInstance* listener = m_pListenerInstance.load();
        if (listener == nullptr) {
            return;
        }
        if (id == MIRELAPI_BUS_EVENT_GROUP_MEMBERSHIP) {
            listener->onGroupMembership(event.group, event.peer, event.role, event.membership);
        } else {
            listener->onBusPrivateData(event.peer, event.messageType, event.data, event.length);
        }
    });
    // Outside the guarded part, so the copy is also freed after an early return or an exception.
    std::free(p1);
}
