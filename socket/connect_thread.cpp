// The connection thread: one WM_SENDQUEUE writes the bytes senders left to it in one
// write, then drains the whole queue into the output stream and flushes once (the
// same bytes, fewer sends); a write blocks with the
// time-out and handles nothing else meanwhile, so the loop is never re-entered.
#include "socket/connect_thread.h"

#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/store/file.h"
#include "platform/base/sync.h"
#include "socket/client_socket.h"

#include <vector>

CConnectThread::CConnectThread()
{
    OnThreadMessage(WM_SENDQUEUE, [this](WPARAM wParam, LPARAM lParam) { OnSendQueue(wParam, lParam); });
    OnThreadMessage(WM_RESUMERECEIVE, [this](WPARAM wParam, LPARAM lParam) { OnResumeReceive(wParam, lParam); });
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
    bool quit = false;
    std::vector<CTcpIpTelegram*> records;
    std::vector<BYTE> bytes;
    // Also while the socket finishes (a local close): what it accepted goes out first.
    while (!quit && socket->MayWrite() && socket->TakeQueued(records, bytes)) {
        // No read notification may run in the middle of a record.
        socket->AsyncSelect(0);
        try {
            if (CArchive* out = socket->OutputStream()) {
                // What senders left to the thread comes first (the rest of a record a
                // sender began to send itself, the records of one turn), in one write
                // of its own rather than in pieces of the stream's buffer.
                if (!bytes.empty()) {
                    out->Flush();
                    out->GetFile()->Write(bytes.data(), static_cast<UINT>(bytes.size()));
                }
                for (CTcpIpTelegram* record : records) {
                    if (!socket->MayWrite())
                        break;  // stopped: what is not yet written stays unwritten
                    record->Serialize(*out);
                }
                out->Flush();  // everything taken reaches the connection before more is taken
            }
        } catch (const CFileException& e) {
            const DWORD error = static_cast<DWORD>(e.m_lOsError);
            if (error == WSAECONNABORTED) {
                socket->CancelBlockingCall();  // a time-out or an aborted connection
                socket->SetEndCause(CLOSE_TIMED_OUT, WSAETIMEDOUT);
            } else if (!socket->FailedByLocalEnd(error)) {
                socket->SetEndCause(CLOSE_SEND_FAILED, error);
            }
            quit = true;
            socket->m_bActive = false;
            socket->m_bFinishing = false;
        } catch (...) {
            socket->SetEndCause(CLOSE_SEND_FAILED, 0);
            socket->m_bActive = false;
            socket->m_bFinishing = false;
            quit = true;
        }
        socket->AsyncSelect(socket->ServiceEvents());
        for (CTcpIpTelegram* record : records)
            delete record;  // a record's destructor swallows what its telegram throws
        records.clear();
        bytes.clear();
    }
    socket->EndWriting();
    if (quit || !socket->m_bActive)
        PostQuitMessage(0);
}

void CConnectThread::OnResumeReceive(WPARAM, LPARAM)
{
    CClientSocket* socket = m_pSocket;
    if (!socket->m_bReceivePaused.exchange(false) || socket->m_hSocket == INVALID_SOCKET)
        return;
    // Records already in the input buffer are read now: no notification would come
    // for them. What waits in the connection is reported at the next turn
    // (level-triggered) once notifications are on again.
    if (!socket->IsInputBufferEmpty())
        socket->OnReceive(0);
    else
        socket->AsyncSelect(socket->ServiceEvents());
}

int CConnectThread::ExitInstance()
{
    EndConnection(m_pSocket);
    m_pSocket = nullptr;
    return CWinThread::ExitInstance();
}

void CConnectThread::EndConnection(CClientSocket* pSocket)
{
    pSocket->StopDirectSends();  // the descriptor is closed from here on
    {
        CSingleLock lock(pSocket->m_csLink);
        pSocket->m_pThread = nullptr;
    }
    // Called without the link lock: the owner takes its own locks first and then this
    // socket's (see the owner's close handler). Should it let go meanwhile, its close
    // handler finds m_pOwner clear and only reports; the call is counted, so that an
    // owner letting go meanwhile does not count this socket out (and may not vanish)
    // before the call has returned.
    if (CSocketOwner* owner = pSocket->BeginOwnerCall()) {
        try {
            owner->CloseConnection(pSocket, FALSE, CLOSE_THREAD_ENDED, 0);
        } catch (...) {
        }
        pSocket->EndOwnerCall();
    }
    // No call into the owner from here on: it need not wait for the rest.
    pSocket->OnOwnerDone();
    // Shut down, drained and closed (without a thread of its own: closed at once).
    pSocket->CloseDelivering();
    delete pSocket;
}
