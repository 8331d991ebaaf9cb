/*
 * Carries records between two processes through rings of slots in shared memory, one ring for each
 * direction. The server ends create a ring's event, lock and mapping, and the client ends open
 * them by the same name, so a server end's Connect must come first. A writer fills the next slot
 * under the ring lock, marks it busy and sets the data event; the reader finds the slot with
 * GetMessage, and ProcessSlot checks and copies the record, delivers it and frees the slot. Both
 * sides step through the slots in the same order from index 0, and the busy flag alone decides
 * whose turn a slot is. A tick in the ring's header shows the reader that the writing process
 * lives.
 */
#include "ring.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "globals.h"
#include "kordo/perf_timing.h"
#include "kordo/platform.h"
#include "kordo/threads.h"
#include "trace.h"

// The texts that differ between the four classes.
struct SmRingTexts {
    const char* destructorCategory;
    const char* notConnected;
    const char* addMessageException;
    // Under "Disconnect" (or "ThreadLoop"); the listener's reader adds its
    // connection number.
    const char* released;
};

namespace {

// The longest wait of AddMessage and GetMessage for the ring lock; after it the writer gets -2 and
// the reader is told there is nothing to read.
constexpr unsigned long kRingLockMs = 3000;
// Used where an end lets go of its ring. When it runs out, the mapping is still given up, but the
// slots are not cleared.
constexpr unsigned long kReleaseLockMs = 6000;

constexpr SmRingTexts kClientSenderTexts{
    "CIPC_SM_ClientSender::~CIPC_SM_ClientSender",
    "CIPC_SM_ClientSender: Instance not connected",
    "CIPC_SM_ClientSender::AddMessage",
    "CIPC_SM_ClientSender::Disconnect: shared memory released",
};
constexpr SmRingTexts kClientReceiverTexts{
    "CIPC_SM_ClientReceiver::~CIPC_SM_ClientReceiver",
    "CIPC_SM_ClientReceiver: Instance not connected",
    "CIPC_SM_ClientReceiver::AddMessage",
    "CIPC_SM_ClientReceiver::ThreadLoop: shared memory released",
};
constexpr SmRingTexts kServerSenderTexts{
    "CIPC_SM_ServerSender::~CIPC_SM_ServerSender",
    "CIPC_SM_ServerSender: Instance not connected",
    "CIPC_SM_ServerSender::AddMessage",
    "CIPC_SM_ServerSender::Disconnect: shared memory released",
};
constexpr SmRingTexts kServerReceiverTexts{
    "CIPC_SM_ServerReceiver::~CIPC_SM_ServerReceiver",
    "CIPC_SM_ServerReceiver: Instance not connected",
    "CIPC_SM_ServerReceiver::AddMessage",
    "CIPC_SM_ServerReceiver::Disconnect: shared memory released",
};

int64_t PerformanceCounter() {
    Kordo::PMTimeSnapshot_t now;
    Kordo::PMGetTimeSnapshot(&now);
    return now.counter;
}

// Words in the mapping are shared with another process, so they are read and written through
// atomic_ref. The acquire here pairs with the store of a busy flag: who sees the flag also sees
// the slot's content written before it.
uint32_t LoadWord(uint32_t* word, std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<uint32_t>(*word).load(order);
}

void StoreWord(uint32_t* word, uint32_t value, std::memory_order order = std::memory_order_release) {
    std::atomic_ref<uint32_t>(*word).store(value, order);
}

// A ring lock that is released on every way out of a scope.
class RingLockScope {
public:
    // A failed or timed-out Lock leaves m_held false, and the destructor then does not release a
    // lock it never got. Callers must ask Held() before they touch the ring.
    RingLockScope(CSmNamedMutex& lock, unsigned long ms) : m_lock(lock), m_held(lock.Lock(ms) == 0) {}
    ~RingLockScope() {
        if (m_held) {
            m_lock.Unlock();
        }
    }
    RingLockScope(const RingLockScope&) = delete;
    RingLockScope& operator=(const RingLockScope&) = delete;
    bool Held() const { return m_held; }

private:
    CSmNamedMutex& m_lock;
    bool m_held;
};

unsigned ReaderWaitMs() {
    const int timeout = MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
    // A third of the keep-alive time-out and never 0: 3000 gives 1000 ms, 2 gives 1 ms. An idle
    // reader thus checks its peer about three times per time-out.
    return timeout >= 3 ? static_cast<unsigned>(timeout) / 3 : 1;
}

}  // namespace

