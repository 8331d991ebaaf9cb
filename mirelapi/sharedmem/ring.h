// The four ends of a connection's two rings (layout in ring_layout.h).
//
// Each direction has three named objects: its data event, its ring lock and
// its ring memory, named from the connection name ("<port>_<n>") and the
// direction ("client" or "server"). The listener's ends create them, the
// client's ends open them, map them and then remove their names, so that
// nothing can open a connection once both ends hold it.
//
// Small results: writes give 0, -1 (not connected, a refused record) or -2
// (ring full, or its lock not obtained within 3000 ms); GetMessage gives 0
// with a record or 1 without.
//
// Threads: a writing end is used under its owner's lock; a reading end by its
// reader thread only (for the client's receiver, its own thread). The ring
// lock serialises both processes on the indexes and busy flags; the
// keep-alive tick is read without it, so a peer that stops while it holds the
// lock is still found dead. Owners are called without any lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "owners.h"
#include "platform/named_objects.h"
#include "ring_layout.h"

// The connection name "%d_%d" (port, n) fits this buffer.
inline constexpr unsigned SM_CONNECTION_NAME_BYTES = 64;

// The trace texts of one ring end's class.
struct SmRingTexts;

class CIPC_SM_Ring {
public:
    // The object whose creation or opening failed.
    enum class Step { EVENT, LOCK, MAPPING, MAP };

    virtual ~CIPC_SM_Ring();
    CIPC_SM_Ring(const CIPC_SM_Ring&) = delete;
    CIPC_SM_Ring& operator=(const CIPC_SM_Ring&) = delete;

    bool Connected() const { return m_slots.load(std::memory_order_acquire) != nullptr; }
    // Stores the current tick (never 0, the mark of a ring not yet stamped).
    void UpdateKeepAlive();
    // 0, or -1 when a mapping could not be released; the mapping is
    // released also when the ring lock was not obtained.
    int Disconnect();

    // For tests and tools that look at the ring: its header and slots.
    SmRingHeader* Header() const { return m_header.load(std::memory_order_acquire); }
    SmSlot* Slots() const { return m_slots.load(std::memory_order_acquire); }
    unsigned SlotCount() const { return m_slotCount; }
    // The ring lock, which a test may take to play a stuck peer.
    CSmNamedMutex& RingLock() { return m_ringLock; }

protected:
    CIPC_SM_Ring(const SmRingTexts& texts, SmDirection direction);

    // Creates (listener) or opens (client) the three objects of a direction
    // ("client" or "server") of connection name; 0, or the error number with
    // the failed step. Traces nothing.
    long CreateObjects(const char* name, const char* side, unsigned slots, Step* failed);
    // The full names of a direction's three objects, into m_names.
    long NameObjects(const char* name, const char* side, Step* failed);
    long OpenObjects(const char* name, const char* side, unsigned slots, Step* failed);
    // Points into a mapped ring; the reader and writer indexes start at 0.
    void Attach();
    // Removes the names of the three objects (ignored when gone).
    void UnlinkNames();
    int Send(int type, const void* data, int size);
    int AddMessage(int type, const void* data, int size);
    int GetMessage(SmSlot*& out);
    bool CheckKeepAlive();
    // Checks the record of slot, copies it out and hands the copy to deliver,
    // then frees the slot.
    template <class Deliver>
    void ProcessSlot(SmSlot* slot, Deliver&& deliver);
    // Zeroes (when locked: the caller holds the ring lock), unmaps and
    // forgets the ring, tracing under category; 0 or -1.
    int Release(bool locked, const char* category);
    // The trace id of this end: its connection number, or -1.
    virtual int TraceConnID() const { return -1; }

