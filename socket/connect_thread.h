// The worker thread of one connection: it alone writes to the connection and gets its
// notifications. Other threads queue records on the socket and wake it with
// WM_SENDQUEUE. Created only by CClientSocket::Activate; the thread destroys its socket
// when it ends, and the thread object deletes itself.
#pragma once

#include "platform/base/types.h"
#include "platform/loop/win_thread.h"

class CClientSocket;

// Posted to the thread (not to a window) with both parameters 0: write what is queued,
// or end when the socket is no longer active.
inline constexpr UINT WM_SENDQUEUE = WM_USER + 1;
// Posted to the thread when its socket may read again (its consumer has caught up).
inline constexpr UINT WM_RESUMERECEIVE = WM_USER + 2;

// WARNING: apart from the fields set by the creator while the thread is suspended,
// everything here runs in the connection thread.
class CConnectThread : public CWinThread {
public:
    CConnectThread();

    // Binds the descriptor to this thread with every notification; a close-at-start
    // deactivates the socket and wakes the thread so that it ends at once.
    BOOL InitInstance() override;
    // Tells the owner (CloseConnection(socket, FALSE, CLOSE_THREAD_ENDED, 0)) or, when
    // the owner has let go, closes the connection; then destroys the socket.
    int ExitInstance() override;
    // The send loop: takes everything queued, writes it into the output stream and
    // flushes once, notifications off meanwhile, until the queue stays empty; ends the
    // thread at the first failure or once inactive.
    void OnSendQueue(WPARAM wParam, LPARAM lParam);
    // Reading again after the owner held it back.
    void OnResumeReceive(WPARAM wParam, LPARAM lParam);

    // The end of a connection, also for a socket whose thread could not be started:
    // report to the owner or close, then destroy the socket.
    static void EndConnection(CClientSocket* pSocket);

    int m_bCloseAtStart = 0;
    SOCKET m_hDetachedSocket = INVALID_SOCKET;
    CClientSocket* m_pSocket = nullptr;
};
