// The kernel's own struct tcp_info (from the kernel headers: the C library's copy lacks
// the acknowledged-bytes count), kept out of every other file so that the two
// definitions never meet.
#include "platform/net/tcp_acked.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool TcpBytesAcked(int fd, std::uint64_t& acked)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    // An older kernel fills less of the struct than this one declares.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    acked = info.tcpi_bytes_acked;
    return true;
}
