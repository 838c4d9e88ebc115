// The TCP/IP link's roles and connection life cycle.
//
// Who may touch a connection: its own thread at any time; any other thread only while
// holding m_csConnections and only while the connection is listed. A listed
// connection's owner link (m_pOwner) is set, so its thread has to call CloseConnection,
// and wait for m_csConnections there, before it can destroy the socket. Whoever clears
// the owner link does so under m_csConnections and unlists the connection in the same
// hold; after that only the pointer value is used.
#include "link/tcpip_interface.h"

#include "platform/base/errors.h"
#include "platform/store/file.h"
#include "platform/base/last_error.h"
#include "platform/loop/message_queue.h"
#include "socket/client_socket.h"
#include "telegram/tcpip_telegram.h"

#include <condition_variable>
#include <mutex>
#include <vector>

// Counts the link's sockets that still exist. A connection thread may still be inside
// a call into the link after the link has let go of its connection (it read the owner
// link just before); the link's destructor waits until every socket is gone.
struct LinkSocketCensus {
    std::mutex mutex;
    std::condition_variable ended;
    int live = 0;
    DWORD waiterThread = 0;  // a destructor pumping its message loop until live == 0

    // The way back for a connection's final account, which comes after the link
    // has let go of it (and maybe after the link is gone: then null).
    std::mutex deliveryMutex;
    CTcpIpInterface* link = nullptr;
};

namespace {

constexpr UINT WM_NULL_MESSAGE = 0;  // wakes a message loop, does nothing

// A client socket that reports its destruction to the link's census. Its destructor
// runs before the client socket's own, which no longer calls the owner.
class CLinkSocket final : public CClientSocket {
public:
    CLinkSocket(CSocketOwner* owner, int suppressLevelMeters, std::shared_ptr<LinkSocketCensus> census)
        : CClientSocket(owner, suppressLevelMeters), m_census(std::move(census))
    {
        std::lock_guard lock(m_census->mutex);
        ++m_census->live;
    }

    ~CLinkSocket() override { CountOut(); }

    // The thread calls the link no more: the link's destructor need not wait for the
    // shutdown and drain that follow.
    void OnOwnerDone() override { CountOut(); }

private:
    void CountOut()
    {
        if (m_bCountedOut.exchange(true))
            return;
        DWORD waiter = 0;
        {
            std::lock_guard lock(m_census->mutex);
            --m_census->live;
            waiter = m_census->waiterThread;
            m_census->ended.notify_all();
        }
        if (waiter)
            PostThreadMessage(waiter, WM_NULL_MESSAGE, 0, 0);
    }

    std::shared_ptr<LinkSocketCensus> m_census;
    std::atomic<bool> m_bCountedOut{false};  // the owner's thread or the connection's
};

CIPAdresse AddressOf(const sockaddr_in& name)
{
    CIPAdresse address;
    address.SetFromSocketAddress(name);
    return address;
}

}  // namespace

CTcpIpInterface::CTcpIpInterface() : m_census(std::make_shared<LinkSocketCensus>()) { m_census->link = this; }

CTcpIpInterface::~CTcpIpInterface()
{
    Close();
    // Stopping a connection cancels its read or write, so each thread ends at its
    // next message; until its socket is gone it may still call into this link, so
    // the wait has no time limit. A connection that ended without a thread of its own
    // (it could not be started) ends in this thread's message loop, so the wait keeps
    // the loop running.
    auto none = [this] {
        std::lock_guard lock(m_census->mutex);
        return m_census->live == 0;
    };
    {
        std::lock_guard lock(m_census->mutex);
        m_census->waiterThread = GetCurrentThreadId();
    }
    if (!PumpMessagesUntil(none, INFINITE)) {
        // The loop is ending: wait without it.
        std::unique_lock lock(m_census->mutex);
        m_census->ended.wait(lock, [this] { return m_census->live == 0; });
    }
    {
        std::lock_guard lock(m_census->mutex);
        m_census->waiterThread = 0;
    }
    // A connection still draining keeps its final account to itself from now on.
    std::lock_guard lock(m_census->deliveryMutex);
    m_census->link = nullptr;
}

