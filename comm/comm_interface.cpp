#include "comm/comm_interface.h"

#include "telegram/basic_telegram.h"

namespace {

void Prefetch(const CBasicTelegram* telegram)
{
    // The object's header and the first bytes of its buffer (kept inside the object
    // for every received telegram), without touching it yet.
    const auto* object = reinterpret_cast<const char*>(telegram);
    for (int line = 0; line < 3; ++line)
        __builtin_prefetch(object + 64 * line);
}

}  // namespace

BOOL CCommInterface::GetNextReceived(CBasicTelegram** telegram)
{
    *telegram = nullptr;
    bool caughtUp = false;
    if (m_taken.empty()) {
        // Nothing queued since everything was taken, and no reader held back: the
        // notice of a telegram is posted after its count is raised, so a telegram whose
        // notice is being handled is always seen here.
        if (m_nReceiveHoldAt > 0 && !m_bReceiveHeld.load(std::memory_order_acquire) &&
            m_nPut.load(std::memory_order_acquire) == m_nPutSeen)
            return FALSE;
        CSingleLock lock(m_csReceive);
        // Under the lock the reader's hold is always seen: a consumer that has taken
        // everything lets a held reader go on here at the latest.
        caughtUp = ReleaseHeldReader();
        if (!m_receiveQueue.empty())
            m_taken.swap(m_receiveQueue);
        m_nPutSeen = m_nPut.load(std::memory_order_relaxed);
    }
    if (!m_taken.empty()) {
        *telegram = m_taken.front().release();
        m_taken.pop_front();
        CountTaken(1);
        // The next telegram was written on the reader's core: its first lines are
        // fetched while the consumer works on this one.
        if (!m_taken.empty())
            Prefetch(m_taken.front().get());
        // More waits: a loop run while this one is handled must find a notice.
        if (m_bNoticesCounted && m_nNoticesOut.load(std::memory_order_relaxed) == 0 &&
            (!m_taken.empty() || m_nPut.load(std::memory_order_acquire) != m_nPutSeen))
            PostNotice();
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
    if (!m_bReceiveHeld || ReceivedCount() > m_nReceiveHoldAt / 4)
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
        }
        m_nPut.store(m_nPut.load(std::memory_order_relaxed) + queued, std::memory_order_release);
    }
    batch.clear();
    if (queued > 0)
        PostNotice();
}

void CCommInterface::NoticeArrived()
{
    m_bNoticesCounted = true;
    // Only the consumer lowers the count; a reader may raise it meanwhile.
    std::size_t out = m_nNoticesOut.load(std::memory_order_relaxed);
    while (out > 0 && !m_nNoticesOut.compare_exchange_weak(out, out - 1, std::memory_order_relaxed)) {
    }
}

std::size_t CCommInterface::ReceivedCount()
{
    // Taken first: a telegram counted as taken has been counted as queued before, so
    // the difference never goes below zero.
    const std::size_t taken = m_nTaken.load(std::memory_order_acquire);
    const std::size_t put = m_nPut.load(std::memory_order_acquire);
    return put > taken ? put - taken : 0;
}

bool CCommInterface::MayReachReceiveBound(std::size_t pending)
{
    const std::size_t put = m_nPut.load(std::memory_order_relaxed) + pending;
    // The taken count seen last is never ahead of the real one: below the bound with
    // it is below the bound for sure.
    if (put < m_nTakenSeen.load(std::memory_order_relaxed) + m_nReceiveHoldAt)
        return false;
    const std::size_t taken = m_nTaken.load(std::memory_order_acquire);
    m_nTakenSeen.store(taken, std::memory_order_relaxed);
    return put >= taken + m_nReceiveHoldAt;
}

bool CCommInterface::HoldBackReceiving()
{
    // Asked after every record: below the bound (nearly always) the counts kept beside
    // the queue answer without taking the lock the consumer takes.
    if (!MayReachReceiveBound(0))
        return false;
    CSingleLock lock(m_csReceive);
    if (ReceivedCount() < m_nReceiveHoldAt)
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
        CountTaken(drained.size());
        m_nPutSeen = m_nPut.load(std::memory_order_relaxed);
    }
    // The telegrams are deleted outside the lock.
}

void CCommInterface::SetNotifyTarget(HWND hWnd, DWORD id)
{
    m_hNotifyWnd = hWnd;
    m_nNotifyId = id;
    // Notices to an earlier target no longer count.
    m_nNoticesOut = 0;
}
