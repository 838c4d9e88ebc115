// Helpers of the socket tests; see socket_fixtures.h.
#include "socket_fixtures.h"

#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/store/memfile.h"
#include "platform/base/sync.h"
#include "platform/base/tick.h"
#include "telegram/telegram_kinds.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Support code for the socket tests, built around an owner that records what connection threads
// tell it. OnSocketReceive turns buffered input into ArrivedRecord entries and CloseConnection
// turns endings into CloseCall entries; both go in under m_mutex and signal m_changed, which the
// WaitFor functions sleep on. Locks nest in one order: m_listMutex, then a socket's m_csLink, with
// m_mutex innermost. The remaining helpers supply loopback peers, build records and their stream
// bytes, and count threads and descriptors.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // Past the deadline the condition is asked one last time, so a change during the last
        // sleep or a late wake-up of this thread still counts as success.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- FakeOwner ----

void FakeOwner::OnSocketReceive(CClientSocket* connection)
{
    if (beforeReceive && beforeReceive(connection))
        return;
    // The body runs before the buffer is tested, so each call reads at least one record; further
    // turns take records that arrived together with it.
    do {
        CTcpIpTelegram record;
        try {
            connection->ReadRecord(record);
        } catch (const CFileException& e) {
            // WSAENOTSOCK ends the reading without a recorded close. Any other code is passed on,
            // so a receive that timed out is stored as CLOSE_RECEIVE_FAILED with WSAETIMEDOUT.
            if (static_cast<DWORD>(e.m_lOsError) != WSAENOTSOCK)
                CloseConnection(connection, FALSE, CLOSE_RECEIVE_FAILED, static_cast<DWORD>(e.m_lOsError));
            return;
        }
        // The telegram bytes are copied out because record is destroyed at the end of this turn,
        // while tests look at the entry later.
        ArrivedRecord arrived{connection, record.m_nNotice, record.m_byReason, {}};
        if (const CBasicTelegram* tg = record.m_pTelegram)
            arrived.telegram.assign(tg->m_pData, tg->m_pData + tg->GetLength());
        {
            std::lock_guard lock(m_mutex);
            m_records.push_back(std::move(arrived));
        }
        m_changed.notify_all();
        // The notice is stored before the connection ends, so a test finds it in Records();
        // records still buffered behind it are not read.
        if (record.m_nNotice != RECORD_ORDINARY) {
            CloseConnection(connection, FALSE, CLOSE_LOCAL, 0);
            return;
        }
    } while (!connection->IsInputBufferEmpty());
}

void FakeOwner::CloseConnection(CClientSocket* connection, BOOL sendNotice, BYTE reason, DWORD error)
{
    // Taken before m_csLink to keep the lock order. The mutex is recursive because Close() arrives
    // here through WithSocket with it already held.
    std::lock_guard list(m_listMutex);
    if (connection) {
        std::erase(m_listed, connection);
        // Reading and clearing m_pOwner under this lock lets exactly one caller see a non-null
        // owner. If the receive path and a test's Close() both end a connection, the second finds
        // null and returns, leaving one CloseCall instead of two.
        CSingleLock lock(connection->m_csLink);
        CSocketOwner* owner = connection->m_pOwner;
        connection->m_pOwner = nullptr;
        if (!owner)
            return;  // ended already by another caller, who reported it (as the link does)
        connection->StopThread();
    }
    {
        // m_csLink is already released here. Waiting tests hold just m_mutex, so they cannot hold
        // up a thread that is stopping a connection.
        std::lock_guard lock(m_mutex);
        m_closes.push_back({connection, sendNotice, reason, error});
    }
    m_changed.notify_all();
}

void FakeOwner::Adopt(CClientSocket* connection)
{
    std::lock_guard list(m_listMutex);
    m_listed.push_back(connection);
}

bool FakeOwner::IsListed(const CClientSocket* connection) const
{
    std::lock_guard list(m_listMutex);
    return std::find(m_listed.begin(), m_listed.end(), connection) != m_listed.end();
}

BOOL FakeOwner::Send(CClientSocket* connection, const CTcpIpTelegram& record)
{
    BOOL sent = FALSE;
    // sent stays FALSE if the connection is no longer listed, because the lambda then never runs.
    WithSocket(connection, [&](CClientSocket* s) { sent = s->SendRecord(record); });
    return sent;
}

bool FakeOwner::Close(CClientSocket* connection)
{
    return WithSocket(connection, [&](CClientSocket* s) { CloseConnection(s, FALSE, CLOSE_LOCAL, 0); });
}

bool FakeOwner::WithSocket(CClientSocket* connection, const std::function<void(CClientSocket*)>& fn)
{
    // Held until fn returns: a connection thread has to take this lock in CloseConnection to
    // unlist its socket, so the socket stays listed while fn uses it, unless fn closes it itself.
    std::lock_guard list(m_listMutex);
    if (!IsListed(connection))
        return false;
    fn(connection);
    return true;
}

void FakeOwner::OnSocketAccept()
{
    {
        // Counted and announced before onAccept runs, so a thread waiting on AcceptCount() may go
        // on before the handler is done. The handler runs without m_mutex and may therefore call
        // the owner's own methods.
        std::lock_guard lock(m_mutex);
        ++m_accepts;
    }
    m_changed.notify_all();
    if (onAccept)
        onAccept();
}

std::vector<CloseCall> FakeOwner::Closes() const
{
    std::lock_guard lock(m_mutex);
    return m_closes;
}

