#include "link/comm_interface.h"

#include "telegram/basic_telegram.h"

CCommInterface::~CCommInterface()
{
    FlushReceived();
}

void CCommInterface::PutReceived(CBasicTelegram* telegram)
{
    if (!telegram)
        return;
    std::unique_ptr<CBasicTelegram> owned(telegram);
    {
        CSingleLock lock(m_csReceive);
        m_receiveQueue.push_back(std::move(owned));
    }
    // Posted after the lock is released: no lock is held across the messaging.
    // The window handle and id are written on the consumer's thread before the
    // link is opened; a failure to post is harmless (the next notice drains the queue).
    HWND target = m_hNotifyWnd.load();
    if (target)
        PostMessageA(target, WM_COMMAND, m_nNotifyId.load(), 0);
}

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
