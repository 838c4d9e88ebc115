// The client socket's queue, streams and hand-over to its connection thread.
// Locks: m_csSendQueue for one queue operation at a time, and around a direct send,
// which never blocks; never during a blocking write. m_csLink around m_pOwner and
// m_pThread, and around every post through m_pThread, so that no one posts through a
// thread object that has ended.
// Order of the bytes: a sender writes directly only while nothing is queued, nothing
// is left over from an earlier direct send and the connection thread is not writing,
// all decided under m_csSendQueue; so a record never overtakes one sent before it.
#include "socket/client_socket.h"

#include "platform/base/errors.h"
#include "platform/base/tick.h"
#include "platform/loop/message_queue.h"
#include "platform/net/tcp_acked.h"
#include "socket/connect_thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

// Records of one turn gathered for the connection thread: from this many bytes on, the
// sender sends them itself while the thread is not writing (see BatchInTurn).
constexpr std::size_t kSendTogether = 64 * 1024;

// The connection thread reads, parses and posts; its deepest path takes a few tens
// of KiB. A size of its own (not the process's default of several MiB) lets the C
// library hand the next connection the stack of the last one that ended, instead
// of mapping and guarding a new one for every Open.
constexpr UINT kConnectThreadStack = 1024 * 1024;

// Connections between their shutdown and the close of their descriptor, process-wide.
struct ClosingConnections {
    std::mutex mutex;
    std::condition_variable none;
    int count = 0;
};

ClosingConnections& Closing()
{
    static ClosingConnections closing;
    return closing;
}

// A program that returns from main (or calls exit) right after a Close would take
// its draining connections down with it, and the kernel would reset them. At exit,
// wait for them, as long as their bound at most.
void WaitForClosingAtExit() { CClientSocket::WaitForClosingConnections(CClientSocket::DRAIN_BOUND + 500); }

void RegisterExitWait()
{
    // Registered after Closing() was made, so that it runs before that is destroyed.
    Closing();
    static const bool registered = std::atexit(WaitForClosingAtExit) == 0;
    (void)registered;
}

} // namespace

BOOL CClientSocket::WaitForClosingConnections(DWORD timeoutMs)
{
    ClosingConnections& closing = Closing();
    std::unique_lock lock(closing.mutex);
    return closing.none.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closing.count == 0; })
               ? TRUE
               : FALSE;
}

CClientSocket::CClientSocket(CSocketOwner* pOwner, int suppressLevelMeters)
    : m_bSuppressLevelMeters(suppressLevelMeters), m_pOwner(pOwner)
{
}

CClientSocket::~CClientSocket()
{
    delete m_pPreparedThread;  // never started: its thread ends without running
    m_pPreparedThread = nullptr;
    StopThread();
    AbortOutput();
    delete m_pArchiveIn;  // a load archive writes nothing and throws nothing
    m_pArchiveIn = nullptr;
    delete m_pFile;
    m_pFile = nullptr;
    ClearQueue();
    // The base destructor closes the descriptor if it is still open.
}

void CClientSocket::Activate(BOOL bCloseAtStart)
{
    if (m_pFile)
        return;  // activated once only: the streams and the thread exist
    m_pFile = new CSocketFile(this, TRUE);
    m_pArchiveIn = new CArchive(m_pFile, CArchive::load, INPUT_BUFFER_SIZE);
    m_pArchiveOut = new CArchive(m_pFile, CArchive::store);
    m_bActive = true;
    StartLedger();
    RegisterExitWait();
    BeginThread(bCloseAtStart);
}

void CClientSocket::OnConnectUnderWay()
{
    if (m_pPreparedThread || m_bPrepareFailed || m_pFile)
        return;
    m_pPreparedThread = AfxBeginThread<CConnectThread>(THREAD_PRIORITY_NORMAL, kConnectThreadStack, CREATE_SUSPENDED);
    m_bPrepareFailed = m_pPreparedThread == nullptr;
}

