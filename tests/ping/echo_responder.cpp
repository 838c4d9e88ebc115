/*
 * Builds ICMP packets byte by byte and answers echo requests with them from a background thread.
 * ForgedReply and ForgedError each derive an ICMP part from the request, and Finish adds its
 * checksum and puts the header from BackTo in front. Run hands a received request to the answer
 * function and sends what it returns, until the destructor signals an eventfd and joins the
 * thread. The descriptors are opened before that thread starts and closed after it has ended.
 */
#include "ping/echo_responder.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The Internet checksum: big-endian 16-bit words are added and the folded sum is inverted. Words
// 0000, 0001 and 0002 add up to 3 and give FFFC.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2)
        sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    // One pass may carry again: 1FFFF folds to 10000, then to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The low nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. An empty packet makes at()
// throw.
std::size_t IpHeaderSize(const Packet& p) { return (p.at(0) & 0x0F) * 4u; }

// An IP header for an ICMP packet going back to the sender of request; the kernel
// fills in the checksum and total length.
Packet BackTo(const Packet& request, std::uint8_t ttl)
{
    Packet ip(20, 0);
    ip[0] = 0x45;
    ip[8] = ttl;
    ip[9] = IPPROTO_ICMP;
    std::memcpy(&ip[12], &request.at(16), 4);  // from the request's destination
    std::memcpy(&ip[16], &request.at(12), 4);  // to its source
    return ip;
}

Packet Finish(Packet ip, Packet icmp)
{
    // The sum covers the checksum field itself, so both callers leave bytes 2 and 3 zero until
    // here.
    const std::uint16_t sum = Checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    ip.insert(ip.end(), icmp.begin(), icmp.end());
    return ip;
}

}  // namespace

Packet EchoData(const Packet& packet)
{
    const std::size_t start = IpHeaderSize(packet) + 8;
    return start <= packet.size() ? Packet(packet.begin() + static_cast<long>(start), packet.end()) : Packet{};
}

Packet ForgedReply(const Packet& request, std::uint8_t ttl, int idDelta, int seqDelta, const Packet* data)
{
    const std::size_t at = IpHeaderSize(request);
    Packet icmp(request.begin() + static_cast<long>(at), request.end());
    icmp.resize(std::max<std::size_t>(icmp.size(), 8));
    icmp[0] = 0;  // echo reply
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    // The cast wraps at 16 bits: 0xFFFF moved by 1 becomes 0.
    const auto id = static_cast<std::uint16_t>((icmp[4] << 8 | icmp[5]) + idDelta);
    const auto seq = static_cast<std::uint16_t>((icmp[6] << 8 | icmp[7]) + seqDelta);
    icmp[4] = static_cast<std::uint8_t>(id >> 8);
    icmp[5] = static_cast<std::uint8_t>(id);
    icmp[6] = static_cast<std::uint8_t>(seq >> 8);
    icmp[7] = static_cast<std::uint8_t>(seq);
    if (data) {
        icmp.resize(8);
        icmp.insert(icmp.end(), data->begin(), data->end());
    }
    return Finish(BackTo(request, ttl), std::move(icmp));
}

Packet ForgedError(const Packet& request, std::uint8_t type, std::uint8_t code)
{
    Packet icmp{type, code, 0, 0, 0, 0, 0, 0};
    // With a 20-byte header this quotes 28 bytes; a shorter request is quoted whole.
    const std::size_t quoted = std::min(request.size(), IpHeaderSize(request) + 8);
    icmp.insert(icmp.end(), request.begin(), request.begin() + static_cast<long>(quoted));
    return Finish(BackTo(request, 64), std::move(icmp));
}

EchoResponder::EchoResponder(Answer answer) : m_answer(std::move(answer))
{
    m_listen = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    m_send = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // we write the IP header
    m_stop = eventfd(0, EFD_CLOEXEC);
    // The thread starts only with three open descriptors. Otherwise Ok() is false and the
    // destructor just closes those that did open.
    if (Ok())
        m_thread = std::thread([this] { Run(); });
}

EchoResponder::~EchoResponder()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    // Closed after the join, because Run polls and sends on them until it returns.
    for (int fd : {m_listen, m_send, m_stop})
        if (fd >= 0)
            close(fd);
}

void EchoResponder::Run()
{
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        Packet packet(2048);
        const ssize_t n = recv(m_listen, packet.data(), packet.size(), MSG_DONTWAIT);
        // 20 bytes of IP header plus 8 of ICMP; a failed recv (-1) is dropped here too.
        if (n < 28)
            continue;
        packet.resize(static_cast<std::size_t>(n));
        // A raw ICMP socket on loopback also receives the forged answers. Without the type test
        // they would be answered in turn.
        if (packet[9] != IPPROTO_ICMP || packet[IpHeaderSize(packet)] != 8)
            continue;  // only echo requests
        for (const Packet& out : m_answer(packet)) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr, &out[16], 4);
            sendto(m_send, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        // Counts requests, not packets sent, so an empty answer counts too.
        ++m_answered;
    }
}
