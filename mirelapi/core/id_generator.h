// The one counter that numbers every connection, transaction, subscription,
// inquiry and bus identifier of the process, so that no two of them are equal
// within a run (only gateway TIDs are chosen by the application).
//
// Any thread may draw at any time. Drawing takes no lock, so the generator is
// a leaf in every lock order.
#pragma once

#include <atomic>
#include <cstdint>

class CMirelApiIDGenerator {
public:
    CMirelApiIDGenerator() = default;
    virtual ~CMirelApiIDGenerator() = default;
    CMirelApiIDGenerator(const CMirelApiIDGenerator&) = delete;
    CMirelApiIDGenerator& operator=(const CMirelApiIDGenerator&) = delete;

    // 0 first, then 1, 2 and so on. An identifier is never negative: after
    // INT32_MAX the counter starts again at 0, with one level-2 trace per
    // wrap. Identifiers drawn after a wrap may equal ones still in use, so
    // every registry that files a drawn identifier draws again when it holds
    // that identifier already.
    int32_t getNextID();

    // Sets the identifier that getNextID hands out next (a negative value
    // counts as 0). Tests reach the wrap with it.
    void setNextID(int32_t next);

private:
    std::atomic<int32_t> m_next{0};
};
