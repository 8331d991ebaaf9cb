// Reference counting and deferred deletion of the bus objects that several
// threads use. An object is handed to the collector when its owner is done
// with it; the collector deletes it at the first tick at which no thread
// holds a reference to it any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kordo/locks.h"
#include "kordo/wait_timer.h"

class CHalvexApi_GarbageObject {
public:
    CHalvexApi_GarbageObject() = default;
    virtual ~CHalvexApi_GarbageObject();
    CHalvexApi_GarbageObject(const CHalvexApi_GarbageObject&) = delete;
    CHalvexApi_GarbageObject& operator=(const CHalvexApi_GarbageObject&) = delete;

    // Threads that use the object take a reference first and release it when
    // done; both are atomic, with no common lock. Both give the new count.
    int32_t addReference();
    int32_t releaseReference();
    int32_t referenceCount() const;

private:
    std::atomic<int32_t> m_refCount{0};
};

class CHalvexApi_GarbageCollector : public Kordo::CWaitTimer {
public:
    static constexpr unsigned PERIOD_MS = 5000;

    CHalvexApi_GarbageCollector() = default;
    // Stops the timer and forgets the objects it holds without deleting them.
    ~CHalvexApi_GarbageCollector() override;

    // Takes the object over; false (and the object stays the caller's) when
    // it cannot be recorded.
    bool add(CHalvexApi_GarbageObject* object);
    // Starts the 5000 ms timer unless it runs; stops it.
    bool start();
    void stop();

    // One pass: deletes every object without references, keeps the others.
    void collect();
    void OnTimer(uint64_t id) override;

private:
    Kordo::CMutex m_lock;
    std::vector<CHalvexApi_GarbageObject*> m_objects;
};