// Looks the type up in the table of its direction and returns the exact size its record must have,
// or -1 for a type that ring does not know. 0 is a real size, that of a record without data, so
// callers must test for >= 0 and not for > 0.
int SmRecordFixedSize(SmDirection direction, int type) {
    struct Known {
        int type;
        int size;
    };
    static constexpr Known kClientRing[] = {{SM_REC_DESTROY_TRANSACTION, 8}, {SM_REC_SUBMIT, 4000},
                                            {SM_REC_SUBSCRIBE, 4000},        {SM_REC_UNSUBSCRIBE, 8},
                                            {SM_REC_CONNECT_SERVICE, 0},     {SM_REC_CONNECT_GATEWAY, 304}};
    static constexpr Known kServerRing[] = {
        {SM_REC_CONNECTION_STATUS, 8},        {SM_REC_GATEWAY_CONTEXT_STATUS, 4},
        {SM_REC_SUBMIT_RESPONSE, 4000},       {SM_REC_SUBSCRIBE_RESPONSE, 4000},
        {SM_REC_SUBSCRIPTION_DATA, 4000},     {SM_REC_UNSUBSCRIBE_RESPONSE, 4000},
        {SM_REC_TRANSACTION_STATUS, 8},       {SM_REC_SUBSCRIPTION_STATUS, 8},
        {SM_REC_SERVICE_CONNECTION_STATUS, 4}};
    if (direction == SmDirection::CLIENT_RING) {
        for (const Known& k : kClientRing) {
            if (k.type == type) {
                return k.size;
            }
        }
    } else {
        for (const Known& k : kServerRing) {
            if (k.type == type) {
                return k.size;
            }
        }
    }
    return -1;
}

CIPC_SM_Ring::CIPC_SM_Ring(const SmRingTexts& texts, SmDirection direction)
    : m_texts(texts), m_direction(direction) {}

CIPC_SM_Ring::~CIPC_SM_Ring() {
    // Needed after a CreateObjects that failed part way: the names made until then are still in
    // the file system of names and are removed here.
    UnlinkNames();
}

// For the name X and the side "client" the three names come from X_client_SharedMemEvent,
// X_client_SharedMemCS and X_client. Both ends must pass the same name and side to meet at the
// same objects.
long CIPC_SM_Ring::NameObjects(const char* name, const char* side, Step* failed) {
    char own[3][SM_CONNECTION_NAME_BYTES];
    std::snprintf(own[0], sizeof own[0], "%s_%s_SharedMemEvent", name, side);
    std::snprintf(own[1], sizeof own[1], "%s_%s_SharedMemCS", name, side);
    std::snprintf(own[2], sizeof own[2], "%s_%s", name, side);
    // The index doubles as the failed step, so the first three values of Step must keep the order
    // of m_names: event, lock, mapping.
    for (int i = 0; i < 3; ++i) {
        if (!SmObjectName(m_names[i], own[i])) {
            *failed = static_cast<Step>(i);
            return Kordo::KORDO_ERROR_INVALID_PARAMETER;
        }
    }
    return 0;
}

// Creates the event, the lock and the mapping in that order and attaches to the ring only when all
// three exist. On failure it returns the error and sets failed; what was created before stays
// until this object goes.
long CIPC_SM_Ring::CreateObjects(const char* name, const char* side, unsigned slots, Step* failed) {
    if (const long rc = NameObjects(name, side, failed); rc != 0) {
        return rc;
    }
    // Only names this end created are removed again: an object that failed
    // removed its own name, and one that existed is somebody else's.
    long rc = m_dataEvent.Create(m_names[0]);
    if (rc != 0) {
        *failed = Step::EVENT;
        return rc;
    }
    m_namesToUnlink = true;
    if ((rc = m_ringLock.Create(m_names[1])) != 0) {
        *failed = Step::LOCK;
        // Leaves only the event's name for UnlinkNames to remove.
        m_names[1][0] = m_names[2][0] = '\0';
        return rc;
    }
    if ((rc = m_mapping.Create(m_names[2], SmRingBytes(slots))) != 0) {
        *failed = m_mapping.FailedAtMap() ? Step::MAP : Step::MAPPING;
        // The event and the lock were created here, so their two names stay on the list.
        m_names[2][0] = '\0';
        return rc;
    }
    // A new object is zero already: committing 60 MB twice would gain nothing.
    m_slotCount = slots;
    Attach();
    return 0;
}

