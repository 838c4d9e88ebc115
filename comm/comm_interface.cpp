#include "comm/comm_interface.h"

#include "telegram/basic_telegram.h"

BOOL CCommInterface::GetNextReceived(CBasicTelegram** telegram)
{
    CSingleLock lock(m_csReceive);
    if (m_receiveQueue.empty()) {
        *telegram = nullptr;
        return FALSE;
    }
    *telegram = m_receiveQueue.front().release();
    m_receiveQueue.pop_front();
    return TRUE;
}

void CCommInterface::FlushReceived()
{
    std::deque<std::unique_ptr<CBasicTelegram>> drained;
    {
        CSingleLock lock(m_csReceive);
        drained.swap(m_receiveQueue);
    }
    // The telegrams are deleted outside the lock.
}

void CCommInterface::SetNotifyTarget(HWND hWnd, DWORD id)
{
    m_hNotifyWnd = hWnd;
    m_nNotifyId = id;
}
