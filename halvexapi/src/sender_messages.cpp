// A receiver's ordering window for one sender.
#include "sender_messages.h"

#include <algorithm>

#include "bag_pool.h"
#include "trace.h"

namespace {
constexpr const char* NEW_MESSAGE_CATEGORY = "HalvexApi NewMessageAvailable";

// Keeps the low 32 bits for the %d in the traces, so large SNs print as negative numbers:
// 3000000000 appears as -1294967296.
int AsInt(uint64_t value) {
    return static_cast<int>(static_cast<uint32_t>(value));
}
int AsInt(uint32_t value) {
    return static_cast<int>(value);
}
}  // namespace

// Agreed and highest both start one below the first SN, so that first message looks like the next
// in order. With firstSN 501 both are 500, and accept(501) delivers at once.
CHalvexApi_SenderMessages::CHalvexApi_SenderMessages(const char* sender, uint32_t firstSN, bool connected,
                                                     CHalvexApi_BagPool& pool)
    : m_pool(pool),
      m_sender(sender),
      m_slots(SLOTS, nullptr),
      m_requested(SLOTS, 0),
      m_firstSN(firstSN),
      m_agreedSN(firstSN - 1),
      m_highestSN(firstSN - 1),
      m_connected(connected) {
    setBase(firstSN - 1);
}

CHalvexApi_SenderMessages::~CHalvexApi_SenderMessages() {
    releaseAll();
}

// For SN 450000 the window number is 2, the base 400000 and the old base 200000. In the first
// window both bases are 0.
void CHalvexApi_SenderMessages::setBase(uint32_t sn) {
    m_windowNumber = sn / SLOTS;
    m_base = uint64_t{m_windowNumber} * SLOTS;
    m_oldBase = m_base >= SLOTS ? m_base - SLOTS : 0;
}

// With base 400000 and old base 200000, SN 400003 gives slot 3 and SN 399999 gives slot 199999,
// while 199999 and 600000 give -1. SNs 200003 and 400003 share slot 3, so a slot must be emptied
// before the later SN needs it.
int64_t CHalvexApi_SenderMessages::slotOf(uint32_t sn) const {
    const uint64_t offset = sn < m_base ? m_oldBase : m_base;
    const int64_t slot = static_cast<int64_t>(sn) - static_cast<int64_t>(offset);
    return slot >= 0 && slot < static_cast<int64_t>(SLOTS) ? slot : -1;
}

int64_t CHalvexApi_SenderMessages::tracedSlotOf(uint32_t sn, const char* where) const {
    const int64_t slot = slotOf(sn);
    if (slot < 0) {
        HalvexApi_Trace(1, "",
                        "Message index out of range, bug fixing required! SN[%d] oldOffset[%d] current "
                        "Offset[%d] [CHalvexApi_ReceiverDispatcher::%s]",
                        AsInt(sn), AsInt(m_oldBase), AsInt(m_base), where);
    }
    return slot;
}

bool CHalvexApi_SenderMessages::askFor(uint32_t sn, int64_t slot, std::vector<uint32_t>& request) const {
    if (m_slots[slot] == nullptr && m_requested[slot] == 0) {
        request.push_back(sn);
        // True is returned only after sn itself was added, so the full request includes it.
        return request.size() == MAX_REQUEST;
    }
    return false;
}

void CHalvexApi_SenderMessages::releaseAll() {
    for (char*& bag : m_slots) {
        if (bag != nullptr) {
            m_pool.release(bag);
            bag = nullptr;
        }
    }
    // The marks go together with the bags, otherwise later SNs that fall in the same slots would
    // never be asked for.
    std::fill(m_requested.begin(), m_requested.end(), 0);
}

// Leaves sn counted as seen but not agreed, which makes it a gap. After restartAt(700) agreed is
// 699 and highest 700, so when 701 arrives by multicast it is buffered and the scan starts at 700.
void CHalvexApi_SenderMessages::restartAt(uint32_t sn) {
    m_firstSN = sn;
    m_agreedSN = sn - 1;
    m_highestSN = sn;
}

