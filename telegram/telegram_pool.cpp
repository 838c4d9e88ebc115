#include "telegram/telegram_pool.h"

#include "platform/base/sanitizers.h"

#include <atomic>
#include <new>

namespace telegram_pool {

#if defined(VEXLO_ADDRESS_SANITIZER)

// Memory checkers see every telegram's own allocation and free.
void* Allocate(std::size_t size) { return ::operator new(size); }
void Free(void* block, std::size_t) noexcept
{
    if (block)
        ::operator delete(block);
}
bool Recycles() { return false; }
std::size_t SharedIdleBlocks() { return 0; }

#else

namespace {

struct Block {
    Block* next;
};

static_assert(BLOCK_SIZE >= sizeof(Block) && BLOCK_SIZE % alignof(std::max_align_t) == 0);

// The shared list: any thread pushes one block; a thread takes the whole list at
// once with exchange, so no block is ever popped singly and the list has no ABA
// problem. The count is kept beside it and only bounds the list: a push adds to it
// before its blocks are linked in and a thread taking the list resets it, so it may
// be off by the pushes under way at that moment, and never accumulates an error.
constinit std::atomic<Block*> g_shared{nullptr};
constinit std::atomic<std::size_t> g_sharedCount{0};

void* FromHeap() { return ::operator new(BLOCK_SIZE); }
void ToHeap(void* block) noexcept { ::operator delete(block); }

// Pushes the chain first..last of n blocks in one exchange, or gives them to the heap
// when the list is full.
void PushShared(Block* first, Block* last, std::size_t n) noexcept
{
    if (g_sharedCount.load(std::memory_order_relaxed) + n > MAX_SHARED_IDLE) {
        while (first) {
            Block* next = first == last ? nullptr : first->next;
            ToHeap(first);
            first = next;
        }
        return;
    }
    g_sharedCount.fetch_add(n, std::memory_order_relaxed);
    last->next = g_shared.load(std::memory_order_relaxed);
    while (!g_shared.compare_exchange_weak(last->next, first, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
}

void PushShared(Block* block) noexcept { PushShared(block, block, 1); }

// One thread's blocks. What it still holds when the thread ends goes to the shared
// list, so another thread uses it (and nothing is lost to a leak checker).
struct Cache {
    Block* head = nullptr;
    // A lower bound of the blocks in the chain (those freed here, less those taken
    // since), so that handing half of them on cannot walk off its end. Blocks taken
    // over from the shared list are not counted: counting would read every block's
    // link, a cache line last written on the freeing thread's core, one time more.
    std::size_t count = 0;
    // Cleared when the thread's cache has gone: a telegram destroyed later in the
    // thread's exit (by another thread-local object) goes to the shared list.
    bool alive = true;

    ~Cache()
    {
        alive = false;
        while (Block* block = head) {
            head = block->next;
            PushShared(block);
        }
        count = 0;
    }

    void Refill() noexcept
    {
        head = g_shared.exchange(nullptr, std::memory_order_acquire);
        g_sharedCount.store(0, std::memory_order_relaxed);
        count = 0;
    }
};

thread_local Cache t_cache;

}  // namespace

void* Allocate(std::size_t size)
{
    if (size > BLOCK_SIZE)
        return ::operator new(size);
    Cache& cache = t_cache;
    if (!cache.alive)
        return FromHeap();
    if (!cache.head)
        cache.Refill();
    if (Block* block = cache.head) {
        cache.head = block->next;
        // Blocks from the shared list were never counted: the count stays at most
        // what the chain holds.
        if (cache.count)
            --cache.count;
        return block;
    }
    return FromHeap();
}

void Free(void* block, std::size_t size) noexcept
{
    if (!block)
        return;
    if (size > BLOCK_SIZE) {
        ::operator delete(block);
        return;
    }
    auto* b = static_cast<Block*>(block);
    Cache& cache = t_cache;
    if (!cache.alive) {
        PushShared(b);
        return;
    }
    b->next = cache.head;
    cache.head = b;
    if (++cache.count <= MAX_CACHED_PER_THREAD)
        return;
    // A full cache gives half of itself to the shared list in one push: a thread that
    // only frees (the consumer of received telegrams) meets the others on the list
    // once every so many blocks, not for every one.
    const std::size_t n = cache.count / 2;
    Block* first = cache.head;
    Block* last = first;
    for (std::size_t i = 1; i < n; ++i)
        last = last->next;
    cache.head = last->next;
    cache.count -= n;
    PushShared(first, last, n);
}

bool Recycles() { return true; }

std::size_t SharedIdleBlocks() { return g_sharedCount.load(std::memory_order_relaxed); }

#endif

}  // namespace telegram_pool
