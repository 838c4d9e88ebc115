// ICMP echo over an unprivileged ping socket or a raw ICMP socket.
//
// Wire format (RFC 792): type, code, 16-bit checksum, 16-bit identifier, 16-bit
// sequence number, then the data. A raw socket hands us every ICMP packet of the
// host with its IP header, so replies are matched by identifier, sequence number
// and source; error reports carry the offending IP header and the first 8 bytes of
// our request, which are matched the same way. A ping socket has the kernel set the
// identifier and deliver only replies to it; error reports arrive on its error
// queue (IP_RECVERR) and the time-to-live in an IP_TTL control message.
#include "platform/net/icmp.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr DWORD kModuleNotFound = 126;  // ERROR_MOD_NOT_FOUND
constexpr DWORD kProcNotFound = 127;    // ERROR_PROC_NOT_FOUND

constexpr BYTE kEchoReply = 0;
constexpr BYTE kDestUnreachable = 3;
constexpr BYTE kSourceQuench = 4;
constexpr BYTE kEchoRequest = 8;
constexpr BYTE kTimeExceeded = 11;
constexpr BYTE kParameterProblem = 12;
constexpr std::size_t kIcmpHeaderSize = 8;

using Clock = std::chrono::steady_clock;

struct EchoSocket {
    int fd = -1;
    IcmpSocketKind kind = IcmpSocketKind::none;
    WORD identifier = 0;  // ours on a raw socket; the kernel's on a ping socket
    WORD sequence = 0;
    // What the socket's IP_TTL and IP_TOS are set to: a new socket has the route's
    // default (-1) and 0, so an echo without options sets nothing.
    int ttl = -1;
    int tos = 0;
};

// Open handles, so that a stale or foreign handle is refused instead of used.
std::mutex g_handlesMutex;
std::unordered_set<EchoSocket*> g_handles;

EchoSocket* FindHandle(IcmpHandle handle)
{
    std::lock_guard lock(g_handlesMutex);
    auto* echo = static_cast<EchoSocket*>(handle);
    return g_handles.count(echo) ? echo : nullptr;
}

WORD Checksum(const BYTE* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2)
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<WORD>(~sum);
}

WORD ReadBe16(const BYTE* p) { return static_cast<WORD>(p[0] << 8 | p[1]); }

IPAddr ReadAddr(const BYTE* p)
{
    IPAddr a;
    std::memcpy(&a, p, sizeof a);
    return a;
}

// Addresses an echo must never go to: the unspecified address, limited broadcast,
// multicast and the reserved class E block. Directed broadcasts are refused by the
// kernel (EACCES without SO_BROADCAST) and map to the same status.
bool IsBadDestination(IPAddr destination)
{
    const std::uint32_t host = ntohl(destination);
    return host == 0 || (host >> 28) == 0xE || (host >> 28) == 0xF;
}

DWORD StatusFromIcmpError(BYTE type, BYTE code)
{
    switch (type) {
    case kDestUnreachable:
        switch (code) {
        case 0: case 6: case 9: case 11: return IP_DEST_NET_UNREACHABLE;
        case 2: return IP_DEST_PROT_UNREACHABLE;
        case 3: return IP_DEST_PORT_UNREACHABLE;
        case 4: return IP_PACKET_TOO_BIG;
        case 5: return IP_BAD_ROUTE;
        default: return IP_DEST_HOST_UNREACHABLE;  // 1, 7, 8, 10, 12, 13, ...
        }
    case kTimeExceeded: return code == 1 ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
    case kParameterProblem: return IP_PARAM_PROBLEM;
    case kSourceQuench: return IP_SOURCE_QUENCH;
    default: return IP_GENERAL_FAILURE;
    }
}

DWORD StatusFromErrno(int err)
{
    switch (err) {
    case ENETUNREACH: case ENETDOWN: return IP_DEST_NET_UNREACHABLE;
    case EHOSTUNREACH: case EHOSTDOWN: return IP_DEST_HOST_UNREACHABLE;
    case EACCES: case EADDRNOTAVAIL: return IP_BAD_DESTINATION;
    case EMSGSIZE: return IP_PACKET_TOO_BIG;
    case ENOBUFS: case ENOMEM: return IP_NO_RESOURCES;
    case EPROTO: return IP_PARAM_PROBLEM;
    default: return IP_GENERAL_FAILURE;
    }
}

