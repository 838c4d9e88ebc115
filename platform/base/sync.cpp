#include "platform/base/sync.h"

#include <chrono>

void CEvent::SetEvent()
{
    // Notified under the lock: a waiter may destroy the event as soon as its
    // Wait returns, and must not find the notify still touching it.
    std::lock_guard lock(m_mutex);
    m_signalled = true;
    if (m_manualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void CEvent::ResetEvent()
{
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

bool CEvent::Wait(DWORD milliseconds)
{
    std::unique_lock lock(m_mutex);
    auto ready = [this] { return m_signalled; };
    if (milliseconds == INFINITE)
        m_cv.wait(lock, ready);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return false;
    if (!m_manualReset)
        m_signalled = false;
    return true;
}
