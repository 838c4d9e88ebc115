// The entry-point table and host resolution.
//
// Entry points are looked up in the loaded library itself, not in the libraries
// it depends on, as a system library's exports are; so a library without them
// really gets the replacements. Host resolution uses getaddrinfo/getnameinfo, which
// are thread-safe, where the original used gethostbyname/gethostbyaddr, whose
// results live in static storage; the behaviour is that of the original.
#include "ping/simple_socket.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>
#include <utility>

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>

namespace {

// Stands in for the named mutex "CSimpleSocketWinsockThunkInitializationMutex":
// one lock of the process around loading, counting and releasing the table.
std::mutex& TableMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

// Guarded by TableMutex().
SocketEntryPoints* s_pTable = nullptr;
// The table of the last object that went, still bound: the next first object takes it
// instead of opening the library and looking up every entry again (that was nearly all
// of a reachability check's CPU). Dropped when another library is chosen.
SocketEntryPoints* s_pKept = nullptr;
int s_nInstances = 0;
DWORD s_dwLoads = 0;
std::string s_strLibrary = LIBC_SO;

std::atomic<int> s_nWsaStarted{0};

// ---- This layer's own sockets-library functions ----

int OwnWSAStartup(WORD wVersionRequested, WSADATA* pData)
{
    if (pData) {
        std::memset(pData, 0, sizeof *pData);
        pData->wVersion = wVersionRequested;
        pData->wHighVersion = 0x0202;
        std::snprintf(pData->szDescription, sizeof pData->szDescription, "POSIX sockets");
        std::snprintf(pData->szSystemStatus, sizeof pData->szSystemStatus, "Running");
    }
    ++s_nWsaStarted;
    return 0;
}

int OwnWSACleanup()
{
    --s_nWsaStarted;
    return 0;
}

void OwnWSASetLastError(int code) { WSASetLastError(code); }
int OwnWSAGetLastError() { return WSAGetLastError(); }
int OwnWSAFDIsSet(int fd, fd_set* set) { return set && fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set); }

// ---- Replacements for entries the library lacks ----

template <class R, R Result>
R NotImplemented() noexcept
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return Result;
}

// Replacement<F>::Call<value> has exactly the type F: it sets the last error to
// 120 and returns value. (One specialization per exception specification: some
// compilers cannot take the address of a member template whose one is dependent.)
template <class F>
struct Replacement;
template <class R, class... A>
struct Replacement<R (*)(A...)> {
    template <R Result> static R Call(A...) { return NotImplemented<R, Result>(); }
};
template <class R, class... A>
struct Replacement<R (*)(A...) noexcept> {
    template <R Result> static R Call(A...) noexcept { return NotImplemented<R, Result>(); }
};
template <class R, class... A>
struct Replacement<R (*)(A..., ...)> {
    template <R Result> static R Call(A..., ...) { return NotImplemented<R, Result>(); }
};
template <class R, class... A>
struct Replacement<R (*)(A..., ...) noexcept> {
    template <R Result> static R Call(A..., ...) noexcept { return NotImplemented<R, Result>(); }
};

void MissingWSASetLastError(int) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); }

int MissingGetaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) noexcept
{
    if (res)
        *res = nullptr;
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    errno = ENOSYS;
    return EAI_SYSTEM;
}

void MissingFreeaddrinfo(addrinfo*) noexcept { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); }

int MissingGetnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) noexcept
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    errno = ENOSYS;
    return EAI_SYSTEM;
}

// ---- Loading ----

// The address of symbol if the library itself defines it.
void* LookUp(void* library, const link_map* libraryMap, const char* symbol)
{
    if (!library || !libraryMap)
        return nullptr;
    void* address = dlsym(library, symbol);
    if (!address)
        return nullptr;
    Dl_info info;
    link_map* owner = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != libraryMap)
        return nullptr;
    return address;
}

struct Binder {
    void* library;
    const link_map* libraryMap;

    template <auto Result, class F>
    void Bind(const char* symbol, F& slot) const
    {
        slot = &Replacement<F>::template Call<Result>;
        if (void* address = LookUp(library, libraryMap, symbol))
            slot = reinterpret_cast<F>(address);
    }

    // An entry the C library has no counterpart of: ours while a library is loaded.
    template <class F>
    void Own(F& slot, F own, F missing) const
    {
        slot = library ? own : missing;
    }
};

