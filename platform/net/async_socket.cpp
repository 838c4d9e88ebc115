// Socket notifications on poll(): which events to ask for, and how poll's
// level-triggered answers become the once-per-re-enable notifications.
#include "platform/net/async_socket.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/base/sync.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Sets the thread's last error and yields FALSE, so a failing BOOL method can report and return in
// one statement.
BOOL FailWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Reads errno, so it has to come directly after the failed call; where another call comes between,
// the methods below save errno first.
BOOL FailWithErrno() { return FailWith(WsaErrorFromErrno(errno)); }

std::string DottedText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Relies on the eventfd being non-blocking: one read takes the whole count (two cancels make 2)
// and sets it to 0, and the next read fails with EAGAIN, which ends the loop.
void DrainCounter(int fd)
{
    std::uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

BOOL AfxSocketInit()
{
    // Linux sockets need no library start-up; what can fail is getting a socket at
    // all (no descriptor left, no IPv4 in a sandbox), so that is what is checked.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        SetLastError(WsaErrorFromErrno(errno));
        return FALSE;
    }
    ::close(fd);
    return TRUE;
}

DWORD ResolveHostIPv4(const char* host, in_addr& address)
{
    if (!host || !*host)
        return WSAHOST_NOT_FOUND;
    if (inet_pton(AF_INET, host, &address) == 1)
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0)
        return WsaErrorFromGai(rc);
    address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return 0;
}

// ---- CAsyncSocket ----

CAsyncSocket::~CAsyncSocket()
{
    // The flag lives on the stack of the Deliver call now running. It tells Deliver that the
    // members are gone, so nothing up the call chain touches them.
    if (m_pDestroyed)
        *m_pDestroyed = true;  // a notification handler deleted us
    CAsyncSocket::Close();
}

// Fails if this object already has a descriptor. A bind is made only when a port or an address is
// given. Until the Bind at the end the descriptor belongs to this function, so each error path
// closes it.
BOOL CAsyncSocket::Create(UINT nSocketPort, int nSocketType, long lEvent, const char* lpszSocketAddress)
{
    if (m_hSocket != INVALID_SOCKET)
        return FailWith(WSAEINVAL);
    int fd = socket(AF_INET, nSocketType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FailWithErrno();
    if (nSocketPort != 0 || lpszSocketAddress) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(nSocketPort));
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (lpszSocketAddress && *lpszSocketAddress) {
            DWORD error = ResolveHostIPv4(lpszSocketAddress, local.sin_addr);
            if (error) {
                close(fd);
                return FailWith(error);
            }
        }
        if (nSocketType == SOCK_STREAM && nSocketPort != 0) {
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // Saved before close, which may change errno.
            DWORD error = WsaErrorFromErrno(errno);
            close(fd);
            return FailWith(error);
        }
    }
    Bind(fd, lEvent, false, true);
    return TRUE;
}