void CClientSocket::BeginThread(BOOL bCloseAtStart)
{
    CConnectThread* thread = std::exchange(m_pPreparedThread, nullptr);
    if (!thread && !std::exchange(m_bPrepareFailed, false))
        thread = AfxBeginThread<CConnectThread>(THREAD_PRIORITY_NORMAL, kConnectThreadStack, CREATE_SUSPENDED);
    if (!thread) {
        Close();  // active: only clears m_bActive, so later sends are refused
        EndWithoutThread();
        return;
    }
    thread->m_bCloseAtStart = bCloseAtStart;
    thread->m_pSocket = this;
    // From here on the streams and the descriptor are the thread's.
    m_dwServiceThread = thread->m_nThreadID;
    thread->m_hDetachedSocket = Detach();
    if (!bCloseAtStart) {
        // A refused peer gets nothing: only its thread could write, and it writes nothing.
        CSingleLock lock(m_csSendQueue);
        m_nDirectFd = static_cast<int>(thread->m_hDetachedSocket);
    }
    {
        // Known before the thread runs, so that a record queued or a stop requested
        // meanwhile already wakes it: its messages wait in its queue.
        CSingleLock lock(m_csLink);
        m_pThread = thread;
    }
    thread->ResumeThread();
}

void CClientSocket::EndWithoutThread()
{
    // The owner still holds this socket as its connection; it must not vanish under
    // the owner's feet. One loop turn later its end runs as the thread's would have.
    int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return;  // no way to be called back: the owner's close handler stops it
    CMessageQueue& queue = CMessageQueue::Current();
    queue.SetWatch(fd, POLLIN, [this, fd, &queue](short) {
        queue.RemoveWatch(fd);
        close(fd);
        CConnectThread::EndConnection(this);
    });
}

void CClientSocket::StopThread()
{
    const bool finishing = m_bFinishing.exchange(false);
    if (!m_bActive.exchange(false) && !finishing)
        return;
    // The thread may be inside a read of a record that trickles in, or a blocked
    // write: it must leave it now, not after the peer's next byte, and start no
    // other wait on the way out.
    CancelBlockingCallsForGood();
    CSingleLock lock(m_csLink);
    if (m_pThread) {
        m_pThread->PostThreadMessage(WM_SENDQUEUE, 0, 0);
        m_pThread = nullptr;
    }
}

void CClientSocket::FinishThread()
{
    if (!m_bActive.load())
        return;
    // From here until the descriptor is closed, a program that exits waits for it.
    BeginClosing();
    // Finishing before inactive: the thread never sees both clear while it may write.
    m_bFinishing = true;
    m_bActive = false;
    // A record being read (one that trickles in) is not waited for: the thread is
    // to write, not to read.
    CancelReadsForGood();
    CSingleLock lock(m_csLink);
    if (m_pThread) {
        m_pThread->PostThreadMessage(WM_SENDQUEUE, 0, 0);
        m_pThread = nullptr;
    }
}

bool CClientSocket::OnServiceThread() const
{
    const DWORD id = m_dwServiceThread.load();
    return id == 0 || id == GetCurrentThreadId();
}

void CClientSocket::AbortOutput()
{
    StopThread();
    m_bOutputAborted = true;
    // Another thread must not touch a stream the connection thread may be writing
    // through; the thread drops it before it would write again, or at its end.
    if (OnServiceThread())
        DropOutput();
}

void CClientSocket::DropOutput()
{
    if (!m_pArchiveOut)
        return;
    m_pArchiveOut->Detach();  // its buffered bytes go unwritten
    delete m_pArchiveOut;
    m_pArchiveOut = nullptr;
}

CArchive* CClientSocket::OutputStream()
{
    if (m_bOutputAborted)
        DropOutput();
    return m_pArchiveOut;
}

std::size_t CClientSocket::Footprint(const CTcpIpTelegram& record)
{
    std::size_t size = sizeof(CTcpIpTelegram) + record.StoredSize();
    if (record.m_pTelegram)
        size += sizeof(CQMXStyleTelegram);
    return size;
}

void CClientSocket::QueueRecord(CTcpIpTelegram* pRecord)
{
    std::unique_ptr<CTcpIpTelegram> record(pRecord);
    if (!record || !m_bActive)
        return;
    {
        CSingleLock lock(m_csSendQueue);
        m_nQueuedBytes += Footprint(*record);
        m_sendQueue.push_back(record.get());
        record.release();
    }
    CSingleLock lock(m_csLink);
    if (m_pThread)
        m_pThread->PostThreadMessage(WM_SENDQUEUE, 0, 0);
}