// --- Opening and closing ---

BOOL CTcpIpInterface::Open(const std::string& name)
{
    TcpIpParameters settings;
    ReadTcpIpParameters(name, settings);
    return OpenWith(name, settings);
}

BOOL CTcpIpInterface::OpenWith(const std::string& name, const TcpIpParameters& settings)
{
    Close();
    m_strName = name;
    m_bOpen = FALSE;

    m_bServer = settings.server != 0 ? TRUE : FALSE;
    m_nBasePort = settings.basePort;
    m_nPort = settings.port;
    m_strAddress = settings.address;

    if (m_bServer) {
        // The object stays until the next Close even when listening fails.
        m_pListeningSocket = new CListeningSocket(this);
        UINT port = 0;
        if (TcpPort(m_nPort, port) && m_pListeningSocket->Create(port, SOCK_STREAM, FD_ALL_EVENTS) &&
            m_pListeningSocket->Listen(5))
            m_bOpen = TRUE;
        return m_bOpen;
    }
    m_bOpen = Connect(m_strAddress, m_nPort, FALSE);
    return m_bOpen;
}

BOOL CTcpIpInterface::Close()
{
    CloseConnection(nullptr, TRUE, CLOSE_LOCAL, 0);
    if (m_pListeningSocket) {
        m_pListeningSocket->Close();
        delete m_pListeningSocket;
        m_pListeningSocket = nullptr;
    }
    m_bOpen = FALSE;
    return TRUE;
}

BOOL CTcpIpInterface::Reconnect()
{
    if (!m_bOpen)
        return FALSE;
    TcpIpParameters settings;
    ReadParameters(settings);
    m_nBasePort = settings.basePort;
    m_nPort = settings.port;
    m_strAddress = settings.address;
    return Connect(m_strAddress, m_nPort, TRUE);
}

BOOL CTcpIpInterface::DisconnectAll()
{
    CloseConnection(nullptr, TRUE, CLOSE_THREAD_ENDED, 0);
    return TRUE;
}

BOOL CTcpIpInterface::IsConnected()
{
    return m_bConnected.load();
}

// --- Making connections ---

bool CTcpIpInterface::TcpPort(int port, UINT& result) const
{
    // The host hands ports over as a 16-bit signed short, so a port above 32767
    // arrives negative; its low 16 bits are the port meant, as the original platform
    // took them. Any other sum outside the port range must not quietly become some
    // other port.
    long long sum = static_cast<long long>(m_nBasePort) + port;
    if (sum >= -32768 && sum < 0)
        sum += 65536;
    if (sum < 0 || sum > 65535) {
        SetLastError(WSAEINVAL);
        return false;
    }
    result = static_cast<UINT>(sum);
    return true;
}

CClientSocket* CTcpIpInterface::NewSocket(int suppressLevelMeters)
{
    auto* socket = new CLinkSocket(this, suppressLevelMeters, m_census);
    socket->SetTimeout(m_dwConnectionTimeout);
    return socket;
}

void CTcpIpInterface::AddConnection(CClientSocket* connection, const Addresses& addresses)
{
    // Listed before its thread starts: from its first notification on, the thread
    // finds its connection where CloseConnection looks for it.
    m_connections.AddTail(connection);
    Addresses& listed = m_addresses[connection];
    listed = addresses;
    listed.serial = ++m_nLastSerial;
    connection->m_onFinalDelivery = [census = m_census, serial = listed.serial](
                                        std::vector<UnconfirmedTelegram> unconfirmed) {
        std::lock_guard lock(census->deliveryMutex);
        if (census->link)
            census->link->PublishDelivery(serial, std::move(unconfirmed));
    };
    m_bConnected = TRUE;
    connection->Activate(FALSE);
}

