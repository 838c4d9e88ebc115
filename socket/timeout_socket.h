// A blocking stream socket whose reads and writes give up after m_dwTimeout
// (5000 ms) with 10053, the same code as a connection aborted by the network.
// WARNING: used by the thread that owns its descriptor only, except that Receive and
// Send refuse at once (0, error 10036) while another blocking call is under way.
#pragma once

#include "platform/net/async_socket.h"
#include "platform/base/types.h"

#include <string>

class CTimeoutSocket : public CSocket {
public:
    static constexpr DWORD DEFAULT_TIMEOUT = 5000;

    CTimeoutSocket();

    // Bytes received (1 or more); 0 when the peer has closed or when another blocking
    // call is under way (error 10036); SOCKET_ERROR with the error code: 10053 when
    // nothing arrived within m_dwTimeout, 10004 when cancelled.
    int Receive(void* pBuf, int nBufLen, int nFlags = 0) override;
    // nBufLen once every byte is sent; 0 when nBufLen <= 0 or another blocking call is
    // under way (10036); SOCKET_ERROR when a piece failed. The time limit applies to
    // each piece (SendChunk), not to the whole call.
    int Send(const void* pBuf, int nBufLen, int nFlags = 0) override;
    // One send call that took 1..nBufLen bytes, waiting at most m_dwTimeout for the
    // connection to take any; SOCKET_ERROR (10053 on time-out).
    virtual int SendChunk(const void* pBuf, int nBufLen, int nFlags);

    // Blocking connect (resolves host names, no time-out of its own). Once connected
    // the connection gets TCP_USER_TIMEOUT = m_dwTimeout and TCP_NODELAY.
    BOOL Connect(const char* lpszHostAddress, UINT nHostPort) override;
    BOOL Connect(const std::string& host, UINT nHostPort) { return Connect(host.c_str(), nHostPort); }

    // Changes the time-out (tests use short ones) and the connection's TCP_USER_TIMEOUT.
    // Owning thread only: call it before the socket is handed to another thread.
    void SetTimeout(DWORD milliseconds);
    DWORD GetTimeout() const { return m_dwTimeout; }

    // Longest wait of one Receive or one SendChunk, in milliseconds.
    DWORD m_dwTimeout = DEFAULT_TIMEOUT;

protected:
    // Every descriptor this object takes that is already connected (accepted, or
    // attached in another thread) gets TCP_USER_TIMEOUT.
    void OnHandleAttached() override;

private:
    // A write to a peer that vanished without closing is taken by the kernel and
    // retransmitted for many minutes; TCP_USER_TIMEOUT makes the kernel give up after
    // the same time as our own waits. Only on connected descriptors: a connect keeps
    // the system's own limit.
    void ApplyUserTimeout();
    // Waits for eventFlag until m_dwTimeout has passed since start; FALSE when the
    // wait was cancelled (the error is set).
    BOOL WaitUntilReady(UINT eventFlag, DWORD start);
    // TRUE (and the error set to 10053) once more than m_dwTimeout has passed.
    bool TimedOut(DWORD start) const;
};
