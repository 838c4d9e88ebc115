// The abstract link between the control and its peer: the receive queue through
// which every telegram for the consumer passes, the arrival notice posted to the
// consumer's window, the open flag and the link's name.
// Threads: PutReceived from any thread (connection threads and the consumer's);
// GetNextReceived, FlushReceived and everything else on the consumer's window thread.
// The queue owns every telegram in it; GetNextReceived hands ownership to the caller.
#pragma once

#include "platform/base/sync.h"
#include "platform/base/types.h"
#include "platform/loop/window.h"
#include "telegram/basic_telegram.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CArchive;

class CCommInterface {
public:
    CCommInterface() = default;
    // Inline on purpose, like PutReceived: the class has no out-of-line virtual, so its
    // vtable and type information are emitted wherever they are used, and the telegram
    // library (whose byte-stream operations reach an interface through a reference, and
    // whose sanitizer builds check its dynamic type) links without the link library.
    virtual ~CCommInterface() { FlushReceived(); }

    CCommInterface(const CCommInterface&) = delete;
    CCommInterface& operator=(const CCommInterface&) = delete;

    // --- Operations every link offers, in their fixed order. The unnamed
    // operations of the original interface have no caller and are left out. ---
    virtual BOOL Open(const std::string& name) = 0;
    virtual BOOL Close() = 0;
    // Sends a copy of the telegram; the caller keeps its own.
    virtual BOOL Send(CBasicTelegram* telegram) = 0;
    // Raw byte transfer, for links that carry a byte stream.
    virtual DWORD WriteBytes(const void* bytes, DWORD length) = 0;
    virtual DWORD ReadBytes(void* buffer, DWORD length) = 0;
    virtual DWORD Poll(DWORD value) = 0;
    virtual BOOL Configure(BOOL reopen, DWORD value) = 0;
    virtual BOOL SerializeSettings(CArchive& archive) = 0;
    virtual BOOL Reconnect() { return TRUE; }
    virtual BOOL DisconnectAll() { return TRUE; }
    virtual BOOL IsConnected() { return TRUE; }

    // --- Receive queue ---
    // Takes ownership and queues the telegram, then posts WM_COMMAND with
    // m_nNotifyId to the registered window. A null telegram is ignored.
    // Defined in this header: the telegram library's command telegram queues through it.
    inline void PutReceived(CBasicTelegram* telegram);
    void PutReceived(std::unique_ptr<CBasicTelegram> telegram) { PutReceived(telegram.release()); }
    // The same as PutReceived for each telegram in order (null ones are skipped), with
    // one hold of the lock and one notice for the whole batch; the batch is left empty.
    // For a reader that has several telegrams at once. One notice is enough: the
    // consumer drains the whole queue on every notice, and GetNextReceived keeps a
    // notice waiting while telegrams remain (see there).
    void PutReceived(std::vector<std::unique_ptr<CBasicTelegram>>& batch);
    // Removes the oldest telegram and hands it to the caller (TRUE), or stores
    // null and returns FALSE on an empty queue. When more telegrams wait behind it and
    // no notice is on its way, posts one: a message loop that the caller runs while it
    // handles this telegram (a modal box, a nested pump) then takes the rest, as it
    // would with a notice for every telegram.
    BOOL GetNextReceived(CBasicTelegram** telegram);
    // The consumer has been handed one notice (its WM_COMMAND). Only a consumer that
    // calls this for its notices gets notices of GetNextReceived's own.
    void NoticeArrived();
    // Removes and deletes every queued telegram.
    void FlushReceived();
    // Telegrams waiting for the consumer. Any thread.
    std::size_t ReceivedCount();

    // Bound of the receive queue. A link's reader asks HoldBackReceiving after each
    // pass: TRUE once m_nReceiveHoldAt telegrams wait, and from then on the consumer's
    // GetNextReceived calls OnReceiveCaughtUp once the queue is down to a quarter of
    // that, so the reader may go on (meanwhile TCP flow control holds the peer back).
    static constexpr std::size_t DEFAULT_RECEIVE_HOLD_AT = 4096;
    std::size_t m_nReceiveHoldAt = DEFAULT_RECEIVE_HOLD_AT;  // set before Open
    bool HoldBackReceiving();
    // FALSE while the queue with pending more telegrams is surely below the bound; a
    // reader's quick check after every record, which reads the consumer's count only
    // near the bound. TRUE: at or above it (exact, for the moment of the check).
    bool MayReachReceiveBound(std::size_t pending);
    // From now on every queued telegram posts WM_COMMAND(id) to hWnd.
    void SetNotifyTarget(HWND hWnd, DWORD id);