// What one received packet means for the request under way.
struct Outcome {
    enum Kind { unrelated, reply, error } kind = unrelated;
    IPAddr from = 0;
    BYTE ttl = 0;
    DWORD status = IP_SUCCESS;
    const BYTE* data = nullptr;
    std::size_t dataSize = 0;
};

struct Request {
    IPAddr destination;
    WORD identifier;  // checked on raw sockets only
    WORD sequence;
};

bool IsOurEcho(const BYTE* icmp, std::size_t size, const Request& req, bool checkIdentifier)
{
    return size >= kIcmpHeaderSize && ReadBe16(icmp + 6) == req.sequence &&
           (!checkIdentifier || ReadBe16(icmp + 4) == req.identifier);
}

// A packet from a raw socket: IP header, then ICMP.
Outcome ParseRaw(const BYTE* packet, std::size_t size, const Request& req)
{
    Outcome out;
    if (size < 20 || (packet[0] >> 4) != 4)
        return out;
    const std::size_t ipHeader = (packet[0] & 0x0F) * 4u;
    if (ipHeader < 20 || size < ipHeader + kIcmpHeaderSize)
        return out;
    const BYTE* icmp = packet + ipHeader;
    const std::size_t icmpSize = size - ipHeader;
    out.from = ReadAddr(packet + 12);
    out.ttl = packet[8];

    if (icmp[0] == kEchoReply) {
        if (out.from != req.destination || !IsOurEcho(icmp, icmpSize, req, true))
            return out;
        out.kind = Outcome::reply;
        out.data = icmp + kIcmpHeaderSize;
        out.dataSize = icmpSize - kIcmpHeaderSize;
        return out;
    }
    if (icmp[0] == kDestUnreachable || icmp[0] == kTimeExceeded || icmp[0] == kParameterProblem ||
        icmp[0] == kSourceQuench) {
        // The report quotes the IP header of our request and its first 8 bytes.
        const BYTE* inner = icmp + kIcmpHeaderSize;
        const std::size_t innerSize = icmpSize - kIcmpHeaderSize;
        if (innerSize < 20 || (inner[0] >> 4) != 4)
            return out;
        const std::size_t innerHeader = (inner[0] & 0x0F) * 4u;
        if (innerHeader < 20 || innerSize < innerHeader + kIcmpHeaderSize || inner[9] != IPPROTO_ICMP ||
            ReadAddr(inner + 16) != req.destination || inner[innerHeader] != kEchoRequest ||
            !IsOurEcho(inner + innerHeader, innerSize - innerHeader, req, true))
            return out;
        out.kind = Outcome::error;
        out.status = StatusFromIcmpError(icmp[0], icmp[1]);
    }
    return out;
}

// The header of one recvmsg on a ping socket: the peer's address, one buffer, room
// for control messages.
msghdr DatagramHeader(sockaddr_in& peer, iovec& iov, char* control, std::size_t controlSize)
{
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlSize;
    return msg;
}

// A reply on a ping socket: ICMP only; the time-to-live comes in a control message.
Outcome ReceiveDatagram(int fd, BYTE* buf, std::size_t bufSize, const Request& req)
{
    Outcome out;
    sockaddr_in from{};
    iovec iov{buf, bufSize};
    alignas(cmsghdr) char control[256];
    msghdr msg = DatagramHeader(from, iov, control, sizeof control);
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kIcmpHeaderSize))
        return out;  // nothing, or a pending socket error that the error queue reports
    out.from = from.sin_addr.s_addr;
    if (buf[0] != kEchoReply || out.from != req.destination ||
        !IsOurEcho(buf, static_cast<std::size_t>(n), req, false))
        return out;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            out.ttl = static_cast<BYTE>(ttl);
        }
    }
    out.kind = Outcome::reply;
    out.data = buf + kIcmpHeaderSize;
    out.dataSize = static_cast<std::size_t>(n) - kIcmpHeaderSize;
    return out;
}

