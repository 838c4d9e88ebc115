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
    // Longest wait of Connect for the peer's answer; then it fails with 10060.
    static constexpr DWORD CONNECT_TIMEOUT = 10000;
    // TCP_USER_TIMEOUT of a connection: how long the kernel keeps unacknowledged data
    // (or unanswered keep-alive probes) before it ends the connection with 10060.
    // Long enough to ride out a 15 s outage, short enough that a vanished peer is
    // noticed within 45 s when data goes out just before the probes would give up.
    static constexpr DWORD DEFAULT_USER_TIMEOUT = 20000;
    // Keep-alive probes after 3 s of silence, then every 2 s: an idle connection to a
    // vanished peer ends about 21 s after the peer's last sign of life, and a probe
    // goes out late enough in a 15 s outage to find the way open again.
    static constexpr int KEEPALIVE_IDLE_S = 3;
    static constexpr int KEEPALIVE_INTERVAL_S = 2;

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

    // Blocking connect (resolves host names). Fails with 10060 when the peer has not
    // answered within CONNECT_TIMEOUT (SYNs dropped), with the resolver's error for a
    // name that cannot be resolved (nothing is sent then). Once connected the
    // connection gets its options (see ApplyConnectionOptions).
    BOOL Connect(const char* lpszHostAddress, UINT nHostPort) override;
    BOOL Connect(const std::string& host, UINT nHostPort) { return Connect(host.c_str(), nHostPort); }
    void Close() override;
    // The peer's address as the last successful Connect learnt it, without asking the
    // descriptor again; FALSE when not known (ask GetPeerName).
    BOOL GetConnectedPeerName(sockaddr_in& rAddress) const;
    // The connected descriptor is handed to another thread, which attaches it and so
    // gives it the connection's options (OnHandleAttached): Connect then sets only
    // TCP_NODELAY, which records written before that already need.
    void LeaveOptionsToAttach() { m_bOptionsAtAttach = true; }

    // Changes the read and write time-out (tests use short ones). Owning thread only:
    // call it before the socket is handed to another thread.
    void SetTimeout(DWORD milliseconds);
    DWORD GetTimeout() const { return m_dwTimeout; }
    // Changes the connection's TCP_USER_TIMEOUT (tests use short ones); the same rule.
    void SetUserTimeout(DWORD milliseconds);
    DWORD GetUserTimeout() const { return m_dwUserTimeout; }

    // Longest wait of one Receive or one SendChunk, in milliseconds.
    DWORD m_dwTimeout = DEFAULT_TIMEOUT;

protected:
    // Connect sent its request and is about to wait for the answer: work the new
    // connection will need can be done meanwhile (nothing that the peer could see).
    virtual void OnConnectUnderWay() {}
    // Receive found no bytes and is about to wait for them: a reader that holds back
    // what it has read so far hands it on here, so nothing waits for bytes still to come.
    virtual void OnReceiveWait() {}
    // Every descriptor this object takes that is already connected (accepted, or
    // attached in another thread) gets the connection's options.
    void OnHandleAttached(bool newHandle) override;

private:
    // A peer that vanishes without closing would otherwise be retransmitted to for
    // many minutes, and an idle connection to it would never end. TCP_USER_TIMEOUT and
    // keep-alive probes make the kernel end it with 10060 (reported by OnClose, or by
    // the next read or write); TCP_NODELAY sends each flushed record at once. Only on
    // connected descriptors (connected: known to be, so not asked).
    void ApplyConnectionOptions(bool connected = false);
    // Right after a connect that is under way: TRUE when the peer has answered within
    // the connect call already (loopback, a near peer), so that there is nothing to
    // wait for; the peer's address is kept then.
    bool AnsweredAlready();
    sockaddr_in m_connectedPeer{};
    bool m_bConnectedPeerKnown = false;
    bool m_bOptionsAtAttach = false;
    DWORD m_dwUserTimeout = DEFAULT_USER_TIMEOUT;
    // The descriptor that has the options, with this user time-out: a descriptor that
    // is detached and attached again (in the connection thread) keeps them, and is not
    // asked or set again. Forgotten at Close.
    SOCKET m_hOptionsSocket = INVALID_SOCKET;
    DWORD m_dwOptionsUserTimeout = 0;
    // Waits for eventFlag until m_dwTimeout has passed since start; FALSE when the
    // wait was cancelled (the error is set).
    BOOL WaitUntilReady(UINT eventFlag, DWORD start);
    // TRUE (and the error set to 10053) once more than m_dwTimeout has passed.
    bool TimedOut(DWORD start) const;
};