// The counterpart of CreateObjects for the client ends. slots must be the number the creator used,
// since the size of the mapping and the place where the index wraps both follow from it.
long CIPC_SM_Ring::OpenObjects(const char* name, const char* side, unsigned slots, Step* failed) {
    if (const long rc = NameObjects(name, side, failed); rc != 0) {
        return rc;
    }
    // An event or lock that is already open is kept, so repeating a call that failed at a later
    // step goes on from there.
    long rc = m_dataEvent.IsOpen() ? 0 : m_dataEvent.Open(m_names[0]);
    if (rc != 0) {
        *failed = Step::EVENT;
        return rc;
    }
    if ((rc = m_ringLock.IsOpen() ? 0 : m_ringLock.Open(m_names[1])) != 0) {
        *failed = Step::LOCK;
        return rc;
    }
    if ((rc = m_mapping.Open(m_names[2], SmRingBytes(slots))) != 0) {
        *failed = m_mapping.FailedAtMap() ? Step::MAP : Step::MAPPING;
        return rc;
    }
    m_slotCount = slots;
    Attach();
    // Both ends hold the objects now: nobody else may open them.
    m_namesToUnlink = true;
    UnlinkNames();
    return 0;
}

// Starts both indexes at 0. Writer and reader each step forward before they use a slot, so the
// first record goes into slot 1, and slot 0 is used after the first wrap. The pointers are
// published last, when the rest of the state is ready.
void CIPC_SM_Ring::Attach() {
    char* base = static_cast<char*>(m_mapping.Base());
    m_privateWriterIndex = 0;
    m_readerIndex = 0;
    // Stands in for the peer's stamp in CheckKeepAlive until there is one.
    m_connectTick = Kordo::TickCountMs();
    m_disconnecting = false;
    m_header.store(reinterpret_cast<SmRingHeader*>(base), std::memory_order_release);
    m_slots.store(reinterpret_cast<SmSlot*>(base + sizeof(SmRingHeader)), std::memory_order_release);
}

void CIPC_SM_Ring::UnlinkNames() {
    if (!m_namesToUnlink) {
        return;
    }
    // An emptied name is skipped, both for objects this end did not create and on a repeated call.
    for (char* name : m_names) {
        if (name[0] != '\0') {
            SmUnlink(name);
            name[0] = '\0';
        }
    }
    m_namesToUnlink = false;
}

void CIPC_SM_Ring::UpdateKeepAlive() {
    SmRingHeader* header = Header();
    if (header == nullptr) {
        return;
    }
    const uint32_t now = Kordo::TickCountMs();
    // 0 in the header means "not stamped yet", so a tick count that happens to be 0 is stored as
    // 1.
    StoreWord(&header->keepAliveTick, now != 0 ? now : 1);
}

// Returns 0 when the record is in the ring, -1 when it is refused or the end is not connected, and
// -2 when the ring is full or its lock was not obtained in time.
int CIPC_SM_Ring::Send(int type, const void* data, int size) {
    if (!Connected()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "Send", "%s", m_texts.notConnected);
        return -1;
    }
    const int rc = AddMessage(type, data, size);
    if (rc == 0) {
        // Set only for a record that was written, and after AddMessage has released the ring lock,
        // so the woken reader does not run into this writer's hold on it.
        m_dataEvent.Set();
    }
    return rc;
}