// An error report on a ping socket's error queue. The queued data is the request
// we sent, which tells whether the report is about the request under way.
Outcome ReceiveDatagramError(int fd, const Request& req)
{
    Outcome out;
    BYTE sent[64];
    sockaddr_in target{};
    iovec iov{sent, sizeof sent};
    alignas(cmsghdr) char control[512];
    msghdr msg = DatagramHeader(target, iov, control, sizeof control);
    const ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kIcmpHeaderSize) || !IsOurEcho(sent, static_cast<std::size_t>(n), req, false))
        return out;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_ICMP)
            out.status = StatusFromIcmpError(ee.ee_type, ee.ee_code);
        else if (ee.ee_origin == SO_EE_ORIGIN_LOCAL)
            out.status = StatusFromErrno(static_cast<int>(ee.ee_errno));
        else
            continue;
        sockaddr_in offender{};
        if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof offender))
            std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
        out.from = offender.sin_family == AF_INET ? offender.sin_addr.s_addr : req.destination;
        out.kind = Outcome::error;
        return out;
    }
    return out;
}

// Waits until the answer to req arrives or the deadline passes.
Outcome AwaitAnswer(const EchoSocket& echo, const Request& req, Clock::time_point deadline, BYTE* buf,
                    std::size_t bufSize)
{
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return {};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{echo.fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            return {Outcome::error, req.destination, 0, IP_GENERAL_FAILURE, nullptr, 0};
        if (ready <= 0)
            continue;
        if (pfd.revents & (POLLNVAL | POLLHUP))
            return {Outcome::error, req.destination, 0, IP_GENERAL_FAILURE, nullptr, 0};
        Outcome out;
        if (echo.kind == IcmpSocketKind::datagram) {
            if (pfd.revents & POLLERR)
                out = ReceiveDatagramError(echo.fd, req);
            // Also on POLLERR alone: a plain receive clears a socket error that no
            // longer has a queued report, which would otherwise keep poll returning.
            if (out.kind == Outcome::unrelated)
                out = ReceiveDatagram(echo.fd, buf, bufSize, req);
        } else {
            const ssize_t n = recv(echo.fd, buf, bufSize, MSG_DONTWAIT);
            if (n > 0)
                out = ParseRaw(buf, static_cast<std::size_t>(n), req);
        }
        if (out.kind != Outcome::unrelated)
            return out;
    }
}

DWORD Fail(DWORD status)
{
    SetLastError(status);
    return 0;
}

void WriteRecord(void* replyBuffer, const Outcome& out, DWORD status, DWORD roundTrip, std::size_t dataRoom)
{
    auto* base = static_cast<BYTE*>(replyBuffer);
    ICMP_ECHO_REPLY record{};
    record.Address = out.from;
    record.Status = status;
    record.RoundTripTime = roundTrip;
    record.Data = base + sizeof record;
    record.Options.Ttl = out.ttl;
    if (status == IP_SUCCESS) {
        const std::size_t size = std::min(out.dataSize, dataRoom);
        record.DataSize = static_cast<USHORT>(size);
        if (size)
            std::memcpy(base + sizeof record, out.data, size);
    }
    std::memcpy(base, &record, sizeof record);
}

