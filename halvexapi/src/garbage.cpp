// Reference-counted bus objects and their collector.
#include "garbage.h"

#include "trace.h"

namespace {
constexpr const char* GC_CATEGORY = "HalvexApi GarbageCollector";
}

CHalvexApi_GarbageObject::~CHalvexApi_GarbageObject() = default;

int32_t CHalvexApi_GarbageObject::addReference() {
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CHalvexApi_GarbageObject::releaseReference() {
    // Release order: what the holder did with the object happens before the
    // collector, having read 0, deletes it.
    const int32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count < 0) {
        HalvexApi_Trace(1, GC_CATEGORY, "object[%p] released more often than referenced: refCount[%d]",
                        static_cast<void*>(this), count);
    }
    return count;
}

int32_t CHalvexApi_GarbageObject::referenceCount() const {
    return m_refCount.load(std::memory_order_acquire);
}

CHalvexApi_GarbageCollector::~CHalvexApi_GarbageCollector() {
    StopTimer(1);
}

bool CHalvexApi_GarbageCollector::start() {
    return StartTimer(PERIOD_MS, -1) != 0;
}

void CHalvexApi_GarbageCollector::stop() {
    StopTimer(1);
}

bool CHalvexApi_GarbageCollector::add(CHalvexApi_GarbageObject* object) {
    if (object == nullptr) {
        return false;
    }
    try {
        Kordo::CMutexGuard guard(m_lock);
        m_objects.push_back(object);
        HalvexApi_Trace(3, GC_CATEGORY, "New object[%p] to manage. RefCount[%d]", static_cast<void*>(object),
                        object->referenceCount());
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_GarbageCollector::add");
        return false;
    }
}

void CHalvexApi_GarbageCollector::collect() {
    // The objects are deleted after the lock is released: their destructors
    // may hand further objects to this collector, which must then land in the
    // array as usual, not in one that is being compacted.
    std::vector<CHalvexApi_GarbageObject*> unreferenced;
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_objects.empty()) {
            return;
        }
        HalvexApi_Trace(3, GC_CATEGORY, "There are [%d] objects in the garbage",
                        static_cast<int>(m_objects.size()));
        // Reserved first, so nothing below can fail half-way through the array.
        unreferenced.reserve(m_objects.size());
        size_t kept = 0;
        for (CHalvexApi_GarbageObject* object : m_objects) {
            const int32_t count = object->referenceCount();
            if (count > 0) {
                HalvexApi_Trace(3, GC_CATEGORY, "object[%p] refCount[%d]", static_cast<void*>(object), count);
                m_objects[kept++] = object;
            } else {
                unreferenced.push_back(object);
            }
        }
        m_objects.resize(kept);
        if (kept == 0) {
            m_objects.shrink_to_fit();
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_GarbageCollector::OnTimer()");
    }
    for (CHalvexApi_GarbageObject* object : unreferenced) {
        HalvexApi_Trace(3, GC_CATEGORY, "Garbaging object[%p]", static_cast<void*>(object));
        delete object;
    }
}

void CHalvexApi_GarbageCollector::OnTimer(uint64_t /*id*/) {
    collect();
}
