// Stream sockets on non-blocking POSIX descriptors: CAsyncSocket delivers readiness
// notifications through the owning thread's message queue; CSocket adds blocking
// calls whose waits are real poll() waits, cancellable from another thread.
// Errors are Windows Sockets numbers in the thread's last error (GetLastError).
#pragma once

#include "platform/loop/message_queue.h"
#include "platform/base/types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

// Notification bits of AsyncSelect and Create.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long FD_ALL_EVENTS = 0x3F;  // 63

// Starts the socket layer, once per module while it starts: TRUE when the system
// hands out sockets (one TCP socket is opened and closed again); FALSE otherwise,
// with the Windows Sockets error in the last error (10024 without a free descriptor).
BOOL AfxSocketInit();

// A host name or dotted address to an IPv4 address (getaddrinfo, first answer).
// Returns 0, or the Windows Sockets error (11001 for an unknown or empty name).
DWORD ResolveHostIPv4(const char* host, in_addr& address);

// An asynchronous socket. It belongs to the thread that gave it its descriptor
// (Create, Attach, or Accept into it); notifications are delivered there by that
// thread's message loop.
// WARNING: use it only on its owning thread. Moving it to another thread is Detach
// on the old thread and Attach on the new one.
//
// Notifications follow the original platform's rules, which keep poll() from
// spinning on level-triggered readiness:
//  - OnReceive once, then again only after Receive or AsyncSelect was called
//    (AsyncSelect while data is unread reports it again at the next turn);
//  - OnClose once when the peer has closed and every byte has been read, or at
//    once with the error when the connection broke (10054 for a reset);
//  - OnSend only after a Send that failed with 10035 (would block), when the
//    socket can take data again; "can write" is never polled otherwise;
//  - OnAccept once per Accept call; OnOutOfBandData once per Receive(MSG_OOB);
//    OnConnect once when a connect started by Connect has finished.
class CAsyncSocket {
public:
    CAsyncSocket() = default;
    virtual ~CAsyncSocket();  // closes the descriptor
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // A new IPv4 socket, bound to nSocketPort (0: any) on lpszSocketAddress (null:
    // every local address), with notifications lEvent. A nonzero port is bound with
    // SO_REUSEADDR, so a server can listen again while old connections linger.
    BOOL Create(UINT nSocketPort = 0, int nSocketType = SOCK_STREAM, long lEvent = FD_ALL_EVENTS,
                const char* lpszSocketAddress = nullptr);
    // Starts connecting to a host name or dotted address; TRUE if connected at once,
    // else FALSE with 10035 while the connect goes on (OnConnect tells the result),
    // or FALSE with the error.
    virtual BOOL Connect(const char* lpszHostAddress, UINT nHostPort);
    BOOL Listen(int nConnectionBacklog = 5);
    // Takes a waiting connection into rConnectedSocket (which must have no descriptor),
    // owned by the calling thread, with all notifications. FALSE with 10035 if none waits.
    virtual BOOL Accept(CAsyncSocket& rConnectedSocket, sockaddr* lpSockAddr = nullptr,
                        socklen_t* lpSockAddrLen = nullptr);
    // Binds a descriptor to this object and to the calling thread's queue.
    BOOL Attach(SOCKET hSocket, long lEvent = FD_ALL_EVENTS);
    // Takes the descriptor out of this thread's queue and returns it; the object no
    // longer has one.
    SOCKET Detach();
    // Which notifications to deliver; 0 switches all off.
    BOOL AsyncSelect(long lEvent = FD_ALL_EVENTS);

    BOOL GetPeerName(std::string& rPeerAddress, UINT& rPeerPort);
    BOOL GetPeerName(sockaddr_in& rAddress);
    BOOL GetSockName(std::string& rSocketAddress, UINT& rSocketPort);
    BOOL GetSockName(sockaddr_in& rAddress);

    // Non-blocking. Bytes received, 0 when the peer has closed, or SOCKET_ERROR
    // (10035 when nothing is there).
    virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
    // Non-blocking, never raises SIGPIPE. Bytes taken (maybe fewer than nBufLen), or
    // SOCKET_ERROR (10035 when the buffer is full; 10053 when the peer is gone).
    virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
    // Switches notifications off and closes the descriptor.
    virtual void Close();
    // 0 receives, 1 sends, 2 both.
    BOOL ShutDown(int nHow = 1);

    // Socket options, for example TCP_USER_TIMEOUT at level IPPROTO_TCP.
    BOOL SetSockOpt(int nOptionName, const void* lpOptionValue, int nOptionLen, int nLevel = SOL_SOCKET);
    BOOL GetSockOpt(int nOptionName, void* lpOptionValue, int* lpOptionLen, int nLevel = SOL_SOCKET);

    // Notifications, in the owning thread. nErrorCode is 0 or a Windows Sockets number.
    // A handler may close, detach or delete the socket.
    virtual void OnReceive(int nErrorCode);
    virtual void OnSend(int nErrorCode);
    virtual void OnOutOfBandData(int nErrorCode);
    virtual void OnAccept(int nErrorCode);
    virtual void OnConnect(int nErrorCode);
    virtual void OnClose(int nErrorCode);