    const SmRingTexts& m_texts;
    const SmDirection m_direction;
    CSmEvent m_dataEvent;
    CSmNamedMutex m_ringLock;
    CSmMapping m_mapping;
    std::atomic<SmRingHeader*> m_header{nullptr};
    std::atomic<SmSlot*> m_slots{nullptr};
    unsigned m_slotCount = 0;
    // The client ring's writer keeps its index here; the server ring's
    // writers share the header's.
    bool m_sharedWriterIndex = false;
    uint32_t m_privateWriterIndex = 0;
    unsigned m_readerIndex = 0;
    // The reader's own tick at connect: a peer that has not stamped yet
    // counts as stamped then.
    uint32_t m_connectTick = 0;
    std::atomic<bool> m_disconnecting{false};
    char m_names[3][SM_NAME_BYTES] = {};
    bool m_namesToUnlink = false;
    // A record copied out of its slot before it is handed on.
    char m_record[SM_RECORD_MAX_BYTES];
};

// Writes the client ring (client's process).
class CIPC_SM_ClientSender : public CIPC_SM_Ring {
public:
    CIPC_SM_ClientSender();
    ~CIPC_SM_ClientSender() override;
    int Connect(const char* name, unsigned slots);
    int Send(int type, const void* data, int size);
    int AddMessage(int type, const void* data, int size) {
        return CIPC_SM_Ring::AddMessage(type, data, size);
    }
};

// Reads the server ring on a thread of its own (client's process), and
// writes the client's own record 5 into it.
class CIPC_SM_ClientReceiver : public CIPC_SM_Ring {
public:
    explicit CIPC_SM_ClientReceiver(CIPC_SM_ClientOwner* owner);
    // Stops the reader thread and waits for it; it releases the ring.
    ~CIPC_SM_ClientReceiver() override;
    int Connect(const char* name, unsigned slots);
    // Asks the reader thread to end after draining the ring.
    void Stop();
    int Send(int type, const void* data, int size);
    int AddMessage(int type, const void* data, int size) {
        return CIPC_SM_Ring::AddMessage(type, data, size);
    }
    int GetMessage(SmSlot*& out) { return CIPC_SM_Ring::GetMessage(out); }
    virtual void ProcessData(SmSlot* slot);
    bool CheckKeepAlive() { return CIPC_SM_Ring::CheckKeepAlive(); }
    void SetGateway(bool gateway) { m_gateway = gateway; }
    bool Running() const { return m_thread != 0; }

private:
    static unsigned ThreadMain(void* self);
    void ThreadLoop();
    void Drain();

    CIPC_SM_ClientOwner* const m_owner;
    unsigned m_thread = 0;
    std::atomic<bool> m_stop{false};
    CSmDoorbell m_doorbell;
    bool m_gateway = false;
};

// Writes the server ring (listener's process).
class CIPC_SM_ServerSender : public CIPC_SM_Ring {
public:
    CIPC_SM_ServerSender();
    ~CIPC_SM_ServerSender() override;
    int Connect(const char* name, unsigned slots);
    int Send(int type, const void* data, int size);
    int AddMessage(int type, const void* data, int size) {
        return CIPC_SM_Ring::AddMessage(type, data, size);
    }
};

// Reads connection n's client ring (listener's process), on a receiver thread.
class CIPC_SM_ServerReceiver : public CIPC_SM_Ring {
public:
    CIPC_SM_ServerReceiver(int n, CIPC_SM_ListenerOwner* owner);
    ~CIPC_SM_ServerReceiver() override;
    int Connect(const char* name, unsigned slots);
    virtual void ProcessData(SmSlot* slot);
    int GetMessage(SmSlot*& out) { return CIPC_SM_Ring::GetMessage(out); }
    bool CheckKeepAlive() { return CIPC_SM_Ring::CheckKeepAlive(); }
    int ConnectionNumber() const { return m_n; }
    CIPC_SM_ListenerOwner* Owner() const { return m_owner; }
    uint32_t* DataEventWord() const { return m_dataEvent.Word(); }

private:
    int TraceConnID() const override { return m_n; }

    const int m_n;
    CIPC_SM_ListenerOwner* const m_owner;
};
