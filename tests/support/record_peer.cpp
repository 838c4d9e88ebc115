/*
 * Plays the remote end of a record connection over plain loopback sockets. Outgoing records are
 * serialized into memory and written as bytes, so a test can send arbitrary bytes the same way.
 * Incoming ones are read by an archive on top of DeadlineFdFile, whose wait keeps dispatching the
 * calling thread's messages, so that code driven by that queue can run meanwhile. Receive turns
 * the exceptions from this path into m_lastEnd, and the listener wraps each accepted descriptor in
 * a new RecordPeer.
 */
#include "support/record_peer.h"

#include "platform/base/errors.h"
#include "platform/store/memfile.h"
#include "platform/loop/message_queue.h"
#include "platform/base/sync.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/tcp.h>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlo_test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as a wait without end. Fractions are
// cut off: 0.9 ms left gives 0.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

sockaddr_in Loopback(UINT port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool WaitReadablePumping(int fd, DWORD timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int queueFd = GetMessageQueueFd();
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        pollfd fds[2] = {{fd, POLLIN, 0}, {queueFd, POLLIN, 0}};
        // An interrupted wait falls through with both revents still 0, and the next turn computes
        // the remaining time anew.
        if (::poll(fds, 2, left) < 0 && errno != EINTR)
            return false;
        // Any event counts, also a hang-up or an error, so that the caller's next recv() reports
        // it. The descriptor goes before the queue: when both are ready, no message is dispatched.
        if (fds[0].revents)
            return true;
        if (fds[1].revents)
            DispatchPendingMessages();
        // left was taken before the poll, so a time-out of 0 still gets one look at the descriptor
        // and one round of messages.
        if (left == 0)
            return false;  // one last look at the deadline, then give up
    }
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    return PumpMessagesUntil(done, timeoutMs) != FALSE;
}

// --- DeadlineFdFile ---

UINT DeadlineFdFile::Read(void* buf, UINT count)
{
    // The time-out applies to each Read, not to a whole record: one that needs three reads at 2000
    // ms may take almost 6000 ms.
    if (!WaitReadablePumping(m_fd, m_timeoutMs))
        throw PeerTimeout{};
    for (;;) {
        const ssize_t n = ::recv(m_fd, buf, count, 0);
        // Zero is passed on as the end of the stream: the peer has closed its sending side.
        if (n >= 0)
            return static_cast<UINT>(n);
        if (errno != EINTR)
            throw CFileException(CFileException::genericException, static_cast<LONG>(WsaErrorFromErrno(errno)));
    }
}

void DeadlineFdFile::Write(const void* buf, UINT count)
{
    const auto* bytes = static_cast<const BYTE*>(buf);
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE
        // would end the test process.
        const ssize_t n = ::send(m_fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw CFileException(CFileException::genericException, static_cast<LONG>(WsaErrorFromErrno(errno)));
        }
        // send() may take only a part: if it accepts 4 of 10 bytes, the next turn offers the
        // remaining 6.
        bytes += n;
        count -= static_cast<UINT>(n);
    }
}

// --- RecordPeer ---

std::unique_ptr<RecordPeer> RecordPeer::ConnectTo(UINT port, const char* sourceAddress)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (sourceAddress) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return nullptr;
        }
    }
    const sockaddr_in address = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<RecordPeer>(fd);
}

