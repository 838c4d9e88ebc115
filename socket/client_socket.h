// One established TCP connection of the TCP/IP link: a send queue of records that any
// thread fills and the connection thread empties, buffered input and output streams,
// and the links to its owner and to its connection thread.
// Sending: while nothing is queued or being written, the sender writes the record
// itself with one non-blocking send (no thread hop); whatever the connection does not
// take at once goes to the queue, and from then on the connection thread writes,
// draining the whole queue into its output buffer and flushing once. The queue is
// bounded (m_nMaxQueuedBytes): a record that would overrun it ends the connection as a
// failed write does; no sender ever waits for the network. A record sent with hold
// waits in the socket and goes out in the same send as the next record sent without
// hold, or with FlushHeld, so that a burst of requests costs one system call. Records
// a thread sends after its first one in the same turn of its message loop are not
// sent one by one: they are appended to the pending bytes, and the connection thread,
// woken once, writes them all with one send; the first record of a turn still goes
// out at once.
// Delivery: every record accepted for sending is entered in a ledger with its end
// offset in the stream; the peer's TCP acknowledgements (the kernel's count) take it
// out again, so at the end the telegrams that never reached the peer's TCP are known.
// Ending: a local close lets the thread write what is queued first (FinishThread);
// every end then shuts the connection down for writing and reads and drops what the
// peer still sends until it closes its side or DRAIN_BOUND passes, and only then
// closes the descriptor: closing with unread bytes would make the kernel reset the
// connection, and the peer might then lose what was sent last. Only a connection whose
// account names telegrams as never acknowledged is closed without lingering, so that
// the kernel drops them instead of delivering them after the host was told otherwise.
// Ownership: the owner creates it with new; after Activate it belongs to its
// connection thread, which destroys it when it ends. Thread rules per member below.
#pragma once

#include "comm/link_telegrams.h"
#include "platform/store/archive.h"
#include "platform/net/socket_file.h"
#include "platform/base/sync.h"
#include "platform/base/types.h"
#include "comm/connection_end.h"
#include "socket/delivery_ledger.h"
#include "socket/socket_owner.h"
#include "socket/timeout_socket.h"
#include "telegram/tcpip_telegram.h"

#include "platform/store/memfile.h"

#include <atomic>
#include <functional>
#include <list>
#include <span>
#include <vector>

class CConnectThread;

class CClientSocket : public CTimeoutSocket {
public:
    // suppressLevelMeters: initial m_bSuppressLevelMeters. The owner then connects
    // (Create + Connect) or accepts into the socket, and calls Activate.
    CClientSocket(CSocketOwner* pOwner, int suppressLevelMeters);
    // Stops the thread, drops unwritten output, frees every queued record and closes
    // the connection. After Activate only the connection thread may destroy it.
    ~CClientSocket() override;