SocketEntryPoints* LoadTable()
{
    auto* t = new SocketEntryPoints{};
    std::snprintf(t->szLibraryName, sizeof t->szLibraryName, "%s", s_strLibrary.c_str());
    t->dwLoadSerial = ++s_dwLoads;
    t->hLibrary = t->szLibraryName[0] ? dlopen(t->szLibraryName, RTLD_NOW | RTLD_LOCAL) : nullptr;
    link_map* libraryMap = nullptr;
    if (t->hLibrary && dlinfo(t->hLibrary, RTLD_DI_LINKMAP, &libraryMap) != 0)
        libraryMap = nullptr;

    const Binder b{t->hLibrary, libraryMap};
    b.Bind<-1>("accept", t->pfn_accept);
    b.Bind<-1>("bind", t->pfn_bind);
    b.Bind<-1>("close", t->pfn_closesocket);
    b.Bind<-1>("connect", t->pfn_connect);
    b.Bind<-1>("ioctl", t->pfn_ioctlsocket);
    b.Bind<-1>("getpeername", t->pfn_getpeername);
    b.Bind<-1>("getsockname", t->pfn_getsockname);
    b.Bind<-1>("getsockopt", t->pfn_getsockopt);
    b.Bind<0>("htonl", t->pfn_htonl);
    b.Bind<0>("htons", t->pfn_htons);
    b.Bind<static_cast<in_addr_t>(-1)>("inet_addr", t->pfn_inet_addr);
    b.Bind<nullptr>("inet_ntoa", t->pfn_inet_ntoa);
    b.Bind<-1>("listen", t->pfn_listen);
    b.Bind<0>("ntohl", t->pfn_ntohl);
    b.Bind<0>("ntohs", t->pfn_ntohs);
    b.Bind<-1>("recv", t->pfn_recv);
    b.Bind<-1>("recvfrom", t->pfn_recvfrom);
    b.Bind<-1>("select", t->pfn_select);
    b.Bind<-1>("send", t->pfn_send);
    b.Bind<-1>("sendto", t->pfn_sendto);
    b.Bind<-1>("setsockopt", t->pfn_setsockopt);
    b.Bind<-1>("shutdown", t->pfn_shutdown);
    b.Bind<-1>("socket", t->pfn_socket);
    b.Bind<nullptr>("gethostbyaddr", t->pfn_gethostbyaddr);
    b.Bind<nullptr>("gethostbyname", t->pfn_gethostbyname);
    b.Bind<-1>("gethostname", t->pfn_gethostname);
    b.Bind<nullptr>("getservbyport", t->pfn_getservbyport);
    b.Bind<nullptr>("getservbyname", t->pfn_getservbyname);
    b.Bind<nullptr>("getprotobynumber", t->pfn_getprotobynumber);
    b.Bind<nullptr>("getprotobyname", t->pfn_getprotobyname);
    b.Own(t->pfn_WSAStartup, &OwnWSAStartup,
          &Replacement<decltype(t->pfn_WSAStartup)>::Call<static_cast<int>(ERROR_CALL_NOT_IMPLEMENTED)>);
    b.Own(t->pfn_WSACleanup, &OwnWSACleanup, &Replacement<decltype(t->pfn_WSACleanup)>::Call<-1>);
    b.Own(t->pfn_WSASetLastError, &OwnWSASetLastError, &MissingWSASetLastError);
    b.Own(t->pfn_WSAGetLastError, &OwnWSAGetLastError,
          &Replacement<decltype(t->pfn_WSAGetLastError)>::Call<static_cast<int>(ERROR_CALL_NOT_IMPLEMENTED)>);
    b.Own(t->pfn_WSAFDIsSet, &OwnWSAFDIsSet, &Replacement<decltype(t->pfn_WSAFDIsSet)>::Call<0>);
    t->pfn_getaddrinfo = &MissingGetaddrinfo;
    t->pfn_freeaddrinfo = &MissingFreeaddrinfo;
    t->pfn_getnameinfo = &MissingGetnameinfo;
    if (void* p = LookUp(t->hLibrary, libraryMap, "getaddrinfo"))
        t->pfn_getaddrinfo = reinterpret_cast<decltype(t->pfn_getaddrinfo)>(p);
    if (void* p = LookUp(t->hLibrary, libraryMap, "freeaddrinfo"))
        t->pfn_freeaddrinfo = reinterpret_cast<decltype(t->pfn_freeaddrinfo)>(p);
    if (void* p = LookUp(t->hLibrary, libraryMap, "getnameinfo"))
        t->pfn_getnameinfo = reinterpret_cast<decltype(t->pfn_getnameinfo)>(p);
    return t;
}

void ReleaseTable(SocketEntryPoints* t)
{
    if (t->hLibrary)
        dlclose(t->hLibrary);
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    delete t;
}

// The kept table goes with the module that keeps it: a control module that its host
// unloads (dlclose) must not leave it behind. This runs when the module is unloaded
// or the program ends, when no object of the module is left to use the table, so it
// takes no lock (the mutex may be gone already).
struct KeptTableRelease {
    ~KeptTableRelease()
    {
        if (s_pKept)
            ReleaseTable(std::exchange(s_pKept, nullptr));
    }
} s_keptTableRelease;