// Leaves m_bConnecting alone, and that is the difference between the two callers:
// CAsyncSocket::Connect sets it to get OnConnect, while CSocket::Connect waits for the result
// itself.
DWORD CAsyncSocket::StartConnect(const char* lpszHostAddress, UINT nHostPort)
{
    if (m_hSocket == INVALID_SOCKET)
        return WSAENOTSOCK;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(nHostPort));
    if (DWORD error = ResolveHostIPv4(lpszHostAddress, peer.sin_addr))
        return error;
    int rc;
    do {
        rc = connect(m_hSocket, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    return errno == EINPROGRESS ? WSAEWOULDBLOCK : WsaErrorFromErrno(errno);
}

// An error other than WSAEWOULDBLOCK returns before m_bConnecting is set, so no OnConnect follows
// a connect that never started.
BOOL CAsyncSocket::Connect(const char* lpszHostAddress, UINT nHostPort)
{
    DWORD error = StartConnect(lpszHostAddress, nHostPort);
    if (error != 0 && error != WSAEWOULDBLOCK)
        return FailWith(error);
    // Also when connected at once: OnConnect comes at the next turn either way.
    m_bConnecting = true;
    UpdateInterest();
    return error == 0 ? TRUE : FailWith(WSAEWOULDBLOCK);
}

BOOL CAsyncSocket::Listen(int nConnectionBacklog)
{
    if (m_hSocket == INVALID_SOCKET)
        return FailWith(WSAENOTSOCK);
    if (listen(m_hSocket, nConnectionBacklog) != 0)
        return FailWithErrno();
    // Set only after listen succeeded. From here on WantedEvents and HandleEvents treat the
    // descriptor as a listener: readable means a waiting connection, not data.
    m_bListening = true;
    m_bAcceptArmed = true;
    UpdateInterest();
    return TRUE;
}

// Enables the next OnAccept whether or not a connection was taken; after a 10035 the next arrival
// is therefore still announced.
BOOL CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket, sockaddr* lpSockAddr, socklen_t* lpSockAddrLen)
{
    if (m_hSocket == INVALID_SOCKET)
        return FailWith(WSAENOTSOCK);
    if (rConnectedSocket.m_hSocket != INVALID_SOCKET)
        return FailWith(WSAEINVAL);
    int fd;
    do {
        fd = accept4(m_hSocket, lpSockAddr, lpSockAddrLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // UpdateInterest may change errno, so the result of accept4 is kept first.
    int acceptErrno = errno;
    m_bAcceptArmed = true;
    UpdateInterest();
    if (fd < 0)
        return FailWith(WsaErrorFromErrno(acceptErrno));
    rConnectedSocket.Bind(fd, FD_ALL_EVENTS, false);
    return TRUE;
}

// On failure nothing is bound and the caller keeps the descriptor. On success this object owns it
// and closes it in Close or the destructor.
BOOL CAsyncSocket::Attach(SOCKET hSocket, long lEvent)
{
    if (m_hSocket != INVALID_SOCKET)
        return FailWith(WSAEINVAL);
    if (hSocket == INVALID_SOCKET)
        return FailWith(WSAENOTSOCK);
    int flags = fcntl(hSocket, F_GETFL);
    if (flags < 0)
        return FailWithErrno();
    // Receive and Send count on EAGAIN instead of blocking, so a blocking descriptor is switched
    // over here.
    if (!(flags & O_NONBLOCK))
        fcntl(hSocket, F_SETFL, flags | O_NONBLOCK);
    int listening = 0;
    socklen_t len = sizeof listening;
    // Asks the kernel whether the descriptor already listens, because Listen may have been called
    // on it before it came to this object. If the query fails, listening stays 0 and it is treated
    // as a connection.
    getsockopt(hSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    Bind(hSocket, lEvent, listening != 0);
    return TRUE;
}

SOCKET CAsyncSocket::Detach()
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET)
        return INVALID_SOCKET;
    // Must come before Reset, which drops both the queue pointer and the descriptor number needed
    // here.
    if (m_pQueue)
        m_pQueue->RemoveWatch(fd);
    Reset();
    // Tells a Deliver under way that its descriptor has gone, even if the handler binds a new one
    // with the same number.
    ++m_nBinding;
    return fd;
}

// Enables the read, urgent and accept notifications again, whatever was already delivered. End of
// stream is not forgotten: m_bCloseSeen stays, so input that has ended is not reported twice.
BOOL CAsyncSocket::AsyncSelect(long lEvent)
{
    if (m_hSocket == INVALID_SOCKET)
        return FailWith(WSAENOTSOCK);
    m_lEvent = lEvent;
    m_bReadArmed = m_bOobArmed = m_bAcceptArmed = true;
    UpdateInterest();
    return TRUE;
}

BOOL CAsyncSocket::GetPeerName(sockaddr_in& rAddress)
{
    socklen_t len = sizeof rAddress;
    if (getpeername(m_hSocket, reinterpret_cast<sockaddr*>(&rAddress), &len) != 0)
        return FailWithErrno();
    return TRUE;
}

// The address text and port (in host byte order) are written only on success; on failure both
// arguments keep their values.
BOOL CAsyncSocket::GetPeerName(std::string& rPeerAddress, UINT& rPeerPort)
{
    sockaddr_in address{};
    if (!GetPeerName(address))
        return FALSE;
    rPeerAddress = DottedText(address.sin_addr);
    rPeerPort = ntohs(address.sin_port);
    return TRUE;
}

BOOL CAsyncSocket::GetSockName(sockaddr_in& rAddress)
{
    socklen_t len = sizeof rAddress;
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&rAddress), &len) != 0)
        return FailWithErrno();
    return TRUE;
}