    // Owner's thread, once: builds the streams, sets m_bActive and starts the thread,
    // which takes the descriptor over. bCloseAtStart: the thread ends at once without
    // writing (a refused peer).
    void Activate(BOOL bCloseAtStart);
    // Any thread: clears m_bActive, cancels the read or write under way and every
    // later one (10004), and wakes the thread so that it ends. Idempotent.
    void StopThread();
    // Any thread: the end of a connection this side closes in order. The socket takes
    // no more records; its thread writes what is queued (each write with the
    // time-out), then ends as after StopThread. A later StopThread still cuts it short.
    void FinishThread();
    // Any thread: StopThread, then the output stream is thrown away without writing
    // what it still buffers (at once on the connection thread or before a thread
    // runs; otherwise by the thread before it would write again).
    void AbortOutput();
    // Any thread: sends the record, or queues a copy for the thread (see the top).
    // FALSE when the socket is no longer active. A level-meter telegram is dropped
    // (TRUE) while suppressed. A record that would overrun the full queue ends the
    // connection as after a failed write (TRUE, nothing sent).
    // hold: the record's bytes are kept (in order, behind anything sent before) and
    // go out with the next record sent without hold or with FlushHeld, in one send:
    // a burst of requests the owner makes at once costs one system call.
    BOOL SendRecord(const CTcpIpTelegram& record, bool hold = false);
    // Any thread: sends whatever held records wait, as a direct send would (what the
    // connection does not take at once goes to the connection thread).
    void FlushHeld();
    // Connection thread (the owner's receive handler): reads one record; blocks while
    // its bytes are still to come, each receive with the time-out. Throws
    // CFileException (socket error in m_lOsError) or CArchiveException.
    void ReadRecord(CTcpIpTelegram& record);
    // Connection thread: no unread bytes buffered in the input stream, so another
    // record would need a receive.
    bool IsInputBufferEmpty() const;
    // A read or write failed with this socket error because this side closed or let
    // go of the connection (10038, or 10004 after StopThread): nothing to report.
    bool FailedByLocalEnd(DWORD socketError) const;
    // The connection's own thread, or any thread before one runs.
    bool OnServiceThread() const;
    // Connection thread: the records whose bytes the peer's TCP has not acknowledged
    // whole (asking the kernel now), oldest first. The ledger is handed over once:
    // after this, the end of the connection reports nothing more (m_onFinalDelivery).
    std::vector<UnconfirmedTelegram> TakeUnconfirmed();
    // Connection thread, at its end, when the ledger was not handed over yet: the
    // final account once the connection has been shut down and drained. Set by the
    // owner before Activate.
    std::function<void(std::vector<UnconfirmedTelegram>)> m_onFinalDelivery;
    // Why the connection thread gave the connection up, when it did so itself (a
    // write that failed or waited the whole time-out, or a queue that overran):
    // a CLOSE_* value for the host and the socket error; reason 0 while none.
    struct EndCause {
        BYTE reason = 0;
        DWORD error = 0;
    };
    EndCause GetEndCause() const;
    // How long the end of a connection reads what the peer still sends (ms).
    static constexpr DWORD DRAIN_BOUND = 1000;
    DWORD m_dwDrainBound = DRAIN_BOUND;  // set before Activate (tests)
    // Any thread: waits until every connection that is being shut down and drained
    // has closed its descriptor, at most timeoutMs. TRUE when none is left. A program
    // that ends right after a Close calls it (the module does so at exit) so that
    // the last records are not reset away.
    static BOOL WaitForClosingConnections(DWORD timeoutMs);

    // Identifier of the connection thread once Activate started one; 0 otherwise.
    DWORD GetServiceThreadId() const { return m_dwServiceThread.load(); }

    // Active: only StopThread (the thread closes the connection when it ends); the
    // same from any thread other than the running connection thread. Otherwise closes
    // the connection at once.
    void Close() override;

    // The send queue; any thread. QueueRecord takes ownership (and destroys the record
    // when the socket is inactive); GetNextRecord hands the first record to the caller.
    void QueueRecord(CTcpIpTelegram* pRecord);
    BOOL GetNextRecord(CTcpIpTelegram** ppRecord);
    void ClearQueue();
    // Connection thread: takes the bytes a direct send left over and every queued
    // record, and marks the socket as being written (senders queue meanwhile). FALSE,
    // and no longer being written, when there is nothing.
    bool TakeQueued(std::vector<CTcpIpTelegram*>& records, std::vector<BYTE>& bytes);
    // Connection thread: done writing (also after a failure).
    void EndWriting();
    // Connection thread, before it closes the descriptor: no more direct sends.
    void StopDirectSends();
    // Connection thread, at its end: shuts the connection down for writing, drains
    // what the peer still sends (see the top), settles the ledger and closes.
    void CloseDelivering();
    // Connection thread: records may still be written (active, or finishing).
    bool MayWrite() const { return m_bActive || m_bFinishing; }
    // Connection thread: the cause of its own giving up (see GetEndCause).
    void SetEndCause(BYTE reason, DWORD error);
    // Bytes (on the wire and in memory) the queue holds now; any thread.
    std::size_t QueuedBytes() const { return m_nQueuedBytes.load(); }