// Takes over the descriptor, which Close() or the destructor releases.
RecordPeer::RecordPeer(int fd) : m_fd(fd), m_file(fd), m_in(&m_file, CArchive::load)
{
    // Records go out at once, not held back until the previous one is acknowledged.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RecordPeer::~RecordPeer()
{
    Close();
}

std::vector<BYTE> RecordPeer::RecordBytes(const CTcpIpTelegram& record)
{
    CMemFile memory;
    {
        // The inner scope ends the archive before memory is read, so nothing can be left in its
        // buffer.
        CArchive out(&memory, CArchive::store);
        std::unique_ptr<CTcpIpTelegram> copy = record.Clone();
        copy->Serialize(out);
        out.Flush();
    }
    return memory.Data();
}

std::vector<BYTE> RecordPeer::TelegramRecordBytes(const CBasicTelegram& telegram)
{
    CTcpIpTelegram record;
    // The record gets a clone, so the caller keeps its telegram.
    record.SetTelegram(telegram.Clone());
    return RecordBytes(record);
}

void RecordPeer::SendRecord(const CTcpIpTelegram& record)
{
    SendBytes(RecordBytes(record));
}

void RecordPeer::SendTelegram(const CBasicTelegram& telegram)
{
    SendBytes(TelegramRecordBytes(telegram));
}

void RecordPeer::SendCloseNotice(BYTE reason)
{
    CTcpIpTelegram notice;
    notice.m_nNotice = RECORD_CLOSE_NOTICE;
    notice.m_byReason = reason;
    SendRecord(notice);
}

void RecordPeer::SendBytes(std::span<const BYTE> bytes)
{
    m_file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

// Returns a record, or null with the reason in m_lastEnd. m_in lives as long as the peer, so bytes
// it has read ahead serve the next call.
std::unique_ptr<CTcpIpTelegram> RecordPeer::Receive(DWORD timeoutMs)
{
    m_file.SetTimeout(timeoutMs);
    auto record = std::make_unique<CTcpIpTelegram>();
    try {
        record->Serialize(m_in);
        m_lastEnd = End::record;
        return record;
    } catch (const DeadlineFdFile::PeerTimeout&) {
        m_lastEnd = End::timeout;
    } catch (const CArchiveException& e) {
        m_lastEnd = e.m_cause == CArchiveException::endOfFile ? End::closed : End::failed;
    } catch (const CFileException&) {
        m_lastEnd = End::failed;  // a reset
    }
    return nullptr;
}

bool RecordPeer::ReceiveUntilClosed(DWORD timeoutMs, std::vector<std::unique_ptr<CTcpIpTelegram>>* records)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // All records share one deadline: with 1000 ms in total and a record after 400 ms, the
        // next call gets about 600.
        std::unique_ptr<CTcpIpTelegram> record = Receive(static_cast<DWORD>(MillisecondsLeft(deadline)));
        if (record) {
            if (records)
                records->push_back(std::move(record));
            continue;
        }
        // A reset ends the connection as well and counts as closed; running out of time gives
        // false.
        return m_lastEnd == End::closed || m_lastEnd == End::failed;
    }
}

void RecordPeer::ShutdownWrite()
{
    // Closes one direction only: the other side reads the end of the stream, while Receive still
    // works here.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

void RecordPeer::Reset()
{
    if (m_fd < 0)
        return;
    // Lingering for zero seconds makes the close drop unsent data and send a reset instead of an
    // orderly end, so it must be set before Close().
    const linger abort{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

void RecordPeer::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second Close() do nothing, including the destructor's; the number may by then belong
    // to another descriptor.
    m_fd = -1;
}

sockaddr_in RecordPeer::LocalAddress() const
{
    // Stays all zero when the call fails, for instance after Close().
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_in RecordPeer::RemoteAddress() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// --- RecordListener ---

RecordListener::RecordListener(UINT port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    // For port 0 the kernel chooses a free port at bind, and getsockname() writes it into address,
    // so m_port holds the real number.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Close();
        return;
    }
    m_port = ntohs(address.sin_port);
}

RecordListener::~RecordListener()
{
    Close();
}

std::unique_ptr<RecordPeer> RecordListener::Accept(DWORD timeoutMs)
{
    // A listener whose setup failed has no descriptor and returns null at once instead of waiting.
    if (m_fd < 0 || !WaitReadablePumping(m_fd, timeoutMs))
        return nullptr;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<RecordPeer>(fd);
}

void RecordListener::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

UINT UnusedLoopbackPort()
{
    // Bound and released at once. Another process could take the port meanwhile;
    // within the few milliseconds a test needs it, that does not happen in practice.
    RecordListener probe;
    return probe.Port();
}

}  // namespace vexlo_test
