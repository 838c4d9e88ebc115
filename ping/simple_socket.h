// Base of the ping class: a process-wide table of the sockets library's entry
// points, bound at run time from the C library by the first CSimpleSocket of the
// process (the sockets layer is started while any lives; the bound table is kept
// for the next one, so a check per Open does not bind it again), and
// the resolution of a host name or dotted address. Objects may be created and
// destroyed in any thread; each object is then used by one thread at a time.
#pragma once

#include "ping/dummy_file.h"
#include "platform/base/types.h"

#include <netdb.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

// What WSAStartup reports about the sockets layer.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// The sockets library's entry points, in the order of the original table. The
// Windows Sockets names map to their C library counterparts ("closesocket" is
// close, "ioctlsocket" is ioctl). The WSA... functions and __WSAFDIsSet have none;
// while a library is loaded they are this layer's own (the last error is the
// thread's, see platform/last_error.h). An entry the library does not provide is
// a replacement that sets the thread's last error to 120
// (ERROR_CALL_NOT_IMPLEMENTED) and returns the failure value of that function.
// The resolver entries at the end are the thread-safe getaddrinfo family, which
// host resolution uses in place of gethostbyname and gethostbyaddr; their
// replacements return EAI_SYSTEM with errno ENOSYS.
// Read-only once loaded; owned by CSimpleSocket.
struct SocketEntryPoints {
    void* hLibrary;            // dlopen handle, or null when no library could be loaded
    char szLibraryName[260];
    DWORD dwLoadSerial;        // counts the loads of the process, 1 for the first
    decltype(&::accept) pfn_accept;
    decltype(&::bind) pfn_bind;
    decltype(&::close) pfn_closesocket;
    decltype(&::connect) pfn_connect;
    decltype(&::ioctl) pfn_ioctlsocket;
    decltype(&::getpeername) pfn_getpeername;
    decltype(&::getsockname) pfn_getsockname;
    decltype(&::getsockopt) pfn_getsockopt;
    decltype(&::htonl) pfn_htonl;
    decltype(&::htons) pfn_htons;
    decltype(&::inet_addr) pfn_inet_addr;
    decltype(&::inet_ntoa) pfn_inet_ntoa;
    decltype(&::listen) pfn_listen;
    decltype(&::ntohl) pfn_ntohl;
    decltype(&::ntohs) pfn_ntohs;
    decltype(&::recv) pfn_recv;
    decltype(&::recvfrom) pfn_recvfrom;
    decltype(&::select) pfn_select;
    decltype(&::send) pfn_send;
    decltype(&::sendto) pfn_sendto;
    decltype(&::setsockopt) pfn_setsockopt;
    decltype(&::shutdown) pfn_shutdown;
    decltype(&::socket) pfn_socket;
    decltype(&::gethostbyaddr) pfn_gethostbyaddr;
    decltype(&::gethostbyname) pfn_gethostbyname;
    decltype(&::gethostname) pfn_gethostname;
    decltype(&::getservbyport) pfn_getservbyport;
    decltype(&::getservbyname) pfn_getservbyname;
    decltype(&::getprotobynumber) pfn_getprotobynumber;
    decltype(&::getprotobyname) pfn_getprotobyname;
    int (*pfn_WSAStartup)(WORD wVersionRequested, WSADATA* pData);
    int (*pfn_WSACleanup)();
    void (*pfn_WSASetLastError)(int code);
    int (*pfn_WSAGetLastError)();
    int (*pfn_WSAFDIsSet)(int fd, fd_set* set);  // "__WSAFDIsSet"
    decltype(&::getaddrinfo) pfn_getaddrinfo;
    decltype(&::freeaddrinfo) pfn_freeaddrinfo;
    decltype(&::getnameinfo) pfn_getnameinfo;
};

// How many WSAStartup calls of the process are not yet matched by WSACleanup.
int WsaStartupCount();

// A text of dots and decimal digits only, which SetHost takes for a dotted address
// (no check of its form: "10.0.0.x" is a name, "1..2" an address).
bool IsDottedText(const char* text);

class CSimpleSocket : public CDummyFile {
public:
    // Bit of m_dwFlags: make no name or address lookups.
    static constexpr int FLAG_NO_LOOKUP = 1;

    // Loads the entry-point table and starts the sockets layer if this is the
    // only live object; otherwise only counts.
    CSimpleSocket();
    // The last object stops the sockets layer; its table stays bound for the next.
    ~CSimpleSocket() override;

    // Resolves a host name or dotted address (see simple_socket.cpp): fills the
    // host address as dotted text, the official name and the aliases. On failure
    // the last error code holds the resolver's error (11001 name not found, ...),
    // the address stays empty for a name and holds the text for a dotted address.
    // A null pszHost only clears the three fields.
    void SetHost(const char* pszHost);

    const std::string& GetHostAddress() const { return m_strHostAddress; }
    const std::string& GetHostName() const { return m_strHostName; }
    const std::vector<std::string>& GetAliases() const { return m_aliases; }
    int GetFlags() const { return m_dwFlags; }
    void SetFlags(int flags) { m_dwFlags = flags; }

    // The table of the live objects; valid as long as this object lives.
    const SocketEntryPoints& Sockets() const { return *m_pSockets; }

    // The process-wide table, or null while no object lives, and the number of
    // live objects. For diagnostics and tests.
    static const SocketEntryPoints* SharedEntryPoints();
    static int InstanceCount();

    // Chooses the library the next load binds (default: the C library, null
    // restores it). Takes effect when the table is next loaded, i.e. while no
    // object lives; a kept table of another library is released. For tests.
    static void SetEntryPointLibrary(const char* pszLibrary);

protected:
    int m_dwFlags = 0;
    std::string m_strHostAddress;
    std::string m_strHostName;
    std::vector<std::string> m_aliases;

private:
    void ResolveName(const char* pszHost);
    void ResolveAddress(const char* pszHost);
    void TakeResolverError(int gaiError, int savedErrno);

    const SocketEntryPoints* m_pSockets;
};