BOOL CTcpIpInterface::Connect(const std::string& host, int port, BOOL force)
{
    if (!force && m_bServer)
        return FALSE;
    {
        CSingleLock lock(m_csConnections);
        if (!m_connections.IsEmpty())
            return FALSE;
    }
    UINT tcpPort = 0;
    if (!TcpPort(port, tcpPort))
        return FALSE;

    std::unique_ptr<CClientSocket> socket(NewSocket(0));
    // Its thread sets the options when it takes the descriptor, not the host's.
    socket->LeaveOptionsToAttach();
    if (!socket->Create(0, SOCK_STREAM, FD_ALL_EVENTS) || !socket->Connect(host, tcpPort)) {
        // Destroying the socket may change the last error; the consumer reads this one.
        const DWORD error = GetLastError();
        socket.reset();
        SetLastError(error);
        return FALSE;
    }

    Addresses addresses;
    sockaddr_in name{};
    if (socket->GetSockName(name))
        addresses.local = AddressOf(name);
    if (socket->GetConnectedPeerName(name) || socket->GetPeerName(name))
        addresses.peer = AddressOf(name);
    std::unique_ptr<CCmdTelegram> hello = MakeHello(addresses.local, GetComputerName());
    {
        // Under the lock that an ending connection queues its reports under: every
        // report of an earlier connection is queued ahead of this one.
        CSingleLock lock(m_csConnections);
        PutReceived(MakeConnectedReport(host));
        AddConnection(socket.release(), addresses);
    }
    Send(hello.get());  // the first record on the connection; its result does not matter
    return TRUE;
}

void CTcpIpInterface::OnSocketAccept()
{
    if (!m_bServer || !m_pListeningSocket)
        return;
    {
        CSingleLock lock(m_csConnections);
        if (!m_connections.IsEmpty()) {
            RefuseConnection();
            return;
        }
    }
    std::unique_ptr<CClientSocket> socket(NewSocket(0));
    // The non-blocking accept: a peer that gave up meanwhile must not block this thread.
    if (!m_pListeningSocket->CAsyncSocket::Accept(*socket))
        return;

    Addresses addresses;
    sockaddr_in name{};
    if (socket->GetPeerName(name))
        addresses.peer = AddressOf(name);
    if (socket->GetSockName(name))
        addresses.local = AddressOf(name);
    // Queued before the thread starts, so the report precedes every telegram of this
    // peer (its hello among them), and under the lock, behind every report of an
    // earlier connection, as on the client side.
    CSingleLock lock(m_csConnections);
    PutReceived(MakeConnectedReport(addresses.peer.ToString()));
    AddConnection(socket.release(), addresses);
}

void CTcpIpInterface::RefuseConnection()
{
    if (!m_pListeningSocket)
        return;
    std::unique_ptr<CClientSocket> socket(NewSocket(1));
    if (!m_pListeningSocket->CAsyncSocket::Accept(*socket))
        return;
    // Its thread drops it at once and reports it (reason 0, its address) when it ends.
    socket.release()->Activate(TRUE);
}

// --- Sending ---

BOOL CTcpIpInterface::Send(CBasicTelegram* telegram)
{
    if (!telegram)
        return FALSE;
    // The record borrows the caller's telegram; the connection queues a clone.
    struct Lent {
        CTcpIpTelegram record;
        ~Lent() { record.m_pTelegram = nullptr; }
    } lent;
    lent.record.m_pTelegram = telegram;
    if (DeliverRecord(lent.record, nullptr, m_nSendHolds.load() > 0))
        return TRUE;
    NoteUnsent(*telegram);
    return FALSE;
}

void CTcpIpInterface::NoteUnsent(const CBasicTelegram& telegram)
{
    // The consumer may have told its host "sent" between the connection's end and its
    // report reaching it (the link stays open until then): such a telegram belongs to
    // the account of that end.
    if (!m_bOpen)
        return;
    std::uint32_t lastSerial = 0;
    {
        CSingleLock lock(m_csConnections);
        lastSerial = m_nLastSerial;
    }
    std::lock_guard lock(m_lastEndMutex);
    if (!m_lastEnd || m_lastEnd->serial != lastSerial)
        return;  // not since the last connection ended (or none has)
    auto end = std::make_shared<ConnectionEnd>(*m_lastEnd);
    end->unconfirmed.push_back({std::shared_ptr<const CBasicTelegram>(telegram.Clone().release()),
                                static_cast<BYTE>(telegram.GetType()), telegram.GetByteAt(6),
                                std::chrono::system_clock::now()});
    m_lastEnd = std::move(end);
}