    // Receiving held back by the owner (its consumer is behind): connection thread
    // only; notifications without reading until ResumeReceiving.
    void PauseReceiving();
    // Any thread: the connection thread reads again at its next turn.
    void ResumeReceiving();
    // The notifications the connection thread selects: all, or all but reading while
    // receiving is held back.
    long ServiceEvents() const;

    // Connection thread, once the owner has let go (or been told of the end) and will
    // not be called again: while the rest is written, shut down and drained, the
    // owner need not wait. The owner's own sockets count themselves out here; it may
    // come more than once.
    virtual void OnOwnerDone() {}
    // Owner's thread, under m_csLink, right after it let go of a socket that finishes:
    // OnOwnerDone now unless the connection thread is inside a call into the owner
    // (then at the end of that call).
    void OwnerLetGo();

    // Connection thread: runs whenever a read of a record has to wait for bytes that
    // have not arrived (see OnReceiveWait); the owner's receive handler sets it.
    std::function<void()> m_beforeReceiveWait;

    // Connection thread: the output stream, unless AbortOutput has thrown it away.
    CArchive* OutputStream();

    // Set by Activate; cleared by StopThread, by the thread when a write fails or at a
    // close-at-start. Read by every thread.
    std::atomic<bool> m_bActive{false};
    // Set by FinishThread: inactive, but the thread writes what is queued before it ends.
    std::atomic<bool> m_bFinishing{false};
    // Bound of the send queue: wire bytes of the queued records plus what each record
    // object takes. Set before Activate (tests use small ones).
    static constexpr std::size_t DEFAULT_MAX_QUEUED_BYTES = 4u << 20;
    std::size_t m_nMaxQueuedBytes = DEFAULT_MAX_QUEUED_BYTES;
    std::list<CTcpIpTelegram*> m_sendQueue;  // owned records, under m_csSendQueue
    CCriticalSection m_csSendQueue;
    // Nonzero: level-meter telegrams are not sent. Written by the owner's receive path.
    std::atomic<int> m_bSuppressLevelMeters;
    // The streams: created by Activate, used by the connection thread, destroyed with
    // the socket (the output stream earlier by AbortOutput).
    CSocketFile* m_pFile = nullptr;
    // Reads up to 64 KiB at a time: a burst of records costs one system call per
    // 64 KiB instead of per 4 KiB.
    static constexpr UINT INPUT_BUFFER_SIZE = 64 * 1024;
    CArchive* m_pArchiveIn = nullptr;
    CArchive* m_pArchiveOut = nullptr;
    // Under m_csLink. Null once the owner has let go of the socket.
    CSocketOwner* m_pOwner;
    // Under m_csLink. The thread while it runs; null before, and after StopThread.
    CConnectThread* m_pThread = nullptr;
    // Made suspended during the connect, for BeginThread; let go unstarted if the
    // connection never comes (the thread then ends without running). Owner's thread.
    CConnectThread* m_pPreparedThread = nullptr;
    bool m_bPrepareFailed = false;  // and BeginThread fails as that creation did
    // Re-entrant. The socket never calls its owner while holding it.
    CCriticalSection m_csLink;

protected:
    // Connection thread: data has arrived. Hands the socket to the owner's receive
    // handler with notifications off; a read failure that escapes the handler ends
    // the connection through the owner (reason CLOSE_RECEIVE_FAILED).
    void OnReceive(int nErrorCode) override;
    // Connection thread: the peer ended the stream (nErrorCode 0) or the connection
    // broke (10054 reset, 10060 the kernel gave up on a vanished peer, ...) while no
    // record was being read: the owner ends it at once with CLOSE_RECEIVE_FAILED and
    // that error.
    void OnClose(int nErrorCode) override;
    void OnReceiveWait() override;
    // The connection thread is made (suspended) while the connect's request travels.
    void OnConnectUnderWay() override;

private:
    friend class CConnectThread;

