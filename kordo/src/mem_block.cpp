// Block allocator of the lists.
#include "kordo/mem_block.h"

#include <cstdlib>
#include <new>

namespace Kordo {

CListMemBlock* CListMemBlock::Create(CListMemBlock*& head, unsigned count, unsigned elemSize) {
    // Both factors are below 2^32, so the product and the header fit a size_t.
    const size_t bytes = HeaderSize + static_cast<size_t>(count) * elemSize;
    void* raw = malloc(bytes);
    if (raw == nullptr) {
        return nullptr;
    }
    head = new (raw) CListMemBlock(head);
    return head;
}

bool CListMemBlock::FreeBlocksChain(CListMemBlock*& head) {
    while (head != nullptr) {
        CListMemBlock* next = head->m_pNext;
        free(head);
        head = next;
    }
    return true;
}

}  // namespace Kordo