BOOL CAsyncSocket::GetSockName(std::string& rSocketAddress, UINT& rSocketPort)
{
    sockaddr_in address{};
    if (!GetSockName(address))
        return FALSE;
    rSocketAddress = DottedText(address.sin_addr);
    rSocketPort = ntohs(address.sin_port);
    return TRUE;
}

// The read notification is enabled again even when recv fails, so a caller that meets 10035 is
// told when data comes. A negative length counts as 0.
int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    if (m_hSocket == INVALID_SOCKET) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    ssize_t n;
    do {
        n = recv(m_hSocket, lpBuf, static_cast<std::size_t>(std::max(nBufLen, 0)), nFlags);
    } while (n < 0 && errno == EINTR);
    // Saved because UpdateInterest runs before the error is reported.
    int recvErrno = errno;
    // Receiving re-enables the notification it answers.
    if (nFlags & MSG_OOB)
        m_bOobArmed = true;
    else
        m_bReadArmed = true;
    UpdateInterest();
    if (n < 0) {
        SetLastError(WsaErrorFromErrno(recvErrno));
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

// One attempt, which may take only part of the data. A partial send does not ask for OnSend; only
// a later call that fails with 10035 does, so a sender has to go on until it has sent everything
// or gets that error.
int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    if (m_hSocket == INVALID_SOCKET) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    ssize_t n;
    do {
        n = send(m_hSocket, lpBuf, static_cast<std::size_t>(std::max(nBufLen, 0)), nFlags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int sendErrno = errno;
        if (sendErrno == EAGAIN || sendErrno == EWOULDBLOCK) {
            m_bWantWrite = true;  // now, and only now, "can write" is worth a poll
            UpdateInterest();
        }
        SetLastError(WsaErrorFromErrno(sendErrno));
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

// Detach takes the watch out of the queue before the descriptor is closed. The other way round,
// the system could hand the same number to a new descriptor while the old watch still stood.
void CAsyncSocket::Close()
{
    SOCKET fd = Detach();
    if (fd != INVALID_SOCKET)
        close(fd);
}

BOOL CAsyncSocket::ShutDown(int nHow)
{
    if (shutdown(m_hSocket, nHow) != 0)
        return FailWithErrno();
    return TRUE;
}

BOOL CAsyncSocket::SetSockOpt(int nOptionName, const void* lpOptionValue, int nOptionLen, int nLevel)
{
    if (setsockopt(m_hSocket, nLevel, nOptionName, lpOptionValue, static_cast<socklen_t>(nOptionLen)) != 0)
        return FailWithErrno();
    return TRUE;
}

BOOL CAsyncSocket::GetSockOpt(int nOptionName, void* lpOptionValue, int* lpOptionLen, int nLevel)
{
    socklen_t len = static_cast<socklen_t>(*lpOptionLen);
    if (getsockopt(m_hSocket, nLevel, nOptionName, lpOptionValue, &len) != 0)
        return FailWithErrno();
    *lpOptionLen = static_cast<int>(len);
    return TRUE;
}

// The empty defaults do not re-enable anything: without an override that calls Receive, OnReceive
// comes once and then stays off until Receive or AsyncSelect is called.
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnOutOfBandData(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}
void CAsyncSocket::OnHandleAttached(bool) {}

// Reading SO_ERROR also clears it, so a second call would not see the same error; HandleEvents
// therefore reads it once and passes the value on. Callers take 0 to mean no error.
DWORD CAsyncSocket::PendingError() const
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return WsaErrorFromErrno(errno);
    return WsaErrorFromErrno(error);
}

// Gives an object without a descriptor a new one and watches it on the calling thread's queue,
// which makes that thread the owner. Callers check first that no descriptor is held, since Reset
// forgets an old one without closing it or removing its watch.
void CAsyncSocket::Bind(SOCKET hSocket, long lEvent, bool listening, bool newHandle)
{
    Reset();
    ++m_nBinding;
    m_hSocket = hSocket;
    m_pQueue = CMessageQueue::CurrentShared();
    m_lEvent = lEvent;
    m_bListening = listening;
    // Has to match what SetWatch gets, because UpdateInterest compares against it and passes on
    // only changes.
    m_nPolled = WantedEvents();
    m_pQueue->SetWatch(hSocket, m_nPolled, [this](short revents) { HandleEvents(revents); });
    // Comes last, so an override finds the descriptor and all state in place and can set options
    // on it.
    OnHandleAttached(newHandle);
}

// Returns the state to that of an object without a descriptor. m_pDestroyed and m_nBinding are
// left out on purpose: a Deliver further up the stack may still need them.
void CAsyncSocket::Reset()
{
    m_hSocket = INVALID_SOCKET;
    m_pQueue.reset();
    m_lEvent = 0;
    m_bListening = m_bConnecting = m_bWantWrite = m_bCloseSeen = false;
    m_bReadArmed = m_bOobArmed = m_bAcceptArmed = true;
    m_nPolled = 0;
}

// What to poll for. Each answer that poll would repeat for ever (readable data,
// end of stream, urgent data, a waiting connection, "can write") is asked for only
// while its notification is enabled; see the class comment.
short CAsyncSocket::WantedEvents() const
{
    if (m_hSocket == INVALID_SOCKET || m_lEvent == 0)
        return 0;
    // With all notifications wanted, a connecting socket gives POLLOUT alone; once connected it
    // gives POLLIN, POLLRDHUP and POLLPRI; after OnReceive and until the next Receive, only
    // POLLPRI is left.
    if (m_bConnecting)
        return POLLOUT;  // the end of the connect, even when FD_CONNECT is not asked for
    if (m_bListening)
        return (m_lEvent & FD_ACCEPT) && m_bAcceptArmed ? POLLIN : 0;
    short events = 0;
    if (!m_bCloseSeen) {
        // POLLRDHUP goes on and off together with POLLIN. While reading is paused the end of
        // stream must wait too, or poll would report it at every turn.
        if ((m_lEvent & FD_READ) && m_bReadArmed)
            events |= POLLIN | POLLRDHUP;
        else if (!(m_lEvent & FD_READ) && (m_lEvent & FD_CLOSE))
            events |= POLLRDHUP;  // close wanted, data not: the end of stream alone
        if ((m_lEvent & FD_OOB) && m_bOobArmed)
            events |= POLLPRI;
    }
    if ((m_lEvent & FD_WRITE) && m_bWantWrite)
        events |= POLLOUT;
    return events;
}

// To be called after any change to the state WantedEvents reads; without it the queue goes on
// polling for the old events. Calls that change nothing, such as a second Receive in one handler,
// do not reach the queue.
void CAsyncSocket::UpdateInterest()
{
    if (!m_pQueue || m_hSocket == INVALID_SOCKET)
        return;
    short wanted = WantedEvents();
    if (wanted != m_nPolled) {
        m_nPolled = wanted;
        m_pQueue->UpdateWatch(m_hSocket, wanted);
    }
}

// Runs one handler, through the virtual call, and tells whether the caller may go on with the same
// poll answer. After false the caller must return without touching a member, as the object may be
// gone. Example: a handler that closes and creates again moves m_nBinding from 1 to 3, so the rest
// of the old answer is dropped although a descriptor is there.
bool CAsyncSocket::Deliver(void (CAsyncSocket::*handler)(int), int nErrorCode)
{
    const std::uint64_t binding = m_nBinding;
    bool destroyed = false;
    m_pDestroyed = &destroyed;
    (this->*handler)(nErrorCode);
    if (destroyed)
        return false;  // deleted by the handler: touch nothing
    m_pDestroyed = nullptr;
    // Closed, detached or given another descriptor by the handler: what poll said
    // about the old one no longer applies.
    return m_nBinding == binding && m_hSocket != INVALID_SOCKET;
}

// Ends input notifications and also drops a pending wish to write, so no OnSend follows OnClose.
// Called before the handler, which may delete the object.
void CAsyncSocket::MarkClosed()
{
    m_bCloseSeen = true;
    m_bWantWrite = false;
    UpdateInterest();
}

// Looks at one byte without taking it, to tell unread data from the end of the stream when poll
// reports a hang-up. Sets error only when it returns Input::error.
CAsyncSocket::Input CAsyncSocket::PeekInput(DWORD& error) const
{
    char byte;
    ssize_t n;
    do {
        n = recv(m_hSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return Input::data;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return Input::end;  // hung up and nothing left to read
    error = WsaErrorFromErrno(errno);
    return Input::error;
}

// Turns one poll answer into notifications, in the order urgent data, input, write. Each
// notification is switched off before its handler runs: the handler's own Receive, Accept or Send
// switches it on again, and switching it off afterwards would undo that and silence the socket.
void CAsyncSocket::HandleEvents(short revents)
{
    if (m_bConnecting) {
        if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
            return;
        // Cleared before UpdateInterest, so that polling moves from the connect's POLLOUT to the
        // events of a connected socket.
        m_bConnecting = false;
        DWORD error = PendingError();
        if (error)
            m_bCloseSeen = true;  // a failed connect is reported by OnConnect alone
        UpdateInterest();
        if (m_lEvent & FD_CONNECT)
            Deliver(&CAsyncSocket::OnConnect, static_cast<int>(error));
        return;
    }
    if (m_bListening) {
        if (revents & POLLIN) {
            m_bAcceptArmed = false;
            UpdateInterest();
            Deliver(&CAsyncSocket::OnAccept, 0);
        }
        return;
    }
    if (revents & POLLERR) {  // the connection broke; pending data is gone with it
        DWORD error = PendingError();
        MarkClosed();
        if (m_lEvent & FD_CLOSE)
            Deliver(&CAsyncSocket::OnClose, static_cast<int>(error ? error : WSAECONNRESET));
        return;
    }
    // The flag is tested again because poll's answer may be older than the current state.
    if ((revents & POLLPRI) && m_bOobArmed) {
        m_bOobArmed = false;
        UpdateInterest();
        if (!Deliver(&CAsyncSocket::OnOutOfBandData, 0))
            return;
    }
    if ((revents & (POLLIN | POLLRDHUP | POLLHUP)) && !HandleInput(revents))
        return;
    if ((revents & POLLOUT) && m_bWantWrite) {
        m_bWantWrite = false;
        UpdateInterest();
        Deliver(&CAsyncSocket::OnSend, 0);
    }
}

// FALSE when a handler ended this binding (see Deliver).
bool CAsyncSocket::HandleInput(short revents)
{
    if (m_bCloseSeen)
        return true;
    // Example with all events wanted: 10 bytes and the peer's close arrive together. The peek
    // finds data, so OnReceive comes first; after a Receive that takes all 10, the next answer
    // still has POLLRDHUP, the peek finds the end, and OnClose(0) follows.
    const bool readWatched = (m_lEvent & FD_READ) && m_bReadArmed;
    if (readWatched) {
        DWORD error = 0;
        Input input = (revents & (POLLRDHUP | POLLHUP)) ? PeekInput(error) : Input::data;
        if (input == Input::data) {
            m_bReadArmed = false;
            UpdateInterest();
            return Deliver(&CAsyncSocket::OnReceive, 0);
        }
        MarkClosed();
        if (m_lEvent & FD_CLOSE)
            return Deliver(&CAsyncSocket::OnClose, static_cast<int>(error));
        return Deliver(&CAsyncSocket::OnReceive, 0);  // its Receive will say 0: closed
    }
    // With only the close wanted no peek is made: OnClose comes even if unread data remains.
    if (!(m_lEvent & FD_READ) && (m_lEvent & FD_CLOSE) && (revents & (POLLRDHUP | POLLHUP))) {
        MarkClosed();
        return Deliver(&CAsyncSocket::OnClose, 0);
    }
    if (revents & POLLHUP) {
        // Fully hung up while reading is paused: no urgent data can come any more,
        // and poll would report the hang-up at every turn.
        m_bOobArmed = false;
        UpdateInterest();
    }
    return true;
}

// ---- CSocket ----

CSocket::CSocket() : m_cancelFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The cancel eventfd is closed after Close, which may still write to it.
CSocket::~CSocket()
{
    CSocket::Close();
    if (m_cancelFd >= 0)
        close(m_cancelFd);
}

void CSocket::Close()
{
    CancelBlockingCall();
    CAsyncSocket::Close();
}

// Writes only while a wait is marked as under way, and under the lock that endWait also takes. The
// signal therefore belongs to that wait and is drained with it; without this, a late cancel would
// break the next wait.
void CSocket::CancelBlockingCall()
{
    std::lock_guard lock(m_csCancel);
    if (m_bBlocking.load() && m_cancelFd >= 0) {
        std::uint64_t one = 1;
        while (write(m_cancelFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_bCancelSignalled = true;
    }
}

void CSocket::CancelReadsForGood()
{
    // Set before the lock is taken, for the same reason as in CancelBlockingCallsForGood. A wait
    // to write gets no signal and goes on.
    m_bReadsCancelledForGood.store(true);
    std::lock_guard lock(m_csCancel);
    if (m_bBlocking.load() && m_bBlockingRead && m_cancelFd >= 0) {
        std::uint64_t one = 1;
        while (write(m_cancelFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_bCancelSignalled = true;
    }
}

void CSocket::CancelBlockingCallsForGood()
{
    // Set before the wait under way is looked at: a wait that starts after this sees
    // the flag, one already under way gets the signal (see PumpMessages).
    m_bCancelledForGood.store(true);
    CancelBlockingCall();
}

// Marks the wait as begun, checks for cancels for good, polls, and unmarks it. TRUE does not
// promise that the next call succeeds, so callers try their operation again and wait once more if
// it would block.
BOOL CSocket::PumpMessages(UINT eventFlag, DWORD timeoutMs)
{
    if (m_hSocket == INVALID_SOCKET)
        return FailWith(WSAENOTSOCK);
    if (m_cancelFd < 0)
        return FailWith(WSAENOBUFS);
    {
        std::lock_guard lock(m_csCancel);
        // Test and set happen under one lock, so of two threads only one can start a wait.
        if (m_bBlocking.load())
            return FailWith(WSAEINPROGRESS);
        m_bBlocking.store(true);
        m_bBlockingRead = (eventFlag & (FD_READ | FD_ACCEPT)) != 0;
    }
    // The wait counts as under way from here on; a cancel for good that came earlier
    // has set the flag before it looked.
    auto endWait = [this] {
        std::lock_guard lock(m_csCancel);
        m_bBlocking.store(false);
        if (m_bCancelSignalled)
            DrainCounter(m_cancelFd);  // a cancel of this wait, seen or not
        m_bCancelSignalled = false;
    };
    // Checked only after m_bBlocking is set. A cancel for good that sets its flag after this check
    // finds the wait marked and signals it; checked earlier, it could fall between the two and be
    // missed.
    if (m_bCancelledForGood.load() || (m_bBlockingRead && m_bReadsCancelledForGood.load())) {
        endWait();
        return FailWith(WSAEINTR);
    }

    short events = 0;
    if (eventFlag & (FD_READ | FD_ACCEPT))
        events |= POLLIN | POLLRDHUP;
    if (eventFlag & (FD_WRITE | FD_CONNECT))
        events |= POLLOUT;
    if (eventFlag & FD_OOB)
        events |= POLLPRI;
    if (eventFlag & FD_CLOSE)
        events |= POLLRDHUP;
    pollfd fds[2] = {{m_hSocket, events, 0}, {m_cancelFd, POLLIN, 0}};

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == INFINITE ? 0 : timeoutMs);
    int rc;
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            // Worked out anew after each interruption: with 1000 ms and a signal after 300, the
            // next poll gets 700. Rounding up turns 0.4 ms into 1 and not 0, which would end the
            // wait early. The clamp makes a passed deadline 0 and keeps long times within poll's
            // int.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        rc = poll(fds, 2, wait);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    // A cancel wins over a descriptor that became ready at the same moment.
    const bool cancelled = (rc > 0 && (fds[1].revents & POLLIN)) || m_bCancelledForGood.load();
    endWait();
    if (cancelled)
        return FailWith(WSAEINTR);
    return TRUE;
}

// Only a snapshot: another thread may cancel right after it, so PumpMessages can still fail.
BOOL CSocket::MayWait(UINT eventFlag) const
{
    const bool blockingRead = (eventFlag & (FD_READ | FD_ACCEPT)) != 0;
    return m_hSocket != INVALID_SOCKET && m_cancelFd >= 0 && !m_bBlocking.load() && !m_bCancelledForGood.load() &&
                   !(blockingRead && m_bReadsCancelledForGood.load())
               ? TRUE
               : FALSE;
}

BOOL CSocket::Connect(const char* lpszHostAddress, UINT nHostPort)
{
    if (IsBlocking())
        return FailWith(WSAEINPROGRESS);
    DWORD error = StartConnect(lpszHostAddress, nHostPort);
    if (error == WSAEWOULDBLOCK) {
        if (!PumpMessages(FD_CONNECT, INFINITE))
            return FALSE;
        // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
        error = PendingError();
    }
    return error == 0 ? TRUE : FailWith(error);
}

BOOL CSocket::Accept(CAsyncSocket& rConnectedSocket, sockaddr* lpSockAddr, socklen_t* lpSockAddrLen)
{
    if (IsBlocking())
        return FailWith(WSAEINPROGRESS);
    // Tries first and waits only on 10035. The loop is needed because a connection that woke the
    // wait may be gone by the time it is accepted.
    for (;;) {
        if (CAsyncSocket::Accept(rConnectedSocket, lpSockAddr, lpSockAddrLen))
            return TRUE;
        if (GetLastError() != WSAEWOULDBLOCK || !PumpMessages(FD_ACCEPT, INFINITE))
            return FALSE;
    }
}

// The same pattern of trying and waiting. The peer's close also ends the wait, and the next try
// then returns 0.
int CSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    if (IsBlocking()) {
        SetLastError(WSAEINPROGRESS);
        return SOCKET_ERROR;
    }
    for (;;) {
        int n = CAsyncSocket::Receive(lpBuf, nBufLen, nFlags);
        if (n != SOCKET_ERROR || GetLastError() != WSAEWOULDBLOCK)
            return n;
        if (!PumpMessages((nFlags & MSG_OOB) ? FD_OOB : FD_READ, INFINITE))
            return SOCKET_ERROR;
    }
}

// Example: of 100000 bytes the system takes 60000, the next try would block, and after the wait
// the remaining 40000 are sent from where it stopped. On an error or cancel part of the data may
// already be sent, and the caller is not told how much. A length of 0 or less is returned at once
// without any send.
int CSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    if (IsBlocking()) {
        SetLastError(WSAEINPROGRESS);
        return SOCKET_ERROR;
    }
    const char* bytes = static_cast<const char*>(lpBuf);
    int left = nBufLen;
    while (left > 0) {
        int n = CAsyncSocket::Send(bytes, left, nFlags);
        if (n == SOCKET_ERROR) {
            if (GetLastError() != WSAEWOULDBLOCK || !PumpMessages(FD_WRITE, INFINITE))
                return SOCKET_ERROR;
            continue;
        }
        bytes += n;
        left -= n;
    }
    return nBufLen;
}
