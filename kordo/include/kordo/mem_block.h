// CListMemBlock: the block allocator under Kordo's lists. A block is one malloc
// allocation of an 8-byte header, whose first word links to the next block of
// its chain, followed by the caller's elements.
#pragma once

#include <cstddef>

#include "kordo/export.h"

namespace Kordo {

class KORDO_API CListMemBlock {
public:
    // Size of the header in front of the data. The data is therefore aligned
    // to 8 bytes: element types must not need more.
    static constexpr size_t HeaderSize = 8;

    // Allocates a block for count elements of elemSize bytes, links it in front
    // of head and makes it the new head. Null, with head unchanged, when the
    // allocation fails.
    static CListMemBlock* Create(CListMemBlock*& head, unsigned count, unsigned elemSize);

    // Frees head and every block after it, and leaves head null. A null chain
    // is allowed and frees nothing. Always true.
    static bool FreeBlocksChain(CListMemBlock*& head);

    // The first element, HeaderSize bytes into the block.
    void* data() { return reinterpret_cast<char*>(this) + HeaderSize; }

    CListMemBlock(const CListMemBlock&) = delete;
    CListMemBlock& operator=(const CListMemBlock&) = delete;

private:
    explicit CListMemBlock(CListMemBlock* next) : m_pNext(next) {}

    CListMemBlock* m_pNext;
};

static_assert(sizeof(CListMemBlock) <= CListMemBlock::HeaderSize, "the link must fit the block header");

}  // namespace Kordo
