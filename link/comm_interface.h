// The abstract link between the control and its peer: the receive queue through
// which every telegram for the consumer passes, the arrival notice posted to the
// consumer's window, the open flag and the link's name.
// Threads: PutReceived from any thread (connection threads and the consumer's);
// GetNextReceived, FlushReceived and everything else on the consumer's window thread.
// The queue owns every telegram in it; GetNextReceived hands ownership to the caller.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"
#include "platform/window.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>

class CArchive;
class CBasicTelegram;

class CCommInterface {
public:
    CCommInterface() = default;
    virtual ~CCommInterface();

    CCommInterface(const CCommInterface&) = delete;
    CCommInterface& operator=(const CCommInterface&) = delete;

    // --- Operations every link offers, in their fixed order. The unnamed
    // operations of the original interface have no caller and are left out. ---
    virtual BOOL Open(const std::string& name) = 0;
    virtual BOOL Close() = 0;
    // Sends a copy of the telegram; the caller keeps its own.
    virtual BOOL Send(CBasicTelegram* telegram) = 0;
    // Raw byte transfer, for links that carry a byte stream.
    virtual DWORD WriteBytes(const void* bytes, DWORD length) = 0;
    virtual DWORD ReadBytes(void* buffer, DWORD length) = 0;
    virtual DWORD Poll(DWORD value) = 0;
    virtual BOOL Configure(BOOL reopen, DWORD value) = 0;
    virtual BOOL SerializeSettings(CArchive& archive) = 0;
    virtual BOOL Reconnect() { return TRUE; }
    virtual BOOL DisconnectAll() { return TRUE; }
    virtual BOOL IsConnected() { return TRUE; }

    // --- Receive queue ---
    // Takes ownership and queues the telegram, then posts WM_COMMAND with
    // m_nNotifyId to the registered window. A null telegram is ignored.
    void PutReceived(CBasicTelegram* telegram);
    void PutReceived(std::unique_ptr<CBasicTelegram> telegram) { PutReceived(telegram.release()); }
    // Removes the oldest telegram and hands it to the caller (TRUE), or stores
    // null and returns FALSE on an empty queue.
    BOOL GetNextReceived(CBasicTelegram** telegram);
    // Removes and deletes every queued telegram.
    void FlushReceived();
    // From now on every queued telegram posts WM_COMMAND(id) to hWnd.
    void SetNotifyTarget(HWND hWnd, DWORD id);

    // Byte-stream links only: acknowledgement handling. The TCP/IP link leaves them as they are.
    BOOL m_bAckExpected = FALSE;
    BOOL m_bSendAcks = FALSE;
    BYTE m_byAckResult = 0;
    CEvent m_evAck{false, false};

    // Written on the consumer's thread, read by connection threads in PutReceived.
    std::atomic<HWND> m_hNotifyWnd{nullptr};
    std::atomic<DWORD> m_nNotifyId{0};
    BOOL m_bOpen = FALSE;
    DWORD m_dwAckTimeout = 0;
    std::string m_strName;

protected:
    // Guards m_receiveQueue only, and only for one list operation at a time.
    CCriticalSection m_csReceive;

private:
    std::deque<std::unique_ptr<CBasicTelegram>> m_receiveQueue;
};
