// Recycled storage for telegram objects. A received telegram is built on its
// connection thread and destroyed on the host thread, a queued one the other way
// round; through the general heap each of them is an allocation on one thread and a
// free on another, and the two threads meet on the heap's arena lock for every one.
// Here a freed block goes to the freeing thread's own small cache; a full cache gives
// half of itself to one shared list in one push, and a thread whose cache is empty
// takes every block of that list in one exchange. Blocks kept idle are bounded; objects too large for a block, and
// everything in builds that check memory (AddressSanitizer), use the general heap.
// Thread-safe; CBasicTelegram's operator new and delete are its only callers.
#pragma once

#include <cstddef>

namespace telegram_pool {

// Size of every pooled block; larger requests go to the general heap.
inline constexpr std::size_t BLOCK_SIZE = 512;

// Storage for one object of size bytes (never null; throws std::bad_alloc).
void* Allocate(std::size_t size);
// Gives back storage from Allocate with the same size. Null does nothing.
void Free(void* block, std::size_t size) noexcept;

// False in builds that check memory: every telegram then uses the general heap.
bool Recycles();
// Blocks idle in the shared list now (for tests and benchmarks; any thread).
std::size_t SharedIdleBlocks();
// Most blocks the shared list keeps; frees beyond go to the general heap.
inline constexpr std::size_t MAX_SHARED_IDLE = 4096;
// Most blocks one thread's cache keeps; beyond that it hands half to the shared list.
inline constexpr std::size_t MAX_CACHED_PER_THREAD = 64;

}  // namespace telegram_pool