BOOL CClientSocket::GetNextRecord(CTcpIpTelegram** ppRecord)
{
    CSingleLock lock(m_csSendQueue);
    if (m_sendQueue.empty()) {
        *ppRecord = nullptr;
        return FALSE;
    }
    *ppRecord = m_sendQueue.front();
    m_sendQueue.pop_front();
    m_nQueuedBytes -= Footprint(**ppRecord);
    return TRUE;
}

void CClientSocket::ClearQueue()
{
    CSingleLock lock(m_csSendQueue);
    for (CTcpIpTelegram* record : m_sendQueue)
        delete record;  // and the telegram it carries
    m_sendQueue.clear();
    m_pendingBytes.clear();
    m_heldBytes.clear();
    m_nQueuedBytes = 0;
}

bool CClientSocket::TakeQueued(std::vector<CTcpIpTelegram*>& records, std::vector<BYTE>& bytes)
{
    {
        CSingleLock lock(m_csSendQueue);
        if (m_sendQueue.empty() && m_pendingBytes.empty()) {
            m_bWriting = false;
            return false;
        }
        bytes.swap(m_pendingBytes);
        records.assign(m_sendQueue.begin(), m_sendQueue.end());
        m_sendQueue.clear();
        m_nQueuedBytes = 0;
        m_bWriting = true;
    }
    return true;
}

void CClientSocket::EndWriting()
{
    CSingleLock lock(m_csSendQueue);
    m_bWriting = false;
}

bool CClientSocket::HasRoomFor(std::size_t size) const
{
    const std::size_t queued = m_nQueuedBytes.load();
    return queued == 0 || queued + size <= m_nMaxQueuedBytes;
}

bool CClientSocket::DirectIdle() const
{
    return m_nDirectFd >= 0 && !m_bWriting && m_sendQueue.empty() && m_pendingBytes.empty() && !m_bOutputAborted;
}

CClientSocket::Direct CClientSocket::TryWriteDirect(const CTcpIpTelegram& record, bool hold)
{
    if (!DirectIdle())
        return Direct::notTried;
    // The same bytes the output stream would write: the record through an archive.
    m_directFile.Clear();
    record.Store(m_directArchive);
    m_directArchive.Flush();
    const std::span<const BYTE> bytes = m_directFile.Bytes();
    if (!hold && m_heldBytes.empty())
        return SendNow(bytes);  // the common case: nothing held, no copy
    // Behind the records held so far.
    m_heldBytes.insert(m_heldBytes.end(), bytes.begin(), bytes.end());
    if (hold)
        return Direct::sent;  // on the wire with the next send
    return SendHeld();
}

CClientSocket::Direct CClientSocket::SendNow(std::span<const BYTE> bytes)
{
    ssize_t sent = 0;
    do
        sent = ::send(m_nDirectFd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done == bytes.size())
        return Direct::sent;
    // The connection thread writes the rest (and meets any error the send had, which
    // then ends the connection as a failed write does).
    m_pendingBytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
    m_nQueuedBytes += m_pendingBytes.size();
    return Direct::leftOver;
}

CClientSocket::Direct CClientSocket::SendHeld()
{
    if (m_heldBytes.empty())
        return Direct::sent;
    const Direct result = SendNow(m_heldBytes);
    m_heldBytes.clear();
    return result;
}

void CClientSocket::HeldToPending()
{
    if (m_heldBytes.empty())
        return;
    m_pendingBytes.insert(m_pendingBytes.end(), m_heldBytes.begin(), m_heldBytes.end());
    m_nQueuedBytes += m_heldBytes.size();
    m_heldBytes.clear();
}

void CClientSocket::FlushHeld()
{
    Direct direct = Direct::sent;
    {
        CSingleLock lock(m_csSendQueue);
        if (m_heldBytes.empty() || !m_bActive)
            return;
        if (DirectIdle()) {
            direct = SendHeld();
        } else {
            HeldToPending();
            direct = Direct::leftOver;
        }
    }
    if (direct == Direct::leftOver)
        WakeThread();
}

