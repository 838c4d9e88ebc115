// Time-limited reads and writes: each non-blocking attempt that would block is
// followed by one poll() on the descriptor for the time that is left, so a waiting
// thread sleeps; the elapsed time is measured in tick counts with unsigned arithmetic,
// which survives the tick counter's wrap-around.
#include "socket/timeout_socket.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/base/tick.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44  // Linux 6.15 and later; older kernels refuse it
#endif

namespace {

// Longest pause between two retransmissions, where the kernel allows it: after an
// outage the data waiting to go out is retried within this time instead of up to
// 13 s later, well before TCP_USER_TIMEOUT.
constexpr int MAX_RETRANSMIT_PAUSE_MS = 2000;

// A read or write that the kernel's TCP_USER_TIMEOUT cut short has timed out, as
// this socket's own waits do: report it as the time-out is reported everywhere else.
int FailWithTimeoutCode()
{
    if (GetLastError() == WSAETIMEDOUT)
        SetLastError(WSAECONNABORTED);
    return SOCKET_ERROR;
}

}  // namespace

CTimeoutSocket::CTimeoutSocket() = default;

bool CTimeoutSocket::TimedOut(DWORD start) const
{
    if (static_cast<DWORD>(GetTickCount() - start) <= m_dwTimeout)
        return false;
    SetLastError(WSAECONNABORTED);
    return true;
}

BOOL CTimeoutSocket::WaitUntilReady(UINT eventFlag, DWORD start)
{
    const DWORD elapsed = GetTickCount() - start;
    // One millisecond past the limit, so that the check after the wait finds it passed.
    const DWORD left = elapsed > m_dwTimeout ? 0 : m_dwTimeout - elapsed + 1;
    return PumpMessages(eventFlag, left);
}

int CTimeoutSocket::Receive(void* pBuf, int nBufLen, int nFlags)
{
    const DWORD start = GetTickCount();
    if (IsBlocking()) {
        WSASetLastError(WSAEINPROGRESS);
        return 0;
    }
    for (;;) {
        int n = CAsyncSocket::Receive(pBuf, nBufLen, nFlags);
        if (n != SOCKET_ERROR)
            return n;
        if (GetLastError() != WSAEWOULDBLOCK)
            return FailWithTimeoutCode();
        OnReceiveWait();
        if (!WaitUntilReady(FD_READ, start))
            return SOCKET_ERROR;
        if (TimedOut(start))
            return SOCKET_ERROR;
    }
}

int CTimeoutSocket::SendChunk(const void* pBuf, int nBufLen, int nFlags)
{
    const DWORD start = GetTickCount();
    for (;;) {
        int n = CAsyncSocket::Send(pBuf, nBufLen, nFlags);
        if (n != SOCKET_ERROR)
            return n;
        if (GetLastError() != WSAEWOULDBLOCK)
            return FailWithTimeoutCode();
        if (!WaitUntilReady(FD_WRITE, start))
            return SOCKET_ERROR;
        if (TimedOut(start))
            return SOCKET_ERROR;
    }
}

int CTimeoutSocket::Send(const void* pBuf, int nBufLen, int nFlags)
{
    if (IsBlocking()) {
        WSASetLastError(WSAEINPROGRESS);
        return 0;
    }
    const char* bytes = static_cast<const char*>(pBuf);
    int left = nBufLen;
    while (left > 0) {
        int n = SendChunk(bytes, left, nFlags);
        if (n == SOCKET_ERROR)
            return SOCKET_ERROR;
        bytes += n;
        left -= n;
    }
    return nBufLen > 0 ? nBufLen : 0;
}