int CIPC_SM_Ring::AddMessage(int type, const void* data, int size) {
    if (size < 0 || size > SM_RECORD_MAX_BYTES || (data == nullptr && size > 0)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "AddMessage", "Record refused. type[%d]. len[%d]. pData[%p]",
                      type, size, data);
        return -1;
    }
    try {
        RingLockScope lock(m_ringLock, kRingLockMs);
        if (!lock.Held()) {
            return -2;
        }
        // Read under the lock, since this end may have been disconnected while the call waited for
        // it; the pointers are null then.
        SmRingHeader* header = Header();
        SmSlot* slots = Slots();
        if (slots == nullptr) {
            return -1;
        }
        // In the server ring the index lies in the header, so that both processes can write there
        // and go on after each other's last record. The client ring has one writing end, which
        // keeps the index to itself.
        uint32_t index = m_sharedWriterIndex ? LoadWord(&header->writerIndex) : m_privateWriterIndex;
        // The shared index can be changed by the other process and must not be used to address a
        // slot before this check.
        if (index >= m_slotCount) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "AddMessage",
                          "Writer index[%u] out of range. slots[%u]. Reset to 0", index, m_slotCount);
            index = 0;
        }
        // With 4 slots, index 2 leads to 3 and index 3 back to 0. The index moves only once a
        // record is written, so after a full ring the next call tries the same slot again.
        const uint32_t next = index + 1 < m_slotCount ? index + 1 : 0;
        SmSlot* slot = &slots[next];
        // Anything but a free slot is left alone, even a busy flag of a value
        // no writer stores: its reader frees it.
        if (LoadWord(&slot->busy) != 0) {
            return -2;
        }
        // Plain stores are enough here, because the reader does not take the slot before the busy
        // flag is set below.
        slot->type = type;
        if (size > 0) {
            std::memcpy(slot->data, data, static_cast<size_t>(size));
        }
        slot->size = size;
        // Busy last, then the index: both sequentially consistent, the full
        // barrier of a record written.
        StoreWord(&slot->busy, 1, std::memory_order_seq_cst);
        if (m_sharedWriterIndex) {
            StoreWord(&header->writerIndex, next, std::memory_order_seq_cst);
        } else {
            m_privateWriterIndex = next;
        }
        if (MirelApiTraceEnabled(MIRELAPI_TRACE_DEBUG)) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "AddMessage",
                          "Message sent. len[%d]. index[%u]. pData[%p]. BusyFlag[%u]. Counter[%" PRId64 "]",
                          size, next, static_cast<void*>(slot), 1u, PerformanceCounter());
        }
        return 0;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", m_texts.addMessageException);
        return -1;
    }
}

// Returns 0 and the next busy slot, or 1 when that slot is free, the lock was not obtained or the
// ring is gone. The slot stays busy: the caller must pass it to ProcessData, or the writer stops
// there one round later.
int CIPC_SM_Ring::GetMessage(SmSlot*& out) {
    RingLockScope lock(m_ringLock, kRingLockMs);
    SmSlot* slots = Slots();
    if (!lock.Held() || slots == nullptr) {
        return 1;
    }
    const unsigned next = m_readerIndex + 1 < m_slotCount ? m_readerIndex + 1 : 0;
    SmSlot* slot = &slots[next];
    const uint32_t busy = LoadWord(&slot->busy);
    const bool debug = MirelApiTraceEnabled(MIRELAPI_TRACE_DEBUG);
    const int connID = TraceConnID();
    void* at = static_cast<void*>(slot);
    // A busy flag of any value but 0 counts as found; ProcessSlot drops the record if it is not 1
    // and frees the slot, so the ring does not stall on it.
    if (busy != 0) {
        // Moved only when a record is found, so an empty ring is asked at the same slot again.
        m_readerIndex = next;
        if (debug && connID >= 0) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "GetMessage",
                          "Message found. connID[%d]. index[%u]. pData[%p]. BusyFlag[%u]. Counter[%" PRId64
                          "]",
                          connID, next, at, busy, PerformanceCounter());
        } else if (debug) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "GetMessage",
                          "Message found. index[%u]. pData[%p]. BusyFlag[%u]. Counter[%" PRId64 "]", next, at,
                          busy, PerformanceCounter());
        }
        out = slot;
        return 0;
    }
    if (debug && connID >= 0) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "GetMessage",
                      "Buffer empty. connID[%d]. index[%u]. pData[%p]. BusyFlag[%u]. Counter[%" PRId64
                      "]. dataSize[%d],dataType[%d]",
                      connID, next, at, busy, PerformanceCounter(), slot->size, slot->type);
    } else if (debug) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "GetMessage",
                      "Buffer empty. index[%u]. pData[%p]. BusyFlag[%u]. Counter[%" PRId64
                      "]. dataSize[%d],dataType[%d]",
                      next, at, busy, PerformanceCounter(), slot->size, slot->type);
    }
    return 1;
}