void CClientSocket::StopDirectSends()
{
    CSingleLock lock(m_csSendQueue);
    m_nDirectFd = -1;
}

void CClientSocket::NoteSendTurn()
{
    const std::optional<std::uint64_t> turn = CMessageQueue::CurrentTurn();
    m_bSendTurnKnown = turn.has_value();
    m_nSendTurn = turn.value_or(0);
    m_dwSendThread = GetCurrentThreadId();
}

bool CClientSocket::BatchInTurn(const CTcpIpTelegram& record, bool& wake)
{
    // Behind the pending bytes only while nothing is queued (the queue is written after
    // them) and nothing is held; a descriptor the thread serves and output not aborted.
    if (!m_bSendTurnKnown || m_nDirectFd < 0 || m_bOutputAborted || !m_sendQueue.empty() || !m_heldBytes.empty())
        return false;
    const std::optional<std::uint64_t> turn = CMessageQueue::CurrentTurn();
    if (!turn || *turn != m_nSendTurn || m_dwSendThread != GetCurrentThreadId())
        return false;
    m_directFile.Clear();
    record.Store(m_directArchive);
    m_directArchive.Flush();
    const std::span<const BYTE> bytes = m_directFile.Bytes();
    if (!HasRoomFor(bytes.size()))
        return false;
    // Pending bytes, or a thread that is writing, mean the thread looks again anyway.
    wake = m_pendingBytes.empty() && !m_bWriting;
    m_pendingBytes.insert(m_pendingBytes.end(), bytes.begin(), bytes.end());
    m_nQueuedBytes += bytes.size();
    if (m_pendingBytes.size() >= kSendTogether && !m_bWriting) {
        // A long burst does not wait in memory for the thread: while the thread is not
        // writing, the bytes gathered so far are next on the wire, and the sender sends
        // them itself, in one non-blocking send; what the connection does not take
        // stays for the thread.
        ssize_t sent = 0;
        do
            sent = ::send(m_nDirectFd, m_pendingBytes.data(), m_pendingBytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent > 0) {
            m_pendingBytes.erase(m_pendingBytes.begin(), m_pendingBytes.begin() + sent);
            m_nQueuedBytes -= static_cast<std::size_t>(sent);
        }
        wake = !m_pendingBytes.empty();
    }
    return true;
}

void CClientSocket::WakeThread()
{
    CSingleLock lock(m_csLink);
    if (m_pThread)
        m_pThread->PostThreadMessage(WM_SENDQUEUE, 0, 0);
}

BOOL CClientSocket::SendRecord(const CTcpIpTelegram& record, bool hold)
{
    if (!m_bActive)
        return FALSE;
    const CBasicTelegram* telegram = record.m_pTelegram;
    if (m_bSuppressLevelMeters && telegram && IsLevelMeterTelegram(*telegram))
        return TRUE;  // the peer asked not to get level meters: sent, as far as anyone knows
    const std::size_t size = Footprint(record);
    Direct direct = Direct::notTried;
    {
        CSingleLock lock(m_csSendQueue);
        if (!m_bActive)
            return FALSE;
        // Accepted: in the account from here on, also when the queue overruns below.
        m_ledger.Append(record);
        if (m_ledger.WantsAcknowledgements())
            CountAcknowledged(m_nDirectFd);
        bool wake = false;
        if (!hold && BatchInTurn(record, wake)) {
            direct = wake ? Direct::leftOver : Direct::sent;
        } else {
            direct = TryWriteDirect(record, hold);
            if (direct != Direct::notTried)
                NoteSendTurn();
        }
        if (direct == Direct::notTried)
            HeldToPending();  // what was held goes ahead of this record
        if (direct == Direct::notTried && HasRoomFor(size)) {
            // Behind whatever is queued or being written; a copy, the caller keeps its own.
            m_nQueuedBytes += size;
            m_sendQueue.push_back(record.Clone().release());
            direct = Direct::leftOver;
        }
    }
    if (direct == Direct::sent)
        return TRUE;
    if (direct == Direct::notTried) {
        // The peer is further behind than the queue may hold: the connection ends as
        // after a failed write (its thread reports it, reason 0), never waiting here and
        // never growing without bound.
        SetEndCause(CLOSE_SEND_FAILED, WSAENOBUFS);
        StopThread();
        return TRUE;
    }
    WakeThread();
    return TRUE;
}