void CTcpIpInterface::HoldSends() { ++m_nSendHolds; }

void CTcpIpInterface::ReleaseSends()
{
    if (--m_nSendHolds > 0)
        return;
    CSingleLock lock(m_csConnections);
    CClientSocket* connection = m_connections.GetHead();
    if (!connection)
        return;
    CSingleLock link(connection->m_csLink);
    if (connection->m_pOwner == static_cast<CSocketOwner*>(this))
        connection->FlushHeld();
}

BOOL CTcpIpInterface::DeliverRecord(CTcpIpTelegram& record, CClientSocket* connection, bool hold)
{
    // Held until SendRecord has queued: the connection cannot be destroyed meanwhile
    // (see the top of this file). SendRecord only queues; it never waits for the network.
    CSingleLock lock(m_csConnections);
    if (!connection) {
        connection = m_connections.GetHead();
        if (!connection)
            return FALSE;
    } else if (!m_connections.Contains(connection)) {
        return FALSE;  // no longer this link's: its end has been reported already
    }
    bool owned = false;
    {
        CSingleLock link(connection->m_csLink);
        owned = connection->m_pOwner == static_cast<CSocketOwner*>(this);
    }
    if (!owned) {
        // Cannot happen while the invariant holds; never touch such a socket again.
        if (m_connections.Remove(connection))
            m_addresses.erase(connection);
        UpdateConnectedFlag();
        return FALSE;
    }

    try {
        if (connection->SendRecord(record, hold))
            return TRUE;
        CloseConnection(connection, FALSE, CLOSE_SEND_FAILED, WSAECONNABORTED);
    } catch (const CFileException& e) {
        CloseConnection(connection, FALSE, CLOSE_SEND_FAILED, static_cast<DWORD>(e.m_lOsError));
    } catch (const CArchiveException&) {
        connection->AbortOutput();
        CloseConnection(connection, FALSE, CLOSE_SEND_FAILED, 0);
    } catch (...) {
    }
    return FALSE;
}

// --- Receiving (connection thread) ---

namespace {

// Hands a pass's telegrams to the receive queue; at the end of the pass whatever is
// left, and the socket's wait hook is cleared.
class BatchHandOver {
public:
    BatchHandOver(CTcpIpInterface& link, CClientSocket& socket, CTcpIpInterface::ReceivedBatch& batch)
        : m_link(link), m_socket(socket), m_batch(batch)
    {
        m_socket.m_beforeReceiveWait = [this] { Now(); };
    }
    ~BatchHandOver()
    {
        m_socket.m_beforeReceiveWait = nullptr;
        try {
            Now();
        } catch (...) {
            m_batch.clear();  // no memory for the queue: these are lost, nothing else
        }
    }
    BatchHandOver(const BatchHandOver&) = delete;
    BatchHandOver& operator=(const BatchHandOver&) = delete;

    void Now() { m_link.HandOver(m_socket, m_batch); }

private:
    CTcpIpInterface& m_link;
    CClientSocket& m_socket;
    CTcpIpInterface::ReceivedBatch& m_batch;
};

}  // namespace

