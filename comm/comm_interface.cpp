#include "comm/comm_interface.h"

#include "telegram/basic_telegram.h"

BOOL CCommInterface::GetNextReceived(CBasicTelegram** telegram)
{
    bool caughtUp = false;
    {
        CSingleLock lock(m_csReceive);
        if (m_receiveQueue.empty()) {
            *telegram = nullptr;
            return FALSE;
        }
        *telegram = m_receiveQueue.front().release();
        m_receiveQueue.pop_front();
        m_nQueued.store(m_receiveQueue.size(), std::memory_order_relaxed);
        if (m_bReceiveHeld && m_receiveQueue.size() <= m_nReceiveHoldAt / 4) {
            m_bReceiveHeld = false;
            caughtUp = true;
        }
    }
    if (caughtUp)
        OnReceiveCaughtUp();
    return TRUE;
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
        }
        m_nQueued.store(m_receiveQueue.size(), std::memory_order_relaxed);
    }
    batch.clear();
    HWND target = m_hNotifyWnd.load();
    if (target && queued > 0)
        PostMessages(target, WM_COMMAND, m_nNotifyId.load(), 0, queued);
}

std::size_t CCommInterface::ReceivedCount()
{
    CSingleLock lock(m_csReceive);
    return m_receiveQueue.size();
}

bool CCommInterface::HoldBackReceiving()
{
    // Asked after every record: below the bound (nearly always) the count kept beside
    // the queue answers without taking the lock the consumer takes for every telegram.
    if (m_nQueued.load(std::memory_order_relaxed) < m_nReceiveHoldAt)
        return false;
    CSingleLock lock(m_csReceive);
    if (m_receiveQueue.size() < m_nReceiveHoldAt)
        return false;
    m_bReceiveHeld = true;
    return true;
}

void CCommInterface::FlushReceived()
{
    std::deque<std::unique_ptr<CBasicTelegram>> drained;
    {
        CSingleLock lock(m_csReceive);
        drained.swap(m_receiveQueue);
        m_nQueued.store(0, std::memory_order_relaxed);
    }
    // The telegrams are deleted outside the lock.
}

void CCommInterface::SetNotifyTarget(HWND hWnd, DWORD id)
{
    m_hNotifyWnd = hWnd;
    m_nNotifyId = id;
}
