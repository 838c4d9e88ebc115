// Test helpers for the socket tests: a fake owner that records what the sockets tell
// it and reads records as the real owner does, loopback peers, records with
// recognisable contents, and waiting for conditions with a deadline.
#pragma once

#include "socket/client_socket.h"
#include "socket/socket_owner.h"
#include "telegram/tcpip_telegram.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Waits until done() is true; false when the deadline passed first.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// One call of the owner's close handler.
struct CloseCall {
    const CClientSocket* connection;  // identity only: the socket may be gone
    BOOL sendNotice;
    BYTE reason;
    DWORD error;
};

// One record that arrived.
struct ArrivedRecord {
    const CClientSocket* connection;
    DWORD notice;
    BYTE reason;
    std::vector<BYTE> telegram;  // header and payload; empty without a telegram
};

// The owner as the TCP/IP interface behaves towards its sockets: it reads records
// until the input buffer is empty (file exceptions end the connection with reason 6,
// archive exceptions escape to the socket); it keeps its connections in a list under
// its own lock, taken before a socket's link lock; its close handler clears m_pOwner
// and stops the thread under the link lock. Thread-safe.
class FakeOwner : public CSocketOwner {
public:
    void OnSocketReceive(CClientSocket* connection) override;
    void CloseConnection(CClientSocket* connection, BOOL sendNotice, BYTE reason, DWORD error) override;
    void OnSocketAccept() override;

    // The connection list: a socket is alive while it is listed, because its thread
    // calls CloseConnection (which unlists it under the list lock) before it destroys it.
    void Adopt(CClientSocket* connection);
    bool IsListed(const CClientSocket* connection) const;
    // SendRecord on a listed connection; FALSE when it is gone or refuses.
    BOOL Send(CClientSocket* connection, const CTcpIpTelegram& record);
    // Ends a listed connection as the owner's Close does (reason 3); false if gone.
    bool Close(CClientSocket* connection);
    // Runs fn under the list lock if the connection is listed.
    bool WithSocket(CClientSocket* connection, const std::function<void(CClientSocket*)>& fn);

    std::vector<CloseCall> Closes() const;
    std::vector<ArrivedRecord> Records() const;
    std::size_t CloseCount() const;
    std::size_t RecordCount() const;
    int AcceptCount() const;
    bool WaitForCloses(std::size_t n, int timeoutMs = 10000) const;
    bool WaitForRecords(std::size_t n, int timeoutMs = 10000) const;

    // Runs in the connection thread before the records are read; true: read nothing.
    std::function<bool(CClientSocket*)> beforeReceive;
    // Runs on the accepting thread when a peer waits.
    std::function<void()> onAccept;

private:
    mutable std::recursive_mutex m_listMutex;  // the owner's own lock, before m_csLink
    std::vector<CClientSocket*> m_listed;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<CloseCall> m_closes;
    std::vector<ArrivedRecord> m_records;
    int m_accepts = 0;
};

// A client socket that notes every Send (length, result, error) and every failed
// SendChunk with the time it waited, for tests about flushing and time-outs.
class RecordingClientSocket : public CClientSocket {
public:
    using CClientSocket::CClientSocket;

    struct SendCall {
        int length;
        int result;
        DWORD error;
    };
    struct ChunkFailure {
        DWORD error;
        DWORD waitedMs;
    };
    int Send(const void* pBuf, int nBufLen, int nFlags = 0) override;
    int SendChunk(const void* pBuf, int nBufLen, int nFlags) override;

    // Shared with the test, which may look after the socket is gone.
    struct Log {
        std::mutex mutex;
        std::vector<SendCall> sends;
        std::vector<ChunkFailure> chunkFailures;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

// The receive buffer of a peer that reads only after a burst, small enough that the
// sender's writes are partial and records queue, large enough for loopback TCP to
// keep streaming once the peer reads: with a buffer of a few KiB the kernel drops
// segments (each takes more memory than its bytes) and the sender then waits for
// zero-window probes, seconds apart, so that the stream stalls although the peer reads.
inline constexpr int kLateReaderReceiveBuffer = 64 * 1024;

// A POSIX listening socket on 127.0.0.1 with an ephemeral port.
class LoopbackListener {
public:
    // receiveBuffer > 0: SO_RCVBUF of the accepted connections (set before listen).
    explicit LoopbackListener(int receiveBuffer = 0);
    ~LoopbackListener();
    UINT Port() const { return m_port; }
    // The next connection's descriptor (owned by the caller), or -1 after timeoutMs.
    int Accept(int timeoutMs = 10000);

private:
    int m_fd = -1;
    UINT m_port = 0;
};

// Reads until the peer closes or the deadline; the bytes read.
std::vector<BYTE> ReadUntilClosed(int fd, int timeoutMs = 10000);
// A blocking POSIX connection to 127.0.0.1:port, or -1.
int ConnectLoopback(UINT port);
void CloseFd(int fd);

// A record carrying a type-128 telegram with the given payload bytes.
std::unique_ptr<CTcpIpTelegram> MakeCmdRecord(const std::vector<BYTE>& payload);
// A record carrying a type-108 telegram with the given payload bytes.
std::unique_ptr<CTcpIpTelegram> MakeIfeRecord(const std::vector<BYTE>& payload);
// A record without a telegram (a close notice when notice is 1).
std::unique_ptr<CTcpIpTelegram> MakeEmptyRecord(DWORD notice, BYTE reason);
// The record's bytes on the stream.
std::vector<BYTE> RecordBytes(const CTcpIpTelegram& record);

// Threads of this process (/proc/self/task) and open descriptors (/proc/self/fd).
std::size_t CountThreads();
std::size_t CountDescriptors();

// Connects `client` (Create + Connect) and accepts its peer into `server` through a
// listening CSocket, both on the calling thread; neither is activated.
bool ConnectPair(CClientSocket& client, CClientSocket& server);
