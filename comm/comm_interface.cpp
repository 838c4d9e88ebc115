#include "comm/comm_interface.h"

#include "telegram/basic_telegram.h"

BOOL CCommInterface::GetNextReceived(CBasicTelegram** telegram)
{
    *telegram = nullptr;
    bool caughtUp = false;
    if (m_taken.empty()) {
        CSingleLock lock(m_csReceive);
        // Under the lock the reader's hold is always seen: a consumer that has taken
        // everything lets a held reader go on here at the latest.
        caughtUp = ReleaseHeldReader();
        if (!m_receiveQueue.empty())
            m_taken.swap(m_receiveQueue);
    }
    if (!m_taken.empty()) {
        *telegram = m_taken.front().release();
        m_taken.pop_front();
        m_nQueued.fetch_sub(1, std::memory_order_relaxed);
        if (!caughtUp && m_bReceiveHeld.load(std::memory_order_relaxed)) {
            CSingleLock lock(m_csReceive);
            caughtUp = ReleaseHeldReader();
        }
    }
    if (caughtUp)
        OnReceiveCaughtUp();
    return *telegram != nullptr;
}

bool CCommInterface::ReleaseHeldReader()
{
    if (!m_bReceiveHeld || m_nQueued.load(std::memory_order_relaxed) > m_nReceiveHoldAt / 4)
        return false;
    m_bReceiveHeld = false;
    return true;
}

void CCommInterface::PutReceived(std::vector<std::unique_ptr<CBasicTelegram>>& batch)
{
    std::size_t queued = 0;
    {
        CSingleLock lock(m_csReceive);
        for (auto& telegram : batch) {
            if (!telegram)
                continue;
            m_receiveQueue.push_back(std::move(telegram));
            ++queued;
            m_nQueued.fetch_add(1, std::memory_order_relaxed);
        }
    }
    batch.clear();
    HWND target = m_hNotifyWnd.load();
    if (target && queued > 0)
        PostMessages(target, WM_COMMAND, m_nNotifyId.load(), 0, queued);
}

std::size_t CCommInterface::ReceivedCount() { return m_nQueued.load(std::memory_order_relaxed); }

bool CCommInterface::HoldBackReceiving()
{
    // Asked after every record: below the bound (nearly always) the count kept beside
    // the queue answers without taking the lock the consumer takes for every telegram.
    if (m_nQueued.load(std::memory_order_relaxed) < m_nReceiveHoldAt)
        return false;
    CSingleLock lock(m_csReceive);
    if (m_nQueued.load(std::memory_order_relaxed) < m_nReceiveHoldAt)
        return false;
    m_bReceiveHeld = true;
    return true;
}

void CCommInterface::FlushReceived()
{
    std::deque<std::unique_ptr<CBasicTelegram>> drained;
    drained.swap(m_taken);
    {
        CSingleLock lock(m_csReceive);
        for (auto& telegram : m_receiveQueue)
            drained.push_back(std::move(telegram));
        m_receiveQueue.clear();
        m_nQueued.fetch_sub(drained.size(), std::memory_order_relaxed);
    }
    // The telegrams are deleted outside the lock.
}

void CCommInterface::SetNotifyTarget(HWND hWnd, DWORD id)
{
    m_hNotifyWnd = hWnd;
    m_nNotifyId = id;
}