bool ApplyOptions(EchoSocket& echo, const IP_OPTION_INFORMATION* options)
{
    const int ttl = options && options->Ttl ? options->Ttl : -1;  // -1: the route's default
    const int tos = options ? options->Tos : 0;
    if (ttl != echo.ttl) {
        if (setsockopt(echo.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
            return false;
        echo.ttl = ttl;
    }
    if (tos != echo.tos) {
        if (setsockopt(echo.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
            return false;
        echo.tos = tos;
    }
    return true;
}

WORD NextRawIdentifier()
{
    static std::atomic<unsigned> s_counter{0};
    return static_cast<WORD>(static_cast<unsigned>(getpid()) * 2654435761u + s_counter++);
}

}  // namespace

namespace {

// The kind the last handle opened with. A datagram socket is tried first; once it
// was refused and a raw one opened, the next handle starts with the raw one instead
// of paying for the refusal again on every echo.
std::atomic<IcmpSocketKind> g_lastKind{IcmpSocketKind::none};

int OpenEchoSocket(IcmpSocketKind kind)
{
    return socket(AF_INET, (kind == IcmpSocketKind::raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
}

}  // namespace

void ForgetIcmpSocketKind() { g_lastKind.store(IcmpSocketKind::none, std::memory_order_relaxed); }

IcmpHandle IcmpCreateFile()
{
    auto echo = std::make_unique<EchoSocket>();
    const bool rawFirst = g_lastKind.load(std::memory_order_relaxed) == IcmpSocketKind::raw;
    echo->kind = rawFirst ? IcmpSocketKind::raw : IcmpSocketKind::datagram;
    echo->fd = OpenEchoSocket(echo->kind);
    if (echo->fd < 0) {
        // The other kind; a failure of both is reported with the raw socket's error.
        const int firstError = errno;
        echo->kind = rawFirst ? IcmpSocketKind::datagram : IcmpSocketKind::raw;
        echo->fd = OpenEchoSocket(echo->kind);
        if (echo->fd < 0 && rawFirst)
            errno = firstError;
    }
    if (echo->fd < 0) {
        const int err = errno;
        SetLastError(err == EPERM || err == EACCES ? WSAEACCES : WsaErrorFromErrno(err));
        return INVALID_ICMP_HANDLE;
    }

    bool ok = true;
    const int on = 1;
    if (echo->kind == IcmpSocketKind::datagram) {
        ok = setsockopt(echo->fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) == 0 &&
             setsockopt(echo->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    } else {
        echo->identifier = NextRawIdentifier();
        // Keep out the echo requests and other traffic a raw socket would also see.
        icmp_filter filter{};
        filter.data = ~((1u << kEchoReply) | (1u << kDestUnreachable) | (1u << kSourceQuench) |
                        (1u << kTimeExceeded) | (1u << kParameterProblem));
        ok = setsockopt(echo->fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0;
    }
    if (!ok) {
        SetLastError(WsaErrorFromErrno(errno));
        close(echo->fd);
        return INVALID_ICMP_HANDLE;
    }

    g_lastKind.store(echo->kind, std::memory_order_relaxed);
    std::lock_guard lock(g_handlesMutex);
    g_handles.insert(echo.get());
    return echo.release();
}

BOOL IcmpCloseHandle(IcmpHandle handle)
{
    std::unique_ptr<EchoSocket> echo;
    {
        std::lock_guard lock(g_handlesMutex);
        auto* p = static_cast<EchoSocket*>(handle);
        if (!g_handles.erase(p)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        echo.reset(p);
    }
    close(echo->fd);
    return TRUE;
}

IcmpSocketKind GetIcmpSocketKind(IcmpHandle handle)
{
    const EchoSocket* echo = FindHandle(handle);
    return echo ? echo->kind : IcmpSocketKind::none;
}

DWORD IcmpSendEcho(IcmpHandle handle, IPAddr destination, const void* requestData, WORD requestSize,
                   const IP_OPTION_INFORMATION* requestOptions, void* replyBuffer, DWORD replySize,
                   DWORD timeout)
{
    EchoSocket* echo = FindHandle(handle);
    if (!echo)
        return Fail(ERROR_INVALID_HANDLE);
    if (!replyBuffer || replySize < sizeof(ICMP_ECHO_REPLY) + requestSize)
        return Fail(IP_BUFF_TOO_SMALL);
    if (requestSize && !requestData)
        return Fail(IP_BAD_REQ);
    if (requestOptions && requestOptions->OptionsSize)
        return Fail(IP_BAD_OPTION);

    const Outcome none{Outcome::error, destination, 0, 0, nullptr, 0};
    if (IsBadDestination(destination)) {
        WriteRecord(replyBuffer, none, IP_BAD_DESTINATION, 0, 0);
        return Fail(IP_BAD_DESTINATION);
    }
    if (!ApplyOptions(*echo, requestOptions))
        return Fail(IP_GENERAL_FAILURE);

    const Request req{destination, echo->identifier, ++echo->sequence};
    std::vector<BYTE> packet(kIcmpHeaderSize + requestSize);
    packet[0] = kEchoRequest;
    packet[4] = static_cast<BYTE>(req.identifier >> 8);
    packet[5] = static_cast<BYTE>(req.identifier);
    packet[6] = static_cast<BYTE>(req.sequence >> 8);
    packet[7] = static_cast<BYTE>(req.sequence);
    if (requestSize)
        std::memcpy(packet.data() + kIcmpHeaderSize, requestData, requestSize);
    const WORD sum = Checksum(packet.data(), packet.size());  // a ping socket recomputes it
    packet[2] = static_cast<BYTE>(sum >> 8);
    packet[3] = static_cast<BYTE>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    const auto sent = Clock::now();
    if (sendto(echo->fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
        const DWORD status = StatusFromErrno(errno);
        WriteRecord(replyBuffer, none, status, 0, 0);
        return Fail(status);
    }

    // Room for an IP header with options, an ICMP error report or a full reply.
    std::vector<BYTE> buf(std::max<std::size_t>(2048, 60 + kIcmpHeaderSize + requestSize + 64));
    const Outcome out = AwaitAnswer(*echo, req, sent + std::chrono::milliseconds(timeout), buf.data(), buf.size());
    const auto roundTrip = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());

    switch (out.kind) {
    case Outcome::reply:
        WriteRecord(replyBuffer, out, IP_SUCCESS, roundTrip, replySize - sizeof(ICMP_ECHO_REPLY));
        return 1;
    case Outcome::error:
        WriteRecord(replyBuffer, out, out.status, roundTrip, 0);
        return Fail(out.status);
    case Outcome::unrelated:
        break;
    }
    WriteRecord(replyBuffer, none, IP_REQ_TIMED_OUT, 0, 0);
    return Fail(IP_REQ_TIMED_OUT);
}

// ---- The service as a library bound by name ----

struct IcmpLibraryTable {
    std::vector<std::pair<std::string, IcmpProc>> entries;
};

namespace {

std::string UpperCase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Tables stay allocated for the life of the process, so a handle a caller holds
// never dangles when a name is registered again.
struct LibraryRegistry {
    std::mutex mutex;
    std::list<IcmpLibraryTable> tables;
    std::map<std::string, const IcmpLibraryTable*> byName;

    LibraryRegistry()
    {
        tables.push_back({{{"IcmpCreateFile", reinterpret_cast<IcmpProc>(&IcmpCreateFile)},
                           {"IcmpCloseHandle", reinterpret_cast<IcmpProc>(&IcmpCloseHandle)},
                           {"IcmpSendEcho", reinterpret_cast<IcmpProc>(&IcmpSendEcho)}}});
        byName["ICMP.DLL"] = &tables.back();
    }
};

LibraryRegistry& Registry()
{
    static LibraryRegistry s_registry;
    return s_registry;
}

}  // namespace

IcmpLibrary LoadIcmpLibrary(const char* name)
{
    if (name) {
        LibraryRegistry& reg = Registry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.byName.find(UpperCase(name));
        if (it != reg.byName.end())
            return it->second;
    }
    SetLastError(kModuleNotFound);
    return nullptr;
}

IcmpProc GetIcmpProcAddress(IcmpLibrary library, const char* name)
{
    if (library && name) {
        for (const auto& [entry, proc] : library->entries)
            if (entry == name)
                return proc;
    }
    SetLastError(kProcNotFound);
    return nullptr;
}

void FreeIcmpLibrary(IcmpLibrary) {}

void RegisterIcmpLibrary(const std::string& name, std::vector<std::pair<std::string, IcmpProc>> entries)
{
    LibraryRegistry& reg = Registry();
    std::lock_guard lock(reg.mutex);
    if (entries.empty()) {
        reg.byName.erase(UpperCase(name));
        return;
    }
    reg.tables.push_back({std::move(entries)});
    reg.byName[UpperCase(name)] = &reg.tables.back();
}