    // Byte-stream links only: acknowledgement handling. The TCP/IP link leaves them as they are.
    BOOL m_bAckExpected = FALSE;
    BOOL m_bSendAcks = FALSE;
    BYTE m_byAckResult = 0;
    CEvent m_evAck{false, false};

    // Written on the consumer's thread, read by connection threads in PutReceived.
    std::atomic<HWND> m_hNotifyWnd{nullptr};
    std::atomic<DWORD> m_nNotifyId{0};
    BOOL m_bOpen = FALSE;
    DWORD m_dwAckTimeout = 0;
    std::string m_strName;

protected:
    // The consumer's thread, without any lock: the queue has drained after a reader
    // was held back. Nothing here; a link lets its readers go on.
    virtual void OnReceiveCaughtUp() {}

    // Guards m_receiveQueue and m_bReceiveHeld only, and only for one list operation
    // at a time.
    CCriticalSection m_csReceive;

private:
    // The two threads' data lie on cache lines of their own: the reader queues a batch
    // at a time and the consumer takes one telegram at a time, and neither may pull the
    // other's line over for every telegram.

    // The readers' side, under m_csReceive.
    alignas(64) std::deque<std::unique_ptr<CBasicTelegram>> m_receiveQueue;
    // Telegrams ever queued; raised under the lock, read by anyone.
    std::atomic<std::size_t> m_nPut{0};
    // A recent reading of m_nTaken, never ahead of it: a reader's quick bound check
    // counts against it and reads m_nTaken itself only when that check fails.
    std::atomic<std::size_t> m_nTakenSeen{0};

    // The consumer's side, its thread only (m_nTaken is read by anyone).
    // GetNextReceived moves the whole shared queue here with one hold of the lock and
    // then takes from here, so the consumer and the reader meet on the lock once a
    // batch, not once a telegram. The head of the queue is the head of m_taken while it
    // holds any.
    alignas(64) std::deque<std::unique_ptr<CBasicTelegram>> m_taken;
    // Telegrams ever taken by the consumer or flushed; ReceivedCount is m_nPut minus
    // this. Written by the consumer only.
    std::atomic<std::size_t> m_nTaken{0};
    // m_nPut when the consumer last moved the shared queue over: while m_taken is empty
    // and m_nPut has not moved on, nothing waits and GetNextReceived needs no lock
    // (the notices of a batch that has been taken whole find nothing).
    std::size_t m_nPutSeen = 0;
    std::atomic<bool> m_bReceiveHeld{false};  // changed under m_csReceive
    // Notices posted and not yet handed to the consumer (as far as it tells).
    std::atomic<std::size_t> m_nNoticesOut{0};
    bool m_bNoticesCounted = false;  // the consumer's thread: NoticeArrived was called

    // Posts one notice to the registered window, if any; counts it when it went out.
    void PostNotice()
    {
        HWND target = m_hNotifyWnd.load();
        if (target && PostMessageA(target, WM_COMMAND, m_nNotifyId.load(), 0))
            m_nNoticesOut.fetch_add(1, std::memory_order_relaxed);
    }

    // The consumer's only write of m_nTaken: a plain add, no read-modify-write.
    void CountTaken(std::size_t n)
    {
        m_nTaken.store(m_nTaken.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }

    // Under m_csReceive: a held reader whose consumer is down to a quarter of the
    // bound is let go (TRUE: call OnReceiveCaughtUp, outside the lock).
    bool ReleaseHeldReader();
};

inline void CCommInterface::PutReceived(CBasicTelegram* telegram)
{
    if (!telegram)
        return;
    std::unique_ptr<CBasicTelegram> owned(telegram);
    {
        CSingleLock lock(m_csReceive);
        m_receiveQueue.push_back(std::move(owned));
        m_nPut.store(m_nPut.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Posted after the lock is released: no lock is held across the messaging.
    // The window handle and id are written on the consumer's thread before the
    // link is opened; a failure to post is harmless (the next notice drains the queue).
    PostNotice();
}