void CTcpIpInterface::OnSocketReceive(CClientSocket* connection)
{
    // One per connection thread, kept between passes so that its storage is reused.
    thread_local ReceivedBatch batch;
    BatchHandOver handOver(*this, *connection, batch);
    // One record object for the whole pass: each read replaces its contents.
    CTcpIpTelegram record;
    for (;;) {
        ReceiveRecord(connection, record, &batch);
        if (IsCloseNotice(record)) {
            // Both reports only when the notice ended the connection, not when this
            // side had closed it meanwhile.
            // Both are queued in one hold of m_csConnections, under which a new
            // connection's connected report is queued too: a consumer that opens again
            // as soon as it sees the first finds the second ahead of its new
            // connection's reports, never behind them.
            handOver.Now();
            CSingleLock lock(m_csConnections);
            if (EndConnectionHere(connection, {CLOSE_LOCAL, 0, CLOSE_PEER_NOTICE, false}))
                PutReceived(MakeNoticeReasonReport(record.m_byReason));
            return;
        }
        // Another pass only while the next record is (at least partly) buffered; the
        // socket reports data still unread in the connection again.
        if (!connection)
            return;
        // Handed over in time for the bound below to count it: the reader holds back at
        // the same telegram as without batches.
        if (batch.size() >= MAX_RECEIVED_BATCH || MayReachReceiveBound(batch.size()))
            handOver.Now();
        // A full receive queue holds reading back, also in the middle of a buffer
        // (its records are read when the consumer has caught up).
        if (HoldBackReceiving()) {
            connection->PauseReceiving();
            return;
        }
        if (connection->IsInputBufferEmpty())
            return;
    }
}

void CTcpIpInterface::HandOver(CClientSocket& connection, ReceivedBatch& batch)
{
    if (batch.empty())
        return;
    // Under the connection's link lock, under which whoever ends the connection takes
    // the owner link away before it queues the report of the end: the telegrams go
    // ahead of that report, or, when this side has ended the connection meanwhile,
    // nowhere (they would reach a consumer that has closed, or opened anew).
    CSingleLock lock(connection.m_csLink);
    if (connection.m_pOwner == static_cast<CSocketOwner*>(this))
        PutReceived(batch);
    else
        batch.clear();
}

void CTcpIpInterface::OnReceiveCaughtUp()
{
    CSingleLock lock(m_csConnections);
    for (CClientSocket* connection : m_connections)
        connection->ResumeReceiving();
}

void CTcpIpInterface::ReceiveRecord(CClientSocket*& connection, CTcpIpTelegram& record, ReceivedBatch* batch)
{
    // Whatever was read before goes ahead of the report of the connection's end.
    auto handOver = [this, batch, connection, &record] {
        record.SetTelegram(nullptr);
        record.m_nContent = 0;
        record.m_nNotice = 0;
        record.m_byReason = 0;
        record.m_bComplete = FALSE;
        if (batch)
            HandOver(*connection, *batch);
    };
    try {
        connection->ReadRecord(record);
    } catch (const CFileException& e) {
        handOver();
        // Closed or let go here already (10038, or the read was cancelled): the end
        // has been reported by whoever ended it.
        if (!connection->FailedByLocalEnd(static_cast<DWORD>(e.m_lOsError)))
            CloseConnection(connection, FALSE, CLOSE_RECEIVE_FAILED, static_cast<DWORD>(e.m_lOsError));
        connection = nullptr;
        return;
    } catch (const CArchiveException&) {
        handOver();
        // A record cut short by the peer (endOfFile) or one that cannot be parsed
        // (badRecord): the stream position is lost, so the connection ends here rather
        // than staying listed with its thread running. No socket error: 0.
        if (!connection->AreReadsCancelledForGood())  // let go meanwhile: reported already
            CloseConnection(connection, FALSE, CLOSE_RECEIVE_FAILED, 0);
        connection = nullptr;
        return;
    }
    if (!record.m_bComplete || IsCloseNotice(record))
        return;

    std::unique_ptr<CBasicTelegram> telegram = record.TakeTelegram();
    if (IsLevelMeterSwitch(*telegram)) {
        // Consumed here: only byte 7 counts; the consumer never sees the switch.
        connection->m_bSuppressLevelMeters = telegram->GetByteAt(7) != 0 ? 1 : 0;
    } else if (batch) {
        batch->push_back(std::move(telegram));
    } else {
        PutReceived(std::move(telegram));
    }
}

// --- Ending connections ---