// Runs without the ring lock, which works because AddMessage leaves a busy slot alone. The pointer
// given to deliver is to m_record, which is wiped after the call, so the owner must copy what it
// wants to keep. That one buffer also means one slot at a time for each end.
template <class Deliver>
void CIPC_SM_Ring::ProcessSlot(SmSlot* slot, Deliver&& deliver) {
    // The other process may change the slot at any moment: every field is
    // read once, checked, and the record copied out before anyone sees it.
    const uint32_t busy = LoadWord(&slot->busy);
    const int type = std::atomic_ref<int32_t>(slot->type).load(std::memory_order_relaxed);
    const int size = std::atomic_ref<int32_t>(slot->size).load(std::memory_order_relaxed);
    const int fixed = SmRecordFixedSize(m_direction, type);
    const int connID = TraceConnID();
    // A known type must have exactly its size: a submit of 3999 bytes is dropped, as 4000 is
    // expected. An unknown type gives -1 and passes with a size from 0 to 4000, so the owner has
    // to deal with it.
    if (busy != 1 || size < 0 || size > SM_RECORD_MAX_BYTES || (fixed >= 0 && size != fixed)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "ProcessData",
                      "Bad record dropped. connID[%d]. busy[%u]. type[%d]. size[%d]", connID, busy, type,
                      size);
    } else {
        if (size > 0) {
            std::memcpy(m_record, slot->data, static_cast<size_t>(size));
        }
        // A slot must be freed whatever its owner does with the record.
        MirelApiGuarded("ProcessData", [&] { deliver(type, static_cast<const void*>(m_record), size); });
        // The copy may hold a password: it goes with the slot's content.
        std::memset(m_record, 0, static_cast<size_t>(size));
    }
    // The content is cleared while the slot is still busy, and the flag follows last; the other
    // way round a writer could fill the slot while it is being cleared. The range starts at type,
    // so busy must lie before it in SmSlot.
    std::memset(&slot->type, 0, sizeof(SmSlot) - offsetof(SmSlot, type));
    StoreWord(&slot->busy, 0, std::memory_order_seq_cst);
    if (MirelApiTraceEnabled(MIRELAPI_TRACE_DEBUG)) {
        if (connID >= 0) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "ProcessData",
                          "Message reset. connID[%d]. pData[%p]. Counter[%" PRId64 "]", connID,
                          static_cast<void*>(slot), PerformanceCounter());
        } else {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "ProcessData",
                          "Message reset. pData[%p]. Counter[%" PRId64 "]", static_cast<void*>(slot),
                          PerformanceCounter());
        }
    }
}

// Returns true also when there is nothing to judge, that is, when this end is disconnecting or has
// no ring. A false result is only reported; ending the connection is left to the caller.
bool CIPC_SM_Ring::CheckKeepAlive() {
    if (m_disconnecting.load()) {
        return true;
    }
    SmRingHeader* header = Header();
    if (header == nullptr) {
        return true;
    }
    const uint32_t now = Kordo::TickCountMs();
    // Read without the ring lock: a peer that stopped while holding it must
    // still be found dead.
    uint32_t tick = LoadWord(&header->keepAliveTick);
    if (tick == 0) {
        tick = m_connectTick;  // not stamped yet: the peer has had no time
    }
    const int timeout = MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
    // The unsigned difference carries over the wrap of the 32-bit tick count: a stamp of
    // 4294967196 checked at 100 gives an age of 200 ms. An age equal to the time-out still counts
    // as alive.
    if (now - tick <= static_cast<uint32_t>(timeout)) {
        return true;
    }
    MirelApiTrace(MIRELAPI_TRACE_ERROR, "CheckKeepAlive", "KeepAlive timeout now[%d]. LastTimeout[%d]",
                  static_cast<int>(now), static_cast<int>(tick));
    return false;
}

