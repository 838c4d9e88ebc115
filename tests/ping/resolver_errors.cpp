/*
 * Puts each question straight to the C library's resolver and turns its return code into a Windows
 * Sockets number through WsaErrorFromGai, so callers compare with what this machine reports.
 */
#include "ping/resolver_errors.h"

#include "platform/base/errors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

DWORD ResolverErrorForName(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    return WsaErrorFromGai(rc);
}

DWORD ResolverErrorForAddress(const char* dotted)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(dotted);
    char name[NI_MAXHOST];
    // NI_NAMEREQD turns a missing name into an error; otherwise getnameinfo succeeds with the
    // numeric text.
    return WsaErrorFromGai(getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                                       nullptr, 0, NI_NAMEREQD));
}
