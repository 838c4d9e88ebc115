// The connection thread: one WM_SENDQUEUE drains the whole queue; a write blocks with
// the time-out and handles nothing else meanwhile, so the loop is never re-entered.
#include "socket/connect_thread.h"

#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/store/file.h"
#include "platform/base/sync.h"
#include "socket/client_socket.h"

CConnectThread::CConnectThread()
{
    OnThreadMessage(WM_SENDQUEUE, [this](WPARAM wParam, LPARAM lParam) { OnSendQueue(wParam, lParam); });
}

BOOL CConnectThread::InitInstance()
{
    // The message queue and the notification table of this thread exist from its
    // start; attaching puts the descriptor into them.
    CClientSocket* socket = m_pSocket;
    const BOOL attached = socket->Attach(m_hDetachedSocket, FD_ALL_EVENTS);
    m_hDetachedSocket = INVALID_SOCKET;
    if (m_bCloseAtStart || !attached) {
        socket->m_bActive = false;
        PostThreadMessage(WM_SENDQUEUE, 0, 0);
    }
    return TRUE;
}

void CConnectThread::OnSendQueue(WPARAM, LPARAM)
{
    CClientSocket* socket = m_pSocket;
    bool more = true;
    bool quit = false;
    while (more && socket->m_bActive) {
        CTcpIpTelegram* record = nullptr;
        if (!socket->GetNextRecord(&record)) {
            more = false;
            continue;
        }
        // No read notification may run in the middle of a record.
        socket->AsyncSelect(0);
        try {
            if (CArchive* out = socket->OutputStream()) {
                record->Serialize(*out);
                out->Flush();  // each record reaches the connection before the next
            }
        } catch (const CFileException& e) {
            if (static_cast<DWORD>(e.m_lOsError) == WSAECONNABORTED) {
                socket->CancelBlockingCall();  // a time-out or an aborted connection
                more = false;
            }
            quit = true;
            socket->m_bActive = false;
        } catch (...) {
            socket->m_bActive = false;
            quit = true;
        }
        socket->AsyncSelect(FD_ALL_EVENTS);
        delete record;  // a record's destructor swallows what its telegram throws
    }
    if (quit || !socket->m_bActive)
        PostQuitMessage(0);
}

int CConnectThread::ExitInstance()
{
    EndConnection(m_pSocket);
    m_pSocket = nullptr;
    return CWinThread::ExitInstance();
}

void CConnectThread::EndConnection(CClientSocket* pSocket)
{
    CSocketOwner* owner;
    {
        CSingleLock lock(pSocket->m_csLink);
        pSocket->m_pThread = nullptr;
        owner = pSocket->m_pOwner;
    }
    // Called without the link lock: the owner takes its own locks first and then this
    // socket's (see the owner's close handler). Should it let go meanwhile, its close
    // handler finds m_pOwner clear and only reports.
    if (owner) {
        try {
            owner->CloseConnection(pSocket, FALSE, CLOSE_THREAD_ENDED, 0);
        } catch (...) {
        }
    } else {
        pSocket->Close();
    }
    delete pSocket;
}
