// CHalvexApi_SenderMessages: a receiver's ordering window for one sender.
// It takes that sender's numbered messages in any order and from either
// transport, hands them back for delivery exactly once and in SN order,
// buffers what arrives early, and says which SNs to ask the sender for.
//
// The window is a flat array of 200,000 slots indexed by SN - offset, where
// the offset is the base (a multiple of 200,000 at or below the newest SN)
// or, for older SNs, the base before it. A message is never buffered more
// than 120,000 SNs beyond the agreed SN: a sender that gets that far ahead
// is given up on ("too late"), which keeps the two offsets apart.
//
// A gap is closed only by a message that came over TCP: a multicast message
// that arrives late is buffered like any other, and the buffered run behind
// a gap is delivered when the requested copy arrives.
//
// Not synchronised: the dispatcher's lock guards it. The window owns the bags
// it holds and releases them to the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CHalvexApi_BagPool;

class CHalvexApi_SenderMessages {
public:
    static constexpr uint32_t SLOTS = 200000;
    static constexpr uint32_t DISTANCE_LIMIT = 120000;
    static constexpr size_t MAX_REQUEST = 5000;

    // firstSN: the SN of the first message seen from the sender (never 0).
    CHalvexApi_SenderMessages(const char* sender, uint32_t firstSN, bool connected, CHalvexApi_BagPool& pool);
    ~CHalvexApi_SenderMessages();
    CHalvexApi_SenderMessages(const CHalvexApi_SenderMessages&) = delete;
    CHalvexApi_SenderMessages& operator=(const CHalvexApi_SenderMessages&) = delete;

    enum class Outcome {
        Dropped,   // duplicate or out of range; the bag was released
        Deliver,   // `run` holds the bags to deliver, in SN order (maybe none)
        Buffered,  // kept; `request` holds the SNs to ask for (maybe none)
        TooLate,   // the window gave up and was reset; the bag was released
    };

    // Takes the bag of the message with this SN (never 0) and length field
    // (for traces). tcp: it came over the sender's channel, as an answer to a
    // re-request.
    Outcome accept(uint32_t sn, uint32_t length, char* bag, bool tcp, std::vector<char*>& run,
                   std::vector<uint32_t>& request);
    // After the 103 listing `sns` was sent: they are not asked for again until
    // they arrive. where names the caller in range traces.
    void markRequested(const std::vector<uint32_t>& sns, const char* where);

    // A keep-alive response with the sender's last stored SN: the SNs numbered
    // before the previous response and never seen are the lost tail. Fills
    // `request` with those not yet asked for.
    void onPublisherSN(uint32_t publisherSN, std::vector<uint32_t>& request);

    // While the sender's channel was not up: the window forgets this message
    // and starts over from it, so that it is asked for once messages are taken.
    void restartAt(uint32_t sn);

    bool connected() const { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }
    const std::string& sender() const { return m_sender; }
    uint32_t agreedSN() const { return m_agreedSN; }
    uint32_t highestSN() const { return m_highestSN; }
    uint32_t ackCount() const { return m_ackCount; }
    // Too-late resets so far (for tests and benchmarks).
    uint64_t tooLateCount() const { return m_tooLate; }

private:
    // The offset of sn without moving the base, or -1 when sn lies outside
    // both windows.
    int64_t slotOf(uint32_t sn) const;
    // The same, tracing an SN outside both windows; where names the caller.
    int64_t tracedSlotOf(uint32_t sn, const char* where) const;
    // Adds sn to request when its slot holds no message and it was not asked
    // for; true once request is full.
    bool askFor(uint32_t sn, int64_t slot, std::vector<uint32_t>& request) const;
    void setBase(uint32_t sn);
    void releaseAll();

    CHalvexApi_BagPool& m_pool;
    const std::string m_sender;
    std::vector<char*> m_slots;
    std::vector<uint8_t> m_requested;
    uint32_t m_firstSN;
    uint32_t m_agreedSN;
    uint32_t m_highestSN;
    uint64_t m_base = 0;
    uint64_t m_oldBase = 0;
    uint32_t m_windowNumber = 0;
    bool m_connected;
    uint32_t m_ackCount = 0;
    uint32_t m_publisherSN = 0;
    uint32_t m_lastScannedSN = 1;
    bool m_firstResponseSeen = false;
    uint64_t m_tooLate = 0;
};