    // Starts the connection thread suspended, hands it this socket and the descriptor,
    // and resumes it. Without a thread the socket ends at the caller's next loop turn.
    void BeginThread(BOOL bCloseAtStart);
    // The output stream goes without writing its buffered bytes.
    void DropOutput();
    // Thread creation failed: run the thread's end from the calling thread's loop.
    void EndWithoutThread();
    // Connection thread: the owner, counted as being called until EndOwnerCall; null
    // when it has let go.
    CSocketOwner* BeginOwnerCall();
    void EndOwnerCall();
    int m_nOwnerCalls = 0;  // under m_csLink

    // Under m_csSendQueue: asks the kernel how far the peer has acknowledged and
    // settles the ledger with it (nothing when the descriptor is not known).
    void CountAcknowledged(int fd);
    // The peer's acknowledgements counted from here: the kernel's count now.
    void StartLedger();
    void DrainInput(int fd);
    // The ledger to m_onFinalDelivery, unless it has been handed over already.
    void FinalDelivery();
    // Closes the descriptor; without lingering when telegrams were named unconfirmed.
    void CloseDescriptor();
    // This connection counts among those a program's exit waits for, until EndClosing.
    void BeginClosing();
    void EndClosing();

    // Under m_csSendQueue: one non-blocking send of the record if the connection is
    // idle: sent whole, the rest left for the thread, or not tried (something is
    // queued or being written, or no thread serves the descriptor yet).
    enum class Direct { notTried, sent, leftOver };
    Direct TryWriteDirect(const CTcpIpTelegram& record, bool hold);
    // Under m_csSendQueue: the direct path may be used (see TryWriteDirect).
    bool DirectIdle() const;
    // Under m_csSendQueue, the direct path idle: one non-blocking send of the bytes;
    // what the connection does not take becomes the pending bytes for the thread.
    Direct SendNow(std::span<const BYTE> bytes);
    // The same for the held bytes, which are then gone.
    Direct SendHeld();
    // Under m_csSendQueue: held bytes that cannot go directly any more become pending,
    // so that they still go first.
    void HeldToPending();
    void WakeThread();
    // Under m_csSendQueue: a record (not held) that follows a direct send or batched
    // record of the same thread in the same loop turn: serialized behind the pending
    // bytes for the thread to write (see the top). True when it was taken; wake is set
    // when the thread must be told.
    bool BatchInTurn(const CTcpIpTelegram& record, bool& wake);
    // Under m_csSendQueue: this thread's turn, for the next record's BatchInTurn.
    void NoteSendTurn();
    // Under m_csSendQueue: the queue has room for a record of this size.
    bool HasRoomFor(std::size_t size) const;
    static std::size_t Footprint(const CTcpIpTelegram& record);

    std::atomic<DWORD> m_dwServiceThread{0};
    std::atomic<bool> m_bOutputAborted{false};

    // Under m_csSendQueue (the byte count also read without it).
    std::atomic<std::size_t> m_nQueuedBytes{0};
    std::vector<BYTE> m_pendingBytes;  // the rest of a direct send, written first
    std::vector<BYTE> m_heldBytes;     // records sent with hold, not yet on the wire
    bool m_bWriting = false;           // the connection thread writes what it took
    // The connection's descriptor for direct sends: set when the thread is started,
    // -1 again before the thread closes it (under m_csSendQueue).
    int m_nDirectFd = -1;
    // The thread and loop turn of the last record sent directly or batched (under
    // m_csSendQueue); m_bSendTurnKnown false: no such record yet, or not on a loop thread.
    DWORD m_dwSendThread = 0;
    std::uint64_t m_nSendTurn = 0;
    bool m_bSendTurnKnown = false;
    CMemFile m_directFile;  // a record serialized for a direct send, under m_csSendQueue
    CArchive m_directArchive{&m_directFile, CArchive::store};

    std::atomic<bool> m_bReceivePaused{false};  // written by the connection thread

    CDeliveryLedger m_ledger;     // under m_csSendQueue
    bool m_bLedgerTaken = false;  // under m_csSendQueue
    std::size_t m_nUnconfirmedTaken = 0;  // telegrams named unconfirmed; under m_csSendQueue
    std::atomic<bool> m_bCountedClosing{false};
    std::atomic<BYTE> m_byEndReason{0};
    std::atomic<DWORD> m_dwEndError{0};
};