// Takes over the bag: each path releases it, puts it in `run` or keeps it in a slot, so the caller
// must not release it as well.
CHalvexApi_SenderMessages::Outcome CHalvexApi_SenderMessages::accept(uint32_t sn, uint32_t length, char* bag,
                                                                     bool tcp, std::vector<char*>& run,
                                                                     std::vector<uint32_t>& request) {
    // Moving on by one window turns the old base into the previous one, so buffered bags keep
    // their slots: 399990 is in slot 199990 before and after the base goes from 200000 to 400000.
    // After this step only an SN below the old base can fail the slot lookup.
    if (sn >= m_base) {
        setBase(sn);
    }
    const int64_t slot = tracedSlotOf(sn, "OnNewMessage(1)");
    if (slot < 0) {
        m_pool.release(bag);
        return Outcome::Dropped;
    }
    // Cleared before the duplicate check, so that even a copy that is dropped frees the mark for
    // the next SN using this slot.
    if (tcp) {
        m_requested[slot] = 0;
    }
    if (sn <= m_agreedSN) {
        HalvexApi_Trace(3, HX_CATEGORY,
                        "Ignoring duplicated message: sender[%s] SN[%d] size[%d] AgreedSN[%d]",
                        m_sender.c_str(), AsInt(sn), AsInt(length), AsInt(m_agreedSN));
        m_pool.release(bag);
        return Outcome::Dropped;
    }
    // The common case: the next SN with nothing pending, delivered at once.
    if (sn == m_agreedSN + 1 && m_agreedSN == m_highestSN) {
        HalvexApi_Trace(3, NEW_MESSAGE_CATEGORY, "sender[%s] SN[%d] size[%d] (0)", m_sender.c_str(),
                        AsInt(sn), AsInt(length));
        m_agreedSN = m_highestSN = sn;
        run.push_back(bag);
        return Outcome::Deliver;
    }
    if (sn > m_highestSN) {
        m_highestSN = sn;
        m_ackCount = 0;
    }
    // With agreed 100, a highest SN of 120100 is still buffered but 120101 gives up. Agreed then
    // jumps to the highest, so the next SN after it is delivered directly. This message's bag is
    // not in a slot yet, so releaseAll() misses it and it is released separately.
    if (m_highestSN - m_agreedSN > DISTANCE_LIMIT && m_agreedSN > 0) {
        HalvexApi_Trace(1, "HalvexApi ReceiverIsLate",
                        "Receiver is too late; messages will be lost from SN[%d] to SN[%d]",
                        AsInt(m_agreedSN), AsInt(m_highestSN));
        m_agreedSN = m_highestSN;
        releaseAll();
        setBase(m_agreedSN);
        m_pool.release(bag);
        ++m_tooLate;
        return Outcome::TooLate;
    }
    // A second copy of a buffered SN replaces the first, whose bag goes back to the pool.
    if (m_slots[slot] != nullptr) {
        m_pool.release(m_slots[slot]);
    }
    m_slots[slot] = bag;

    if (tcp) {
        // Delivers up to the first empty slot. With agreed 10 and 12 and 13 buffered, 11 over TCP
        // yields 11, 12, 13; had 12 come over TCP instead, the run would be empty. The test
        // against 0 ends the loop when c wraps past the largest SN.
        for (uint32_t c = m_agreedSN + 1; c <= m_highestSN && c != 0; ++c) {
            const int64_t at = tracedSlotOf(c, "OnNewMessage(2)");
            if (at < 0) {
                break;
            }
            if (m_slots[at] == nullptr) {
                break;
            }
            HalvexApi_Trace(3, NEW_MESSAGE_CATEGORY, "sender[%s] SN[%d] (1)", m_sender.c_str(), AsInt(c));
            run.push_back(m_slots[at]);
            // Emptied because the bag now belongs to the caller through `run`; left in place, it
            // would be released twice.
            m_slots[at] = nullptr;
            m_agreedSN = c;
        }
        return Outcome::Deliver;
    }

    // By multicast: ask for every SN below the highest that is neither here
    // nor asked for, resuming where the previous scan stopped.
    uint32_t last = 0;
    bool examined = false;
    // With agreed 10, the arrival of 15 asks for 11 to 14 and records 14; when 18 follows, the
    // scan starts at 15, finds it buffered and asks for 16 and 17.
    for (uint32_t s = std::max(m_agreedSN, m_lastScannedSN) + 1; s < m_highestSN; ++s) {
        const int64_t at = tracedSlotOf(s, "onNewMessage(3)");
        if (at < 0) {
            break;
        }
        if (askFor(s, at, request)) {
            // Leaves before `last` is updated, so the next scan begins again at this SN, where its
            // mark prevents a second request.
            break;
        }
        last = s;
        examined = true;
    }
    // Everything examined is either here or asked for, so a later scan need
    // not look at it again, whether or not this one found anything.
    if (examined) {
        m_lastScannedSN = last;
    }
    return Outcome::Buffered;
}

void CHalvexApi_SenderMessages::markRequested(const std::vector<uint32_t>& sns, const char* where) {
    // Counts calls, not SNs; accept() sets it back to 0 when a buffered message raises the highest
    // SN.
    ++m_ackCount;
    for (uint32_t sn : sns) {
        const int64_t at = slotOf(sn);
        if (at < 0) {
            HalvexApi_Trace(
                3, "",
                "Message index out of range (1), bug fixing required! SN[%d] oldOffset[%d] current "
                "Offset[%d] [CHalvexApi_ReceiverDispatcher::%s]",
                AsInt(sn), AsInt(m_oldBase), AsInt(m_base), where);
            continue;
        }
        m_requested[at] = 1;
    }
}

// With highest 95, a first response of 100 is only recorded. If the second says 120, 96 to 100 are
// requested, and 101 to 120 wait for the response after that.
void CHalvexApi_SenderMessages::onPublisherSN(uint32_t publisherSN, std::vector<uint32_t>& request) {
    if (!m_firstResponseSeen) {
        m_publisherSN = publisherSN;
        m_firstResponseSeen = true;
        return;
    }
    // Only what the sender had numbered by its previous response: anything
    // newer may still be on its way by multicast.
    if (m_highestSN < m_publisherSN) {
        // The highest SN is not raised here, so later responses walk the same SNs again and rely
        // on the marks to avoid repeats.
        for (uint32_t s = m_highestSN + 1; s <= m_publisherSN && s != 0; ++s) {
            const int64_t at = tracedSlotOf(s, "onPublisherSN(1)");
            if (at < 0) {
                break;
            }
            if (askFor(s, at, request)) {
                break;
            }
        }
    }
    // Stored last, because the scan above needs the value from the previous response.
    m_publisherSN = publisherSN;
}
