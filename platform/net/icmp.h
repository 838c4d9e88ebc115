// The ICMP echo service: one echo request to an IPv4 address, waited for with a
// time-out. An echo handle is used by one thread at a time; different handles may
// be used in parallel. The caller owns the handle it opened and closes it.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <utility>
#include <vector>

// IPv4 address in network byte order, as it lies in a packet.
using IPAddr = DWORD;

// Per-request IP settings. Ttl 0 means the system's default time-to-live; IP
// options themselves (OptionsSize > 0) are not supported and give IP_BAD_OPTION.
struct IP_OPTION_INFORMATION {
    BYTE Ttl;
    BYTE Tos;
    BYTE Flags;
    BYTE OptionsSize;
    BYTE* OptionsData;
};

// One reply record, at the start of the caller's reply buffer. Data points into
// that buffer, right behind the record; Options.Ttl is the reply's time-to-live.
struct ICMP_ECHO_REPLY {
    IPAddr Address;         // who answered (or reported the error)
    ULONG Status;           // IP_SUCCESS or an IP status number
    ULONG RoundTripTime;    // milliseconds
    USHORT DataSize;
    USHORT Reserved;
    void* Data;
    IP_OPTION_INFORMATION Options;
};

using IcmpHandle = void*;
inline const IcmpHandle INVALID_ICMP_HANDLE = reinterpret_cast<IcmpHandle>(~std::uintptr_t{0});

// Opens an echo handle. It uses an unprivileged ICMP datagram socket where
// net.ipv4.ping_group_range admits the caller, a raw ICMP socket otherwise (root
// or CAP_NET_RAW). When neither can be opened it returns INVALID_ICMP_HANDLE at
// once with the last error WSAEACCES (or the socket error of the failure).
IcmpHandle IcmpCreateFile();

// Closes a handle from IcmpCreateFile. FALSE with ERROR_INVALID_HANDLE for a
// handle that is not open.
BOOL IcmpCloseHandle(IcmpHandle handle);

// Sends one echo request carrying requestData to destination and waits at most
// timeout milliseconds for its answer. The reply buffer must hold one
// ICMP_ECHO_REPLY plus requestSize bytes.
// Returns 1 when the destination answered: the record is filled, the echoed data
// copied behind it. Returns 0 otherwise with the IP status as the last error:
// IP_REQ_TIMED_OUT, IP_DEST_NET_UNREACHABLE, IP_DEST_HOST_UNREACHABLE, ... for
// an error report from the network (the record then names the reporter),
// IP_BAD_DESTINATION for a broadcast, multicast or unspecified address (nothing
// is sent), IP_BUFF_TOO_SMALL, ERROR_INVALID_HANDLE.
DWORD IcmpSendEcho(IcmpHandle handle, IPAddr destination, const void* requestData, WORD requestSize,
                   const IP_OPTION_INFORMATION* requestOptions, void* replyBuffer, DWORD replySize,
                   DWORD timeout);

// Which kind of socket a handle sends with (for diagnostics).
enum class IcmpSocketKind { none, datagram, raw };
IcmpSocketKind GetIcmpSocketKind(IcmpHandle handle);
// IcmpCreateFile starts with the kind that opened last (a datagram socket first, a
// raw one once datagram sockets were refused). After a change of network namespace
// or of privileges this makes it try a datagram socket first again.
void ForgetIcmpSocketKind();

// The entry points' types, for callers that bind them by name.
using PFN_IcmpCreateFile = IcmpHandle (*)();
using PFN_IcmpCloseHandle = BOOL (*)(IcmpHandle);
using PFN_IcmpSendEcho = DWORD (*)(IcmpHandle, IPAddr, const void*, WORD, const IP_OPTION_INFORMATION*,
                                   void*, DWORD, DWORD);

// The echo service as a library bound by name at run time, as callers on the
// original platform bind "ICMP.DLL", so that a caller copes with its absence.
// "ICMP.DLL" (any case) is this service; further libraries can be registered
// under other names (stand-ins in tests). Thread-safe.
using IcmpProc = void (*)();
using IcmpLibrary = const struct IcmpLibraryTable*;

// The library of that name, or null with the last error 126 (module not found).
IcmpLibrary LoadIcmpLibrary(const char* name);
// The entry point of that name, or null with the last error 127 (not found).
// Cast the result to the entry point's PFN_ type before calling it.
IcmpProc GetIcmpProcAddress(IcmpLibrary library, const char* name);
void FreeIcmpLibrary(IcmpLibrary library);

// Makes a table of entry points loadable under name, replacing one of that name;
// an empty list removes it. Libraries loaded before keep their entry points.
void RegisterIcmpLibrary(const std::string& name, std::vector<std::pair<std::string, IcmpProc>> entries);