    SOCKET m_hSocket = INVALID_SOCKET;

protected:
    // Called whenever this object takes a descriptor (Create, Attach, Accept into it),
    // before any notification: the place to set options on every connection.
    // newHandle: made by Create, so not connected (yet).
    virtual void OnHandleAttached(bool newHandle);

    // Starts a connect without notification (for the blocking socket): 0 when
    // connected, WSAEWOULDBLOCK while under way, else the error. Sets no last error.
    DWORD StartConnect(const char* lpszHostAddress, UINT nHostPort);
    // The socket's pending error (SO_ERROR) as a Windows Sockets number.
    DWORD PendingError() const;

private:
    enum class Input { data, end, error };

    void Bind(SOCKET hSocket, long lEvent, bool listening, bool newHandle = false);
    void Reset();
    short WantedEvents() const;
    void UpdateInterest();
    void HandleEvents(short revents);
    bool HandleInput(short revents);
    void MarkClosed();
    Input PeekInput(DWORD& error) const;
    bool Deliver(void (CAsyncSocket::*handler)(int), int nErrorCode);

    std::shared_ptr<CMessageQueue> m_pQueue;  // the owning thread's queue
    long m_lEvent = 0;
    bool m_bListening = false;
    bool m_bConnecting = false;
    bool m_bReadArmed = true;
    bool m_bOobArmed = true;
    bool m_bAcceptArmed = true;
    bool m_bWantWrite = false;   // a send would have blocked: poll for "can write"
    bool m_bCloseSeen = false;   // end of stream or error: no more input notifications
    short m_nPolled = 0;         // events last handed to the queue
    bool* m_pDestroyed = nullptr;  // set while a notification runs
    std::uint64_t m_nBinding = 0;  // counts descriptor bindings: Bind, Detach
};

// A socket whose Connect, Accept, Receive and Send block their caller. The waits
// poll only this descriptor and a cancel eventfd: nothing else of the thread runs
// meanwhile (no posted message, no other socket, no timer).
// WARNING: owning thread only, except IsBlocking and CancelBlockingCall.
class CSocket : public CAsyncSocket {
public:
    CSocket();
    ~CSocket() override;

    // Resolves the host name (IPv4) and blocks until connected or failed; no
    // time-out of its own beyond the system's.
    BOOL Connect(const char* lpszHostAddress, UINT nHostPort) override;
    // Blocks until a connection is waiting, then takes it.
    BOOL Accept(CAsyncSocket& rConnectedSocket, sockaddr* lpSockAddr = nullptr,
                socklen_t* lpSockAddrLen = nullptr) override;
    // Blocks until data arrives (bytes), the peer closes (0) or an error.
    int Receive(void* lpBuf, int nBufLen, int nFlags = 0) override;
    // Blocks until every byte is taken; nBufLen, or SOCKET_ERROR.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;
    // Cancels a blocking call, then closes.
    void Close() override;

    // Any thread: TRUE while a blocking wait is under way on this socket.
    BOOL IsBlocking() const { return m_bBlocking.load() ? TRUE : FALSE; }
    // Any thread: makes the blocking wait under way return FALSE (error 10004).
    // Does nothing when no wait is under way.
    void CancelBlockingCall();
    // Any thread: cancels the wait under way and every later one (10004). For a socket
    // that is being let go while its thread may be between two waits of one call (a
    // record arriving byte by byte): that thread must not start another wait.
    void CancelBlockingCallsForGood();
    // TRUE once CancelBlockingCallsForGood was called.
    BOOL IsCancelledForGood() const { return m_bCancelledForGood.load() ? TRUE : FALSE; }
    // Any thread: the same for waits to read (or accept) only; a wait to write goes on.
    // For a connection that still writes what it was given but reads no more.
    void CancelReadsForGood();
    // TRUE once CancelReadsForGood (or CancelBlockingCallsForGood) was called.
    BOOL AreReadsCancelledForGood() const
    {
        return m_bReadsCancelledForGood.load() || m_bCancelledForGood.load() ? TRUE : FALSE;
    }

    // The blocking wait: polls this descriptor for eventFlag (FD_READ, FD_WRITE,
    // FD_ACCEPT, FD_CONNECT, FD_OOB) and the cancel eventfd, for at most timeoutMs
    // (INFINITE: no limit). TRUE when the descriptor is ready, closed or broken, or
    // the time is up; FALSE when cancelled (10004), when another wait is under way
    // (10036) or without a descriptor (10038).
    BOOL PumpMessages(UINT eventFlag, DWORD timeoutMs);
    // TRUE when PumpMessages for eventFlag would wait now rather than fail at once
    // (a descriptor, a cancel eventfd, no wait under way and none cancelled for good).
    BOOL MayWait(UINT eventFlag) const;

private:
    int m_cancelFd = -1;
    // m_bBlocking changes, and the cancel eventfd is signalled, only under
    // m_csCancel: a cancel counts for the wait under way and never for a later one.
    std::mutex m_csCancel;
    std::atomic<bool> m_bBlocking{false};
    bool m_bBlockingRead = false;  // the wait under way reads; under m_csCancel
    bool m_bCancelSignalled = false;  // the counter holds a signal to drain; under m_csCancel
    std::atomic<bool> m_bCancelledForGood{false};
    std::atomic<bool> m_bReadsCancelledForGood{false};
};