CIPAdresse CTcpIpInterface::PeerAddressOf(CClientSocket* connection)
{
    auto it = m_addresses.find(connection);
    if (it != m_addresses.end())
        return it->second.peer;
    // Not listed (a refused peer, or one the link has let go): only the connection's
    // own thread names such a socket, and it may read the socket.
    sockaddr_in name{};
    return connection->GetPeerName(name) ? AddressOf(name) : CIPAdresse();
}

void CTcpIpInterface::UpdateConnectedFlag()
{
    if (m_connections.IsEmpty())
        m_bConnected = FALSE;
}

void CTcpIpInterface::CloseConnection(CClientSocket* connection, BOOL sendNotice, BYTE reason, DWORD error)
{
    if (!connection) {
        CloseAllConnections(sendNotice, reason, error);
        return;
    }
    CSingleLock lock(m_csConnections);
    const CIPAdresse peer = PeerAddressOf(connection);
    if (sendNotice) {
        std::unique_ptr<CTcpIpTelegram> notice = MakeCloseNotice(reason);
        if (!DeliverRecord(*notice, connection))
            return;  // the failure path has ended and reported the connection
    }
    // This side's own close (with its notice, from another thread than the
    // connection's) delivers what is queued; any other end cuts it short.
    const bool deliver = sendNotice && !connection->OnServiceThread();
    EndConnection(connection, {reason, error, reason, deliver}, peer);
}

bool CTcpIpInterface::EndConnectionHere(CClientSocket* connection, const EndOfConnection& how)
{
    CSingleLock lock(m_csConnections);
    return EndConnection(connection, how, PeerAddressOf(connection));
}

bool CTcpIpInterface::EndConnection(CClientSocket* connection, const EndOfConnection& how, const CIPAdresse& peer)
{
    CSocketOwner* owner = nullptr;
    std::shared_ptr<ConnectionEnd> end;
    try {
        // The one caller that finds the owner link set ends the connection: it stops
        // the thread while still holding the link lock. Once the lock is released the
        // thread may destroy the socket; only the pointer value is used after this.
        {
            CSingleLock link(connection->m_csLink);
            owner = connection->m_pOwner;
            connection->m_pOwner = nullptr;
            if (owner) {
                end = DescribeEnd(*connection, how);
                if (how.deliver) {
                    connection->FinishThread();
                    // Its thread only writes and drains from here on: not waited for.
                    connection->OwnerLetGo();
                } else {
                    connection->StopThread();
                }
            }
        }
        if (auto it = m_addresses.find(connection); it != m_addresses.end() && end)
            end->serial = it->second.serial;
        if (m_connections.Remove(connection)) {
            m_addresses.erase(connection);
            m_bListChanged = TRUE;
        }
    } catch (...) {
    }
    UpdateConnectedFlag();
    // Only the caller that ended the connection reports it. Another path that reached
    // it too (its thread noticing the peer's end while this thread closes it) would
    // report it late, maybe after the consumer has opened again, where the report
    // would end the new connection's life for the consumer.
    if (!owner)
        return false;
    // Only a connection the link made counts as "the last one" (a refused peer's
    // does not).
    if (end && end->serial != 0) {
        std::lock_guard lock(m_lastEndMutex);
        m_lastEnd = std::move(end);
    }
    PutReceived(MakeClosedReport(how.reason, peer, how.error));
    return true;
}

std::shared_ptr<ConnectionEnd> CTcpIpInterface::DescribeEnd(CClientSocket& connection, const EndOfConnection& how)
{
    auto end = std::make_shared<ConnectionEnd>();
    end->reason = how.hostReason;
    end->error = how.error;
    // The thread's own reason for giving up says more than "the thread ended" or a
    // send that found it gone.
    const CClientSocket::EndCause cause = connection.GetEndCause();
    if (cause.reason != 0 && (how.hostReason == CLOSE_THREAD_ENDED || how.hostReason == CLOSE_SEND_FAILED)) {
        end->reason = cause.reason;
        end->error = cause.error;
    }
    // On the connection's thread the account is final now: nothing more will be
    // written, and what the peer acknowledged so far is all it will. Elsewhere the
    // thread still writes or drains, and settles the account when it is done.
    if (connection.OnServiceThread() && connection.GetServiceThreadId() != 0)
        end->unconfirmed = connection.TakeUnconfirmed();
    else
        end->deliveryPending = true;
    return end;
}

