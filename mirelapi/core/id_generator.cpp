/*
 * Hands out the counter's current value and advances it by compare-and-swap, so threads drawing
 * together get different values.
 */
#include "id_generator.h"

#include <limits>

#include "trace.h"

int32_t CMirelApiIDGenerator::getNextID() {
    int32_t id = m_next.load(std::memory_order_relaxed);
    int32_t next;
    do {
        next = id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
    } while (!m_next.compare_exchange_weak(id, next, std::memory_order_relaxed));
    // Only the thread whose exchange stored the 0 gets here, which keeps it to one trace per wrap.
    if (next == 0)
        MirelApiTrace(
            2, "MIRELAPI",
            "Identifier counter reached [%d]; it starts again from 0 [CMirelApiIDGenerator::getNextID]", id);
    return id;
}

void CMirelApiIDGenerator::setNextID(int32_t next) {
    m_next.store(next < 0 ? 0 : next, std::memory_order_relaxed);
}