std::vector<ArrivedRecord> FakeOwner::Records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::size_t FakeOwner::CloseCount() const
{
    std::lock_guard lock(m_mutex);
    return m_closes.size();
}

std::size_t FakeOwner::RecordCount() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

int FakeOwner::AcceptCount() const
{
    std::lock_guard lock(m_mutex);
    return m_accepts;
}

bool FakeOwner::WaitForCloses(std::size_t n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    // n is a total since the owner was built, not a number of new closes. The test is made before
    // sleeping, so closes that already happened satisfy it at once.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_closes.size() >= n; });
}

bool FakeOwner::WaitForRecords(std::size_t n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_records.size() >= n; });
}

// ---- RecordingClientSocket ----

int RecordingClientSocket::Send(const void* pBuf, int nBufLen, int nFlags)
{
    int result = CClientSocket::Send(pBuf, nBufLen, nFlags);
    // Read straight after the call and put back below, since locking and growing the vector could
    // change the last error that the caller goes on to check.
    const DWORD error = GetLastError();
    {
        std::lock_guard lock(log->mutex);
        log->sends.push_back({nBufLen, result, error});
    }
    SetLastError(error);
    return result;
}

int RecordingClientSocket::SendChunk(const void* pBuf, int nBufLen, int nFlags)
{
    const DWORD start = GetTickCount();
    int result = CClientSocket::SendChunk(pBuf, nBufLen, nFlags);
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    const DWORD waited = GetTickCount() - start;
    const DWORD error = GetLastError();
    if (result == SOCKET_ERROR) {
        std::lock_guard lock(log->mutex);
        log->chunkFailures.push_back({error, waited});
    }
    SetLastError(error);
    return result;
}

// ---- Loopback peers ----

LoopbackListener::LoopbackListener(int receiveBuffer)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
    // for Port().
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_fd, 16);
    socklen_t len = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len);
    m_port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { CloseFd(m_fd); }

int LoopbackListener::Accept(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return -1;
    // Accepted descriptors do not inherit close-on-exec from the listener, so it is asked for
    // again.
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::vector<BYTE> ReadUntilClosed(int fd, int timeoutMs)
{
    std::vector<BYTE> bytes;
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= static_cast<DWORD>(timeoutMs))
            break;
        pollfd p{fd, POLLIN, 0};
        // Each poll gets just the time left: with 10000 ms allowed and 3000 gone, it waits at most
        // 7000. The check above keeps the subtraction from going below zero.
        if (poll(&p, 1, static_cast<int>(static_cast<DWORD>(timeoutMs) - elapsed)) != 1)
            break;
        BYTE buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero is the end of the stream and a negative value an error such as a reset; both end
        // the reading and keep the bytes gathered so far.
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

int ConnectLoopback(UINT port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void CloseFd(int fd)
{
    // Lets callers pass on the -1 of a failed Accept or ConnectLoopback.
    if (fd >= 0)
        close(fd);
}

// ---- Records ----

namespace {
std::unique_ptr<CTcpIpTelegram> WrapTelegram(std::unique_ptr<CBasicTelegram> telegram)
{
    auto record = std::make_unique<CTcpIpTelegram>();
    record->SetTelegram(std::move(telegram));
    return record;
}
}  // namespace

std::unique_ptr<CTcpIpTelegram> MakeCmdRecord(const std::vector<BYTE>& payload)
{
    auto tg = std::make_unique<CCmdTelegram>();
    SetCmdData(*tg, std::span<const BYTE>(payload.data(), payload.size()));
    return WrapTelegram(std::move(tg));
}

std::unique_ptr<CTcpIpTelegram> MakeIfeRecord(const std::vector<BYTE>& payload)
{
    auto tg = std::make_unique<CIfeTelegram>();
    SetIfeData(*tg, 0, std::span<const BYTE>(payload.data(), payload.size()));
    return WrapTelegram(std::move(tg));
}

std::unique_ptr<CTcpIpTelegram> MakeEmptyRecord(DWORD notice, BYTE reason)
{
    auto record = std::make_unique<CTcpIpTelegram>();
    record->m_nNotice = notice;
    record->m_byReason = reason;
    return record;
}

std::vector<BYTE> RecordBytes(const CTcpIpTelegram& record)
{
    CMemFile file;
    {
        // Serialize runs on a clone, leaving the caller's const record untouched.
        auto copy = record.Clone();
        CArchive ar(&file, CArchive::store);
        copy->Serialize(ar);
        // The archive buffers its output, so it is flushed, and destroyed at the end of this
        // block, before the file's bytes are taken.
        ar.Flush();
    }
    return file.Data();
}

// ---- Process counts ----

namespace {
std::size_t CountEntries(const char* path)
{
    std::size_t n = 0;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        closedir(dir);
    }
    return n;
}
}  // namespace

std::size_t CountThreads() { return CountEntries("/proc/self/task"); }
std::size_t CountDescriptors() { return CountEntries("/proc/self/fd") - 1; }  // less opendir's own

// ---- Pairs ----

bool ConnectPair(CClientSocket& client, CClientSocket& server)
{
    CSocket listener;
    if (!listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1") || !listener.Listen(5))
        return false;
    std::string address;
    UINT port = 0;
    if (!listener.GetSockName(address, port))
        return false;
    // Connect can finish before Accept is called because the kernel completes the handshake for a
    // listening socket by itself; that is why one thread can do both ends.
    if (!client.Create() || !client.Connect("127.0.0.1", port))
        return false;
    return listener.Accept(server) == TRUE;
}