// The caller says whether it holds the ring lock. Without it the slots are left as they are, since
// the other process may be using them. The header is not cleared in either case.
int CIPC_SM_Ring::Release(bool locked, const char* category) {
    SmSlot* slots = Slots();
    if (locked && slots != nullptr) {
        std::memset(slots, 0, static_cast<size_t>(m_slotCount) * sizeof(SmSlot));
    }
    // The pointers go before the mapping does, so that later calls find the end not connected
    // instead of using an address that is no longer mapped.
    m_slots.store(nullptr, std::memory_order_release);
    m_header.store(nullptr, std::memory_order_release);
    const long rc = m_mapping.Unmap();
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "UnmapViewOfFile Error[%ld]", rc);
        return -1;
    }
    const int connID = TraceConnID();
    if (connID >= 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "%s. connID[%d]", m_texts.released, connID);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "%s", m_texts.released);
    }
    return 0;
}

int CIPC_SM_Ring::Disconnect() {
    if (!Connected()) {
        return 0;
    }
    // Set before the wait for the lock, which can take 6 seconds: CheckKeepAlive on another thread
    // then no longer reports the peer as dead.
    m_disconnecting = true;
    const long rc = m_ringLock.Lock(kReleaseLockMs);
    if (rc != 0) {
        // The mapping is this process's own: it goes even when the other
        // process keeps the lock, and the caller hears of the failure.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "Disconnect", "Ring lock not obtained. Error[%ld]", rc);
        Release(false, "Disconnect");
        UnlinkNames();
        return -1;
    }
    // The lock is kept until the mapping is gone, so a call waiting for it in this process finds
    // null pointers when it gets its turn. It is an object apart from the mapping and can still be
    // unlocked afterwards.
    const int result = Release(true, "Disconnect");
    m_ringLock.Unlock();
    UnlinkNames();
    return result;
}

// ---------------------------------------------------------------- client ends

CIPC_SM_ClientSender::CIPC_SM_ClientSender() : CIPC_SM_Ring(kClientSenderTexts, SmDirection::CLIENT_RING) {}

CIPC_SM_ClientSender::~CIPC_SM_ClientSender() {
    // The base destructor only removes names, so the slots are cleared and the mapping is given up
    // here.
    Disconnect();
    MirelApiTrace(MIRELAPI_TRACE_INFO, m_texts.destructorCategory, "OK");
}

namespace {

// The client ends' failures of opening, traced under "Connect".
void TraceOpenFailure(CIPC_SM_Ring::Step step, long rc, const char* name) {
    // The texts name Win32 calls, but the step they stand for is the one at which OpenObjects
    // stopped.
    switch (step) {
        case CIPC_SM_Ring::Step::EVENT:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "OpenEvent(m_hSharedEvent) Name[%s]. Error[%ld]",
                          name, rc);
            break;
        case CIPC_SM_Ring::Step::LOCK:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "OpenEvent(m_hSharedCS) Error[%ld]", rc);
            break;
        case CIPC_SM_Ring::Step::MAPPING:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "OpenFileMapping Error[%ld]. Name[%s]", rc, name);
            break;
        case CIPC_SM_Ring::Step::MAP:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "MapViewOfFile Error[%ld]", rc);
            break;
    }
}

}  // namespace

// Opens the ring that CIPC_SM_ServerReceiver::Connect created under the same name. failed is read
// only after an error, and OpenObjects sets it on each of its error returns.
int CIPC_SM_ClientSender::Connect(const char* name, unsigned slots) {
    Step failed;
    const long rc = OpenObjects(name, "client", slots, &failed);
    if (rc != 0) {
        TraceOpenFailure(failed, rc, name);
        return -1;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "Connect", "OpenFileMapping OK. Name[%s_client]", name);
    // Stamped at once, so the listener measures from this moment and no longer from the time it
    // created the ring.
    UpdateKeepAlive();
    return 0;
}

