// Critical sections and events as the original platform has them: a re-entrant
// lock, and auto- or manual-reset events with a timed wait. All thread-safe.
#pragma once

#include "platform/base/types.h"

#include <condition_variable>
#include <mutex>

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Re-entrant lock: the owning thread may enter it again.
class CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // Standard names, so that std::lock_guard and std::unique_lock work on it.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// RAII holder of a critical section for one scope.
class CSingleLock {
public:
    explicit CSingleLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CSingleLock() { m_cs.Unlock(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

private:
    CCriticalSection& m_cs;
};

// An event object. Auto-reset events release one waiter and reset themselves.
class CEvent {
public:
    explicit CEvent(bool initiallyOwn = false, bool manualReset = false)
        : m_signalled(initiallyOwn), m_manualReset(manualReset) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // TRUE when the event was signalled within the time (INFINITE waits for ever).
    bool Wait(DWORD milliseconds = INFINITE);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled;
    const bool m_manualReset;
};
