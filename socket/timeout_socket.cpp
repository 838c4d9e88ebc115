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

namespace {

// The kernel's TCP_USER_TIMEOUT expiry is this socket's own time-out reaching the
// network: report it as the time-out is reported everywhere else.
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
    if (!CSocket::Connect(lpszHostAddress, nHostPort))
        return FALSE;
    ApplyUserTimeout();
    return TRUE;
}

void CTimeoutSocket::SetTimeout(DWORD milliseconds)
{
    m_dwTimeout = milliseconds;
    ApplyUserTimeout();
}

void CTimeoutSocket::OnHandleAttached()
{
    CSocket::OnHandleAttached();
    ApplyUserTimeout();
}

void CTimeoutSocket::ApplyUserTimeout()
{
    if (m_hSocket == INVALID_SOCKET)
        return;
    const DWORD saved = GetLastError();  // callers report their own errors, not ours
    sockaddr_in peer{};
    if (GetPeerName(peer)) {  // not connected (yet): nothing to time out
        unsigned int value = m_dwTimeout;
        SetSockOpt(TCP_USER_TIMEOUT, &value, sizeof value, IPPROTO_TCP);
        // Every record is flushed on its own; without this a record written right
        // after another waits for the peer's delayed ACK of the first (about 40 ms).
        int noDelay = 1;
        SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);
    }
    SetLastError(saved);
}