void CTcpIpInterface::PublishDelivery(std::uint32_t serial, std::vector<UnconfirmedTelegram> unconfirmed)
{
    {
        std::lock_guard lock(m_lastEndMutex);
        // A later connection has ended meanwhile: the host has moved on.
        if (!m_lastEnd || m_lastEnd->serial != serial)
            return;
        auto end = std::make_shared<ConnectionEnd>(*m_lastEnd);
        end->deliveryPending = false;
        // While the delivery was pending, the account held only what was sent after
        // the end (NoteUnsent); the connection's own telegrams go ahead of those.
        unconfirmed.insert(unconfirmed.end(), end->unconfirmed.begin(), end->unconfirmed.end());
        end->unconfirmed = std::move(unconfirmed);
        m_lastEnd = std::move(end);
    }
    PutReceived(MakeDeliveryReport(serial));
}

std::shared_ptr<const ConnectionEnd> CTcpIpInterface::GetLastEnd() const
{
    std::lock_guard lock(m_lastEndMutex);
    return m_lastEnd;
}

void CTcpIpInterface::CloseAllConnections(BOOL sendNotice, BYTE reason, DWORD error)
{
    CSingleLock lock(m_csConnections);
    if (m_connections.IsEmpty())
        return;
    bool noticeFailed = false;
    const std::vector<CClientSocket*> connections(m_connections.begin(), m_connections.end());
    for (CClientSocket* connection : connections) {
        if (sendNotice && !noticeFailed) {
            std::unique_ptr<CTcpIpTelegram> notice = MakeCloseNotice(reason);
            if (!DeliverRecord(*notice, connection))
                noticeFailed = true;
        }
        if (noticeFailed) {
            // Its send failure has ended and reported it (and any after it is left alone).
            PutReceived(MakeClosedReport(reason, CIPAdresse(), error));
        } else if (m_connections.Contains(connection)) {
            const bool deliver = sendNotice && !connection->OnServiceThread();
            EndConnection(connection, {reason, error, reason, deliver}, PeerAddressOf(connection));
        }
    }
    UpdateConnectedFlag();
}

// --- Local address ---

void CTcpIpInterface::GetLocalAddress(BYTE& a, BYTE& b, BYTE& c, BYTE& d)
{
    // The address of the connection there is now. (m_bListChanged, set once any
    // connection has ended, no longer hides the address of a later one.)
    CIPAdresse local;
    {
        CSingleLock lock(m_csConnections);
        if (CClientSocket* head = m_connections.GetHead()) {
            auto it = m_addresses.find(head);
            if (it != m_addresses.end())
                local = it->second.local;
        }
    }
    a = local.GetOctet(0);
    b = local.GetOctet(1);
    c = local.GetOctet(2);
    d = local.GetOctet(3);
}

// --- Settings ---

void CTcpIpInterface::ReadParameters(TcpIpParameters& record)
{
    ReadTcpIpParameters(m_strName, record);
}

BOOL CTcpIpInterface::WriteParameters(const TcpIpParameters& record, std::string* why)
{
    return WriteTcpIpParameters(m_strName, record, why) ? TRUE : FALSE;
}

// --- Operations this link does not offer ---

DWORD CTcpIpInterface::WriteBytes(const void*, DWORD) { return 0; }
DWORD CTcpIpInterface::ReadBytes(void*, DWORD) { return 0; }
DWORD CTcpIpInterface::Poll(DWORD) { return 0; }
BOOL CTcpIpInterface::Configure(BOOL, DWORD) { return FALSE; }
BOOL CTcpIpInterface::SerializeSettings(CArchive&) { return FALSE; }