int CIPC_SM_ClientSender::Send(int type, const void* data, int size) {
    return CIPC_SM_Ring::Send(type, data, size);
}

CIPC_SM_ClientReceiver::CIPC_SM_ClientReceiver(CIPC_SM_ClientOwner* owner)
    : CIPC_SM_Ring(kClientReceiverTexts, SmDirection::SERVER_RING), m_owner(owner) {
    // Must agree with CIPC_SM_ServerSender, the other end of this ring: both take the writer index
    // from the header.
    m_sharedWriterIndex = true;
}

CIPC_SM_ClientReceiver::~CIPC_SM_ClientReceiver() {
    // Stop, wait, then disconnect: the thread uses the event, the doorbell and the mapping until
    // it ends, and it normally releases the ring itself. An owner must not delete the receiver
    // from a callback, which runs on that thread and would wait for its own end.
    Stop();
    MirelApiTrace(MIRELAPI_TRACE_INFO, m_texts.destructorCategory, "OK");
    if (m_thread != 0) {
        Kordo::WaitForThreadTerm(m_thread, Kordo::INFINITE);
        m_thread = 0;
    }
    CIPC_SM_Ring::Disconnect();
}

int CIPC_SM_ClientReceiver::Connect(const char* name, unsigned slots) {
    // Stop leaves m_thread set, so a receiver that was stopped cannot be connected again.
    if (Connected() || m_thread != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "Already connected");
        return -1;
    }
    Step failed;
    const long rc = OpenObjects(name, "server", slots, &failed);
    if (rc != 0) {
        TraceOpenFailure(failed, rc, name);
        return -1;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "Connect", "OpenFileMapping OK. Name[%s_server]", name);
    // Cleared before the thread exists, as the loop tests it first.
    m_stop = false;
    const long started = Kordo::ThreadSyncCreate(&CIPC_SM_ClientReceiver::ThreadMain, this, &m_thread);
    if (started != 0) {
        m_thread = 0;
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "ThreadSyncCreate Error[%ld]", started);
        CIPC_SM_Ring::Disconnect();
        return -1;
    }
    return 0;
}

// Only signals and does not wait for the thread, so the owner can call it from its callbacks on
// the reader thread.
void CIPC_SM_ClientReceiver::Stop() {
    m_stop = true;
    m_doorbell.Ring();
}

int CIPC_SM_ClientReceiver::Send(int type, const void* data, int size) {
    return CIPC_SM_Ring::Send(type, data, size);
}

void CIPC_SM_ClientReceiver::ProcessData(SmSlot* slot) {
    ProcessSlot(slot, [this](int type, const void* data, int size) {
        // Without an owner the record is dropped, but ProcessSlot frees its slot all the same.
        if (m_owner != nullptr) {
            m_owner->ProcessServerData(type, data, size);
        }
    });
}

unsigned CIPC_SM_ClientReceiver::ThreadMain(void* self) {
    static_cast<CIPC_SM_ClientReceiver*>(self)->ThreadLoop();
    return 0;
}

void CIPC_SM_ClientReceiver::Drain() {
    SmSlot* slot = nullptr;
    // Ends on an empty ring and also when the ring lock is not obtained; such a record stays busy
    // and is found by a later drain.
    while (GetMessage(slot) == 0) {
        ProcessData(slot);
    }
}

void CIPC_SM_ClientReceiver::ThreadLoop() {
    uint32_t* words[] = {m_dataEvent.Word(), m_doorbell.Word()};
    while (!m_stop.load()) {
        const int woken = SmWaitAny(words, 2, ReaderWaitMs());
        if (m_stop.load()) {
            break;
        }
        // The peer is checked only when the wait ended without a wake. The loop goes on after the
        // report, so KeepAliveTimeout comes again after each such wait until somebody calls Stop.
        if (woken < 0 && !CheckKeepAlive()) {
            if (m_owner != nullptr) {
                m_owner->KeepAliveTimeout();
            }
            continue;
        }
        // Every wake drains: a record missed behind a busy lock waits for
        // no further event.
        Drain();
    }
    // What the listener wrote before the stop, the last status included,
    // still reaches the owner.
    Drain();
    // Taken only after the last drain, because GetMessage takes and releases the lock itself. If
    // it is not obtained, the mapping is still released, with the slots left uncleared.
    const bool locked = m_ringLock.Lock(kReleaseLockMs) == 0;
    if (Connected()) {
        Release(locked, "ThreadLoop");
    }
    if (locked) {
        m_ringLock.Unlock();
    }
}