BOOL CTimeoutSocket::Connect(const char* lpszHostAddress, UINT nHostPort)
{
    if (IsBlocking()) {
        SetLastError(WSAEINPROGRESS);
        return FALSE;
    }
    m_bConnectedPeerKnown = false;
    // Resolves first: a name that cannot be resolved fails here, before any packet.
    DWORD error = StartConnect(lpszHostAddress, nHostPort);
    if (error == WSAEWOULDBLOCK && AnsweredAlready()) {
        error = 0;
    } else if (error == WSAEWOULDBLOCK) {
        OnConnectUnderWay();
        // The kernel would retry unanswered SYNs for over two minutes.
        if (!PumpMessages(FD_CONNECT, CONNECT_TIMEOUT))
            return FALSE;
        // Connected, or else the connect's error; neither: still under way.
        if (!GetPeerName(m_connectedPeer)) {
            error = PendingError();
            if (error == 0)
                error = WSAETIMEDOUT;
        } else {
            m_bConnectedPeerKnown = true;
            error = 0;
        }
    }
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (m_bOptionsAtAttach) {
        const DWORD saved = GetLastError();
        int on = 1;
        SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
        SetLastError(saved);
    } else {
        ApplyConnectionOptions(true);
    }
    return TRUE;
}

bool CTimeoutSocket::AnsweredAlready()
{
    // Only where the wait would have gone ahead: a socket whose waits are cancelled
    // fails as before.
    if (!MayWait(FD_CONNECT))
        return false;
    const DWORD saved = GetLastError();  // not connected yet: the wait decides the error
    m_bConnectedPeerKnown = GetPeerName(m_connectedPeer) != FALSE;
    SetLastError(saved);
    return m_bConnectedPeerKnown;
}

BOOL CTimeoutSocket::GetConnectedPeerName(sockaddr_in& rAddress) const
{
    if (!m_bConnectedPeerKnown || m_hSocket == INVALID_SOCKET)
        return FALSE;
    rAddress = m_connectedPeer;
    return TRUE;
}

void CTimeoutSocket::SetTimeout(DWORD milliseconds) { m_dwTimeout = milliseconds; }

void CTimeoutSocket::SetUserTimeout(DWORD milliseconds)
{
    m_dwUserTimeout = milliseconds;
    ApplyConnectionOptions();
}

void CTimeoutSocket::OnHandleAttached(bool newHandle)
{
    CSocket::OnHandleAttached(newHandle);
    if (!newHandle)  // a new one gets them once it is connected
        ApplyConnectionOptions();
}

void CTimeoutSocket::Close()
{
    m_hOptionsSocket = INVALID_SOCKET;
    m_bConnectedPeerKnown = false;
    CSocket::Close();
}

void CTimeoutSocket::ApplyConnectionOptions(bool connected)
{
    if (m_hSocket == INVALID_SOCKET)
        return;
    if (m_hSocket == m_hOptionsSocket && m_dwUserTimeout == m_dwOptionsUserTimeout)
        return;  // set already, on this very descriptor
    const DWORD saved = GetLastError();  // callers report their own errors, not ours
    sockaddr_in peer{};
    if (connected || GetPeerName(peer)) {  // not connected (yet): nothing to time out
        unsigned int userTimeout = m_dwUserTimeout;
        SetSockOpt(TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout, IPPROTO_TCP);
        // With TCP_USER_TIMEOUT set, the kernel ends an idle connection once the probes
        // have gone unanswered for that long; their count does not matter.
        int on = 1;
        int idle = KEEPALIVE_IDLE_S;
        int interval = KEEPALIVE_INTERVAL_S;
        SetSockOpt(SO_KEEPALIVE, &on, sizeof on);
        SetSockOpt(TCP_KEEPIDLE, &idle, sizeof idle, IPPROTO_TCP);
        SetSockOpt(TCP_KEEPINTVL, &interval, sizeof interval, IPPROTO_TCP);
        int rtoMax = MAX_RETRANSMIT_PAUSE_MS;
        SetSockOpt(TCP_RTO_MAX_MS, &rtoMax, sizeof rtoMax, IPPROTO_TCP);
        // Every record is flushed on its own; without this a record written right
        // after another waits for the peer's delayed ACK of the first (about 40 ms).
        SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
        m_hOptionsSocket = m_hSocket;
        m_dwOptionsUserTimeout = m_dwUserTimeout;
    }
    SetLastError(saved);
}
