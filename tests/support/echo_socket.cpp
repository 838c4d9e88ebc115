/*
 * Tests by opening: the unprivileged datagram kind is tried first, then the raw kind, and one
 * success is enough.
 */
#include "support/echo_socket.h"

#include <initializer_list>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlo_test {

bool EchoSocketAvailable()
{
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

}  // namespace vexlo_test
