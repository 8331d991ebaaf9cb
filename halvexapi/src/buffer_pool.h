// A sender's pool of 300-byte message buffers: small messages are built in
// them, so that publishing allocates nothing in the steady state. The buffers
// are carved from one block made when the pool is created and freed with it.
#pragma once

#include <cstddef>
#include <memory>

#include "kordo/list.h"

class CHalvexApi_BufferPool {
public:
    static constexpr size_t BUFFER_SIZE = 300;

    // count buffers, all free.
    explicit CHalvexApi_BufferPool(size_t count);
    CHalvexApi_BufferPool(const CHalvexApi_BufferPool&) = delete;
    CHalvexApi_BufferPool& operator=(const CHalvexApi_BufferPool&) = delete;

    // A free buffer, or null when none is left.
    char* take();
    // Gives back a buffer that take() handed out.
    void give(char* buffer);
    // Free buffers now.
    int freeCount();

private:
    std::unique_ptr<char[]> m_block;
    Kordo::CSafeList<char*, char*> m_free;
};
