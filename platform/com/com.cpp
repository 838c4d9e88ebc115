// Module-wide object and lock counts of the COM-like object model.
#include "platform/com/com.h"

namespace {
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};
} // namespace

void ComModuleObjectCreated() { g_objects.fetch_add(1, std::memory_order_relaxed); }
void ComModuleObjectDestroyed() { g_objects.fetch_sub(1, std::memory_order_relaxed); }
void ComModuleLock(bool lock) { g_locks.fetch_add(lock ? 1 : -1, std::memory_order_relaxed); }
LONG ComModuleObjectCount() { return g_objects.load(std::memory_order_relaxed); }
LONG ComModuleLockCount() { return g_locks.load(std::memory_order_relaxed); }
