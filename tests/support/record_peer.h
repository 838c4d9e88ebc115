// The far end of a TCP/IP link for tests: a plain blocking loopback socket that speaks
// records (CTcpIpTelegram through CArchive) or raw bytes, to play a server or a client
// and to provoke failures. One thread at a time; each object owns its descriptor.
// Every wait has a deadline and keeps the calling thread's message loop running
// meanwhile, since the link's listening socket and the consumer's windows live there.
#pragma once

#include "platform/store/archive.h"
#include "platform/store/file.h"
#include "platform/base/types.h"
#include "telegram/basic_telegram.h"
#include "telegram/tcpip_telegram.h"

#include <functional>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <string>
#include <vector>

namespace vexlo_test {

// Waits until fd is readable (or has an error or hang-up), dispatching the calling
// thread's messages while it waits. FALSE when the time is up.
bool WaitReadablePumping(int fd, DWORD timeoutMs);

// Pumps the calling thread's messages until done() or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

// A CFile over a connected descriptor whose reads wait with a deadline (pumping).
// A read that finds nothing by then throws PeerTimeout.
class DeadlineFdFile : public CFile {
public:
    struct PeerTimeout {};

    explicit DeadlineFdFile(int fd) : m_fd(fd) {}
    void SetTimeout(DWORD timeoutMs) { m_timeoutMs = timeoutMs; }
    UINT Read(void* buf, UINT count) override;
    void Write(const void* buf, UINT count) override;

private:
    int m_fd;
    DWORD m_timeoutMs = 5000;
};

class RecordPeer {
public:
    // How the last Receive ended.
    enum class End { record, timeout, closed, failed };

    // Connects to 127.0.0.1:port (blocking; loopback connects complete from the
    // backlog, without the server's accept), from sourceAddress when given (another
    // loopback address such as "127.0.0.2"). Null when it fails.
    static std::unique_ptr<RecordPeer> ConnectTo(UINT port, const char* sourceAddress = nullptr);
    // Takes over a connected descriptor.
    explicit RecordPeer(int fd);
    ~RecordPeer();
    RecordPeer(const RecordPeer&) = delete;
    RecordPeer& operator=(const RecordPeer&) = delete;

    // --- Sending (blocking; small amounts on loopback) ---
    void SendRecord(const CTcpIpTelegram& record);
    // An ordinary record carrying a copy of the telegram.
    void SendTelegram(const CBasicTelegram& telegram);
    void SendCloseNotice(BYTE reason);
    void SendBytes(std::span<const BYTE> bytes);
    // The bytes of a record as it travels (serialized through a store archive).
    static std::vector<BYTE> RecordBytes(const CTcpIpTelegram& record);
    static std::vector<BYTE> TelegramRecordBytes(const CBasicTelegram& telegram);

    // --- Receiving ---
    // The next record, or null: see LastEnd(). After a time-out inside a record, or a
    // record that cannot be parsed, the stream position is lost.
    std::unique_ptr<CTcpIpTelegram> Receive(DWORD timeoutMs);
    End LastEnd() const { return m_lastEnd; }
    // Reads (and keeps in records, when given) until the link ends the connection:
    // TRUE on end of stream or reset, FALSE when the time is up first.
    bool ReceiveUntilClosed(DWORD timeoutMs, std::vector<std::unique_ptr<CTcpIpTelegram>>* records = nullptr);

    // --- Ending ---
    void ShutdownWrite();  // FIN: the link reads the end of the stream
    void Reset();          // RST: SO_LINGER 0, then close
    void Close();

    sockaddr_in LocalAddress() const;
    sockaddr_in RemoteAddress() const;
    int Fd() const { return m_fd; }

private:
    int m_fd;
    DeadlineFdFile m_file;
    CArchive m_in;
    End m_lastEnd = End::record;
};

// A listening socket on 127.0.0.1 (port 0: any free port).
class RecordListener {
public:
    explicit RecordListener(UINT port = 0);
    ~RecordListener();
    RecordListener(const RecordListener&) = delete;
    RecordListener& operator=(const RecordListener&) = delete;

    bool IsListening() const { return m_fd >= 0; }
    UINT Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // The next peer, or null when none came in time.
    std::unique_ptr<RecordPeer> Accept(DWORD timeoutMs);
    void Close();

private:
    int m_fd = -1;
    UINT m_port = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
UINT UnusedLoopbackPort();

}  // namespace vexlo_test