// ---------------------------------------------------------------- server ends

CIPC_SM_ServerSender::CIPC_SM_ServerSender() : CIPC_SM_Ring(kServerSenderTexts, SmDirection::SERVER_RING) {
    // The client's receiver can write into this ring too, so the index is shared through the
    // header.
    m_sharedWriterIndex = true;
}

CIPC_SM_ServerSender::~CIPC_SM_ServerSender() {
    Disconnect();
    MirelApiTrace(MIRELAPI_TRACE_INFO, m_texts.destructorCategory, "OK");
}

// Creates the ring that CIPC_SM_ClientReceiver::Connect opens, and must therefore run before it.
// After an error, the names already made are removed when this object is destroyed.
int CIPC_SM_ServerSender::Connect(const char* name, unsigned slots) {
    Step failed;
    const long rc = CreateObjects(name, "server", slots, &failed);
    if (rc != 0) {
        switch (failed) {
            case Step::EVENT:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "CreateEvent(m_hSharedEvent) Error[%ld]", rc);
                break;
            case Step::LOCK:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "CreateEvent(m_hSharedCS) Error[%ld]", rc);
                break;
            case Step::MAPPING:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect",
                              "CreateFileMapping Error[%ld]. Name[%s_server]", rc, name);
                break;
            case Step::MAP:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, "Connect", "MapViewOfFile Error[%ld]", rc);
                break;
        }
        return -1;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "Connect", "CreateFileMapping OK. Name[%s_server]", name);
    UpdateKeepAlive();
    return 0;
}

int CIPC_SM_ServerSender::Send(int type, const void* data, int size) {
    return CIPC_SM_Ring::Send(type, data, size);
}

CIPC_SM_ServerReceiver::CIPC_SM_ServerReceiver(int n, CIPC_SM_ListenerOwner* owner)
    : CIPC_SM_Ring(kServerReceiverTexts, SmDirection::CLIENT_RING), m_n(n), m_owner(owner) {}

CIPC_SM_ServerReceiver::~CIPC_SM_ServerReceiver() {
    // May wait up to 6 seconds for the ring lock when the client holds it.
    Disconnect();
    MirelApiTrace(MIRELAPI_TRACE_INFO, m_texts.destructorCategory, "OK");
}

// Creates the ring the client's sender opens. Unlike the sending ends it does not stamp the tick,
// which is the client's to write; until the client does, its time runs from m_connectTick.
int CIPC_SM_ServerReceiver::Connect(const char* name, unsigned slots) {
    constexpr const char* kCategory = "ServerReceiver::Connect";
    Step failed;
    const long rc = CreateObjects(name, "client", slots, &failed);
    if (rc != 0) {
        switch (failed) {
            case Step::EVENT:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory,
                              "CreateEvent(m_hSharedEvent) failed. Error[%ld]", rc);
                break;
            case Step::LOCK:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "CreateEvent(m_hSharedCS) failed. Error[%ld]",
                              rc);
                break;
            case Step::MAPPING:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "CreateFileMapping failed. Error[%ld]", rc);
                break;
            case Step::MAP:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "MapViewOfFile failed. Error[%ld]", rc);
                break;
        }
        return -1;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, kCategory, "CreateFileMapping OK. Name[%s_client]", name);
    return 0;
}

// Called by the listener thread for a slot from GetMessage, with neither the thread's lock nor the
// ring lock held. The owner gets m_n with the record and can tell by it which connection sent it.
void CIPC_SM_ServerReceiver::ProcessData(SmSlot* slot) {
    ProcessSlot(slot, [this](int type, const void* data, int size) {
        if (m_owner != nullptr) {
            m_owner->ProcessServerData(m_n, type, data, size);
        }
    });
}
