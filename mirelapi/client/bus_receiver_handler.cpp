/*
 * Turns bus library callbacks into calls on the owning API object by two routes. Group data goes
 * straight through on the calling bus thread, while group and channel memberships and private data
 * are copied, queued and replayed by ManageMessage on the worker. Both routes load the owner
 * pointer and hold a use of it before calling it. The constructor starts the worker before an
 * owner is set; deleteSoon clears the owner first and then picks a thread that can wait for the
 * worker to end.
 */
#include "bus_receiver_handler.h"

#include <cstdlib>
#include <thread>

#include "api_factory.h"
#include "api_instance.h"
#include "bus_event_copy.h"
#include "trace.h"

namespace {

constexpr int kNodesPerBlock = 10;
constexpr int kStop = 0;

void TraceNoOwner(const char* operation) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                  "(m_pAPIInstance == NULL) [CMirelApiBusReceiverEventHandler::%s()]", operation);
}

std::thread::id CurrentThread() {
    return std::this_thread::get_id();
}

}  // namespace

CMirelApiBusReceiverEventHandler::CMirelApiBusReceiverEventHandler()
    : Kordo::CInterThreadMsg(kNodesPerBlock) {
    // Started in the body, once the members the worker uses are initialised: the owner is null and
    // the thread ID empty.
    StartThread();
}

CMirelApiBusReceiverEventHandler::~CMirelApiBusReceiverEventHandler() {
    // What is queued before the stop is handled first.
    QueueMessage(kStop, nullptr, nullptr);
    // A result of 0x102 repeats the wait; any other ends it. The wait belongs here because the
    // worker still calls this class's ManageMessage, which needs members that are gone after this
    // destructor.
    while (WaitForThreadTerm(10000) == 0x102) {
    }
}

void CMirelApiBusReceiverEventHandler::InitInstance() {
    // Until this has run the stored ID is the empty one, which equals no running thread's ID, so
    // onWorkerThread answers false.
    m_workerThread.store(CurrentThread());
}

bool CMirelApiBusReceiverEventHandler::onWorkerThread() const {
    return m_workerThread.load() == CurrentThread();
}

void CMirelApiBusReceiverEventHandler::deleteSoon(CMirelApiBusReceiverEventHandler* handler) {
    if (handler == nullptr) {
        return;
    }
    // Cleared before the deletion because the destructor lets the queue drain. For example, with
    // three events queued and the handler deleted from inside the first one's callback, that call
    // finishes, and the other two find no owner and are just freed.
    handler->setOwner(nullptr);
    if (!handler->onWorkerThread()) {
        delete handler;
        return;
    }
    // The worker is inside an event; it ends once that event returns.
    std::thread([handler] { delete handler; }).detach();
}

void CMirelApiBusReceiverEventHandler::queueCopy(int id, void* copy, const char* operation) {
    MirelApiQueueBusEvent(*this, id, copy, operation);
}

int CMirelApiBusReceiverEventHandler::onGroupMembership(const char* group, const char* member,
                                                        HalvexApi_Role_t role, int membership) {
    MirelApiGuarded("CMirelApiBusReceiverEventHandler::onGroupMembership", [&] {
        // Shared with onPrivateData: the owner check, the copy and the queueing are one step, so
        // these two callbacks queue one at a time when bus threads overlap.
        std::lock_guard<std::mutex> guard(m_handlerMutex);
        if (m_pAPIInstance.load() == nullptr) {
            TraceNoOwner("onGroupMembership");
            return;
        }
        queueCopy(MIRELAPI_BUS_EVENT_GROUP_MEMBERSHIP,
                  MirelApiCopyGroupMembership(group, member, static_cast<int32_t>(role), membership),
                  "CMirelApiBusReceiverEventHandler::onGroupMembership()");
    });
    // The bus gets 1 even when the event was dropped for want of an owner.
    return 1;
}

int CMirelApiBusReceiverEventHandler::onChannelMembership(const char* peer, HalvexApi_Role_t role,
                                                          int membership) {
    MirelApiGuarded("CMirelApiBusReceiverEventHandler::onChannelMembership", [&] {
        if (m_pAPIInstance.load() == nullptr) {
            TraceNoOwner("onChannelMembership");
            return;
        }
        queueCopy(MIRELAPI_BUS_EVENT_CHANNEL_MEMBERSHIP,
                  MirelApiCopyChannelMembership(peer, static_cast<int32_t>(role), membership),
                  "CMirelApiBusReceiverEventHandler::onChannelMembership()");
    });
    return 1;
}

int CMirelApiBusReceiverEventHandler::onPrivateData(const char* peer, int msgType, const void* data,
                                                    int length) {
    MirelApiGuarded("CMirelApiBusReceiverEventHandler::onPrivateData", [&] {
        std::lock_guard<std::mutex> guard(m_handlerMutex);
        if (m_pAPIInstance.load() == nullptr) {
            TraceNoOwner("onPrivateData");
            return;
        }
        queueCopy(MIRELAPI_BUS_EVENT_PRIVATE_DATA, MirelApiCopyPrivateData(peer, msgType, data, length),
                  "CMirelApiBusReceiverEventHandler::onPrivateData()");
    });
    return 1;
}

int CMirelApiBusReceiverEventHandler::onChannelPublishedData(const char*, int, const void*, int) {
    return 1;  // channel data is not for API objects
}

int CMirelApiBusReceiverEventHandler::onGroupPublishedData(const char* sender, const char* group,
                                                           int dataType, const void* data, int length) {
    MirelApiGuarded("CMirelApiBusReceiverEventHandler::onGroupPublishedData", [&] {
        CMirelApiInstance* owner = m_pAPIInstance.load();
        if (owner == nullptr) {
            TraceNoOwner("onGroupPublishedData");
            return;
        }
        // Held while the owner works: an application that destroys it from
        // a callback here leaves the deletion to the end of this call.
        CMirelApiUse use(owner);
        if (!use) {
            return;
        }
        // No handler lock is held here and nothing is copied, so the owner can be entered by
        // several bus threads at once and while the worker is calling it.
        owner->onBusGroupPublishedData(sender, group, dataType, data, length);
    });
    return 1;
}

void CMirelApiBusReceiverEventHandler::ManageMessage(int id, void* p1, void*) {
    MirelApiGuarded("CMirelApiBusReceiverEventHandler::ManageMessage()", [&] {
        MirelApiBusEvent event;
        if (!event.read(id, p1)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "",
                          "Invalid message [CMirelApiBusReceiverEventHandler::ManageMessage()]");
            return;
        }
        // Loaded once per event: clearing the owner meanwhile does not affect the call under way,
        // which the use covers, but only the events after it.
        CMirelApiInstance* owner = m_pAPIInstance.load();
        CMirelApiUse use(owner);
        if (!use) {
            return;  // no owner, or one being destroyed
        }
        switch (id) {
            case MIRELAPI_BUS_EVENT_GROUP_MEMBERSHIP:
                owner->onBusGroupMembership(event.group, event.peer, event.role, event.membership);
                break;
            case MIRELAPI_BUS_EVENT_CHANNEL_MEMBERSHIP:
                owner->onChannelMembership(event.peer, event.role, event.membership);
                break;
            default:
                owner->onBusPrivateData(event.peer, event.messageType, event.data, event.length);
                break;
        }
    });
    // The queued copy belongs to this method. Freeing it outside the guarded block covers the
    // early returns too, for an unreadable event or a missing owner, and comes after the owner's
    // call has returned.
    std::free(p1);
}
