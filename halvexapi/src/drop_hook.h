// Test-only fault injection on the receive path: drops whole datagrams at the
// receive call, before anything looks at them, as a lossy network would. The
// datagrams to drop are drawn from a pseudo-random sequence with a fixed
// seed, so a run drops the same ones when the traffic is the same. Off unless
// a test or a benchmark turns it on; the receive path then costs one atomic
// load per datagram.
//
// Process-wide: every receiver of the process draws from the one sequence.
#pragma once

#include <cstddef>
#include <cstdint>

namespace HalvexDropHook {

// Drops each datagram with probability ratio (0 turns dropping off, 1 drops
// every one), drawn from a sequence started at seed; after maxDrops drops
// (0: no limit) nothing more is dropped. Resets the counters.
void Set(double ratio, uint64_t seed, uint64_t maxDrops = 0);
void Off();

// Called with each dropped datagram, on the receiving thread, after the drop
// was decided; for tests that want to know what was lost. Null for none.
using Observer = void (*)(const unsigned char* datagram, size_t size);
void SetObserver(Observer observer);

// Datagrams looked at and dropped since the last Set.
uint64_t Seen();
uint64_t Dropped();

// The receive path's question, asked once per datagram received.
bool ShouldDrop(const unsigned char* datagram, size_t size);

}  // namespace HalvexDropHook