// Dotted text of an address in network order.
std::string DottedText(const in_addr& address)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

bool IsDottedText(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (*p != '.' && (*p < '0' || *p > '9'))
            return false;
    return true;
}

int WsaStartupCount() { return s_nWsaStarted.load(); }

CSimpleSocket::CSimpleSocket()
{
    std::lock_guard lock(TableMutex());
    if (s_nInstances == 0) {
        if (s_pKept && s_strLibrary == s_pKept->szLibraryName)
            s_pTable = std::exchange(s_pKept, nullptr);
        else
            s_pTable = LoadTable();
        WSADATA data;
        s_pTable->pfn_WSAStartup(0x0101, &data);  // its result is not looked at
    }
    ++s_nInstances;
    m_pSockets = s_pTable;
}

CSimpleSocket::~CSimpleSocket()
{
    std::lock_guard lock(TableMutex());
    if (--s_nInstances == 0) {
        s_pTable->pfn_WSACleanup();
        if (s_pKept)
            ReleaseTable(s_pKept);
        s_pKept = std::exchange(s_pTable, nullptr);
    }
}

const SocketEntryPoints* CSimpleSocket::SharedEntryPoints()
{
    std::lock_guard lock(TableMutex());
    return s_pTable;
}

int CSimpleSocket::InstanceCount()
{
    std::lock_guard lock(TableMutex());
    return s_nInstances;
}

void CSimpleSocket::SetEntryPointLibrary(const char* pszLibrary)
{
    std::lock_guard lock(TableMutex());
    s_strLibrary = pszLibrary ? pszLibrary : LIBC_SO;
    if (s_pKept && s_strLibrary != s_pKept->szLibraryName) {
        ReleaseTable(s_pKept);
        s_pKept = nullptr;
    }
}

// 1. Clear the fields; a null host stops here.
// 2. Classify: dotted address or host name.
// 3. A name is looked up (unless FLAG_NO_LOOKUP): its first IPv4 address becomes
//    the host address, its canonical name the host name.
// 4. A dotted address is the host address and, until a reverse lookup finds the
//    official name, the host name too.
// 5. No lookup result: the last error code is the resolver's error.
void CSimpleSocket::SetHost(const char* pszHost)
{
    try {
        m_strHostName.clear();
        m_strHostAddress.clear();
        m_aliases.clear();
        if (!pszHost)
            return;
        if (IsDottedText(pszHost)) {
            m_strHostName = pszHost;
            m_strHostAddress = pszHost;
            if (m_dwFlags & FLAG_NO_LOOKUP)
                m_dwLastError = static_cast<DWORD>(Sockets().pfn_WSAGetLastError());
            else
                ResolveAddress(pszHost);
        } else if (m_dwFlags & FLAG_NO_LOOKUP) {
            m_dwLastError = static_cast<DWORD>(Sockets().pfn_WSAGetLastError());
        } else {
            ResolveName(pszHost);
        }
    } catch (...) {
        // The fields keep what they hold at this moment.
    }
}

void CSimpleSocket::TakeResolverError(int gaiError, int savedErrno)
{
    const SocketEntryPoints& s = Sockets();
    // A missing resolver entry has already set the last error to 120.
    errno = savedErrno;
    if (!(gaiError == EAI_SYSTEM && savedErrno == ENOSYS))
        s.pfn_WSASetLastError(static_cast<int>(WsaErrorFromGai(gaiError)));
    m_dwLastError = static_cast<DWORD>(s.pfn_WSAGetLastError());
}

void CSimpleSocket::ResolveName(const char* pszHost)
{
    const SocketEntryPoints& s = Sockets();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const int rc = s.pfn_getaddrinfo(pszHost, nullptr, &hints, &found);
    if (rc != 0 || !found) {
        TakeResolverError(rc != 0 ? rc : EAI_NONAME, errno);
        return;
    }
    std::unique_ptr<addrinfo, decltype(s.pfn_freeaddrinfo)> owner(found, s.pfn_freeaddrinfo);
    sockaddr_in first{};
    std::memcpy(&first, found->ai_addr, sizeof first);
    m_strHostAddress = DottedText(first.sin_addr);
    m_strHostName = found->ai_canonname ? found->ai_canonname : pszHost;
    // The resolver names no aliases; the name asked for is one when it is not the
    // official name.
    if (strcasecmp(pszHost, m_strHostName.c_str()) != 0)
        m_aliases.emplace_back(pszHost);
}

void CSimpleSocket::ResolveAddress(const char* pszHost)
{
    const SocketEntryPoints& s = Sockets();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = s.pfn_inet_addr(pszHost);
    char name[NI_MAXHOST];
    const int rc = s.pfn_getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                                     nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        TakeResolverError(rc, errno);
        return;
    }
    m_strHostName = name;
}