void CClientSocket::PauseReceiving() { m_bReceivePaused = true; }

void CClientSocket::ResumeReceiving()
{
    // Posted even when the thread has not held back yet: it may be about to (the
    // owner decided so), and the message is handled only after that.
    CSingleLock lock(m_csLink);
    if (m_pThread)
        m_pThread->PostThreadMessage(WM_RESUMERECEIVE, 0, 0);
}

long CClientSocket::ServiceEvents() const
{
    return m_bReceivePaused ? (FD_ALL_EVENTS & ~(FD_READ | FD_CLOSE)) : FD_ALL_EVENTS;
}

void CClientSocket::ReadRecord(CTcpIpTelegram& record)
{
    if (!m_pArchiveIn)
        throw CFileException(CFileException::genericException, static_cast<LONG>(WSAENOTSOCK));
    record.Serialize(*m_pArchiveIn);
}

bool CClientSocket::FailedByLocalEnd(DWORD socketError) const
{
    return socketError == WSAENOTSOCK || (socketError == WSAEINTR && AreReadsCancelledForGood());
}

bool CClientSocket::IsInputBufferEmpty() const { return !m_pArchiveIn || m_pArchiveIn->IsBufferEmpty(); }

void CClientSocket::OnReceive(int)
{
    AsyncSelect(0);
    if (CSocketOwner* owner = m_bActive ? BeginOwnerCall() : nullptr) {
        // The owner reads records until the input buffer is empty. Whatever escapes
        // it leaves the stream at an unknown position: the connection must end.
        bool failed = false;
        DWORD error = 0;
        try {
            owner->OnSocketReceive(this);
        } catch (const CFileException& e) {
            failed = true;
            error = static_cast<DWORD>(e.m_lOsError);
        } catch (...) {  // CArchiveException and anything else: no socket error
            failed = true;
        }
        if (failed) {
            CSocketOwner* still = nullptr;
            {
                CSingleLock lock(m_csLink);
                still = m_pOwner;
            }
            // Closed or let go here already: nothing to report.
            if (still && !FailedByLocalEnd(error)) {
                try {
                    still->CloseConnection(this, FALSE, CLOSE_RECEIVE_FAILED, error);
                } catch (...) {
                }
            }
            StopThread();
        }
        EndOwnerCall();
    }
    // Unread data is reported again, so no record that has arrived waits for the
    // next one (unless the owner holds reading back until its consumer catches up).
    if (m_hSocket != INVALID_SOCKET)
        AsyncSelect(ServiceEvents());
}

CSocketOwner* CClientSocket::BeginOwnerCall()
{
    CSingleLock lock(m_csLink);
    if (m_pOwner)
        ++m_nOwnerCalls;
    return m_pOwner;
}

void CClientSocket::EndOwnerCall()
{
    CSingleLock lock(m_csLink);
    if (--m_nOwnerCalls == 0 && !m_pOwner && m_bFinishing)
        OnOwnerDone();
}

void CClientSocket::OwnerLetGo()
{
    CSingleLock lock(m_csLink);
    if (m_nOwnerCalls == 0)
        OnOwnerDone();
}

void CClientSocket::OnReceiveWait()
{
    if (m_beforeReceiveWait)
        m_beforeReceiveWait();
}

void CClientSocket::OnClose(int nErrorCode)
{
    // Whatever the peer sent before has been read (the socket reports the end only
    // then). Waiting for the next write to fail would lose what is sent meanwhile.
    if (!m_bActive)
        return;
    if (CSocketOwner* owner = BeginOwnerCall()) {
        try {
            owner->CloseConnection(this, FALSE, CLOSE_RECEIVE_FAILED, static_cast<DWORD>(nErrorCode));
        } catch (...) {
        }
        EndOwnerCall();
    }
    StopThread();
}

void CClientSocket::Close()
{
    if (m_bActive || !OnServiceThread()) {
        StopThread();  // the connection thread closes the connection when it ends
        return;
    }
    if (m_hSocket != INVALID_SOCKET)
        CTimeoutSocket::Close();
}

