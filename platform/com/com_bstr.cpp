// BSTR layout: [uint32 byte length][text bytes][NUL]; the BSTR points at the text.
#include "platform/com/com_bstr.h"

#include "platform/base/sanitizers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Keeps header + text + NUL well inside 32 bits.
constexpr UINT kMaxLen = 0x7FFFFFF0u;

// Short strings come and go with every event and every call: as the original
// platform's string allocator does, each thread keeps a few freed blocks of the
// short sizes and hands them out again. A block of up to kClassBytes * kClasses
// bytes is always allocated at the full size of its class, so any block of a class
// may serve any string of it. Off in builds that check memory, so that the checker
// sees every string's own allocation and free.
constexpr std::size_t kClassBytes = 32;
constexpr std::size_t kClasses = 4;        // blocks of 32, 64, 96 and 128 bytes

// 1-based size class of a block, 0 for blocks too large for the cache.
std::size_t ClassOf(std::size_t blockBytes)
{
    const std::size_t c = (blockBytes + kClassBytes - 1) / kClassBytes;
    return c <= kClasses ? c : 0;
}

#if !defined(VEXLO_ADDRESS_SANITIZER)
constexpr std::size_t kKeptPerClass = 32;

struct FreedBlocks {
    void* blocks[kClasses][kKeptPerClass];
    std::size_t count[kClasses] = {};
    // Cleared when the thread's cache has gone: strings freed later in the thread's
    // exit go straight back to the heap.
    bool alive = true;

    ~FreedBlocks()
    {
        alive = false;
        for (std::size_t c = 0; c < kClasses; ++c)
            while (count[c] > 0)
                std::free(blocks[c][--count[c]]);
    }
};
thread_local FreedBlocks t_freed;
#endif

void* AllocateBlock(std::size_t blockBytes)
{
    const std::size_t c = ClassOf(blockBytes);
    if (c == 0)
        return std::malloc(blockBytes);
#if !defined(VEXLO_ADDRESS_SANITIZER)
    FreedBlocks& freed = t_freed;
    if (freed.alive && freed.count[c - 1] > 0)
        return freed.blocks[c - 1][--freed.count[c - 1]];
#endif
    return std::malloc(c * kClassBytes);
}

void FreeBlock(void* block, std::size_t blockBytes)
{
#if !defined(VEXLO_ADDRESS_SANITIZER)
    const std::size_t c = ClassOf(blockBytes);
    FreedBlocks& freed = t_freed;
    // Only a block that really holds its class's size is kept: a string made by
    // another module's allocator (an older one allocates the exact size) is freed.
    if (c != 0 && freed.alive && freed.count[c - 1] < kKeptPerClass &&
        malloc_usable_size(block) >= c * kClassBytes) {
        freed.blocks[c - 1][freed.count[c - 1]++] = block;
        return;
    }
#else
    (void)blockBytes;
#endif
    std::free(block);
}

// The first and the last sizeof(Word) bytes of len (at least that many, at most twice
// that many): two overlapping word copies that read and write only inside the len bytes.
template <class Word>
void CopyEnds(char* to, const char* from, std::size_t len)
{
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + len - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + len - sizeof tail, &tail, sizeof tail);
}

// Copies len bytes; the short texts of events and calls (the most common case) without
// a call into the C library.
void CopyText(char* to, const char* from, std::size_t len)
{
    if (len >= 8 && len <= 16)
        CopyEnds<std::uint64_t>(to, from, len);
    else if (len >= 4 && len < 8)
        CopyEnds<std::uint32_t>(to, from, len);
    else if (len < 4)
        for (std::size_t i = 0; i < len; ++i)
            to[i] = from[i];
    else
        std::memcpy(to, from, len);
}

} // namespace

BSTR SysAllocStringLen(const char* text, UINT len)
{
    if (len > kMaxLen)
        return nullptr;
    auto* block = static_cast<char*>(AllocateBlock(kPrefix + len + 1));
    if (block == nullptr)
        return nullptr;
    std::uint32_t n = len;
    std::memcpy(block, &n, kPrefix);
    char* chars = block + kPrefix;
    if (text != nullptr)
        CopyText(chars, text, len);
    else
        std::memset(chars, 0, len);
    chars[len] = '\0';
    return chars;
}

BSTR SysAllocString(const char* text)
{
    if (text == nullptr)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::strlen(text)));
}

void SysFreeString(BSTR bstr)
{
    if (bstr != nullptr)
        FreeBlock(bstr - kPrefix, kPrefix + SysStringLen(bstr) + 1);
}

UINT SysStringLen(BSTR bstr)
{
    if (bstr == nullptr)
        return 0;
    std::uint32_t n;
    std::memcpy(&n, bstr - kPrefix, kPrefix);
    return n;
}