// ---- Delivery and the end of the connection --------------------------------------------

void CClientSocket::StartLedger()
{
    std::uint64_t acked = 0;
    TcpBytesAcked(static_cast<int>(m_hSocket), acked);  // 0 when the kernel cannot tell
    CSingleLock lock(m_csSendQueue);
    m_ledger.Start(acked);
}

void CClientSocket::CountAcknowledged(int fd)
{
    std::uint64_t acked = 0;
    if (fd >= 0 && TcpBytesAcked(fd, acked))
        m_ledger.Acknowledged(acked);
}

std::vector<UnconfirmedTelegram> CClientSocket::TakeUnconfirmed()
{
    CSingleLock lock(m_csSendQueue);
    m_bLedgerTaken = true;
    CountAcknowledged(static_cast<int>(m_hSocket));
    std::vector<UnconfirmedTelegram> unconfirmed = m_ledger.TakeUnconfirmed();
    m_nUnconfirmedTaken += unconfirmed.size();
    return unconfirmed;
}

void CClientSocket::SetEndCause(BYTE reason, DWORD error)
{
    BYTE none = 0;
    if (m_byEndReason.compare_exchange_strong(none, reason))
        m_dwEndError = error;
}

CClientSocket::EndCause CClientSocket::GetEndCause() const { return {m_byEndReason.load(), m_dwEndError.load()}; }

void CClientSocket::DrainInput(int fd)
{
    // Whatever the peer still sends is read and dropped until it closes its side, the
    // connection fails, or the bound passes (a peer that keeps sending is cut off).
    const DWORD start = GetTickCount();
    char scratch[16384];
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= m_dwDrainBound)
            return;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(m_dwDrainBound - elapsed));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return;
    }
}

void CClientSocket::CloseDelivering()
{
    if (m_hSocket == INVALID_SOCKET)
        return;
    const int fd = static_cast<int>(m_hSocket);
    bool sentAnything = false;
    bool listedUnconfirmed = false;
    {
        CSingleLock lock(m_csSendQueue);
        sentAnything = m_ledger.StreamEnd() > 0;
        listedUnconfirmed = m_nUnconfirmedTaken > 0;
    }
    // Only a thread of its own waits here; a connection that never sent anything has
    // nothing a reset could lose, and one whose account already names telegrams as
    // lost must not deliver them after all.
    if (sentAnything && !listedUnconfirmed && GetServiceThreadId() == GetCurrentThreadId()) {
        BeginClosing();
        ::shutdown(fd, SHUT_WR);
        DrainInput(fd);
    }
    FinalDelivery();
    CloseDescriptor();
    EndClosing();
}

void CClientSocket::BeginClosing()
{
    if (m_bCountedClosing.exchange(true))
        return;
    ClosingConnections& closing = Closing();
    std::lock_guard lock(closing.mutex);
    ++closing.count;
}

void CClientSocket::EndClosing()
{
    if (!m_bCountedClosing.exchange(false))
        return;
    ClosingConnections& closing = Closing();
    std::lock_guard lock(closing.mutex);
    if (--closing.count == 0)
        closing.none.notify_all();
}

void CClientSocket::CloseDescriptor()
{
    bool listedUnconfirmed = false;
    {
        CSingleLock lock(m_csSendQueue);
        listedUnconfirmed = m_nUnconfirmedTaken > 0;
    }
    if (listedUnconfirmed) {
        // The host has been told these telegrams never reached the peer: the kernel
        // must not deliver them after all (it would, from the closed socket, once the
        // peer reads or the network comes back). A close without lingering drops them.
        const linger abort{1, 0};
        ::setsockopt(static_cast<int>(m_hSocket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    CTimeoutSocket::Close();
}

void CClientSocket::FinalDelivery()
{
    bool taken = false;
    {
        CSingleLock lock(m_csSendQueue);
        taken = m_bLedgerTaken;
    }
    if (taken || !m_onFinalDelivery)
        return;
    try {
        m_onFinalDelivery(TakeUnconfirmed());
    } catch (...) {
        // No memory for the account: the end has been reported all the same.
    }
}
