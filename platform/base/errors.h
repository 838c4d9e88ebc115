// Error numbers of the original platform that the control reports (Windows
// Sockets, ICMP status, a few system codes) and the mapping from errno.
// Header and errors.cpp; no state.
#pragma once

#include "platform/base/types.h"

// System error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
// The settings could not be stored ("the configuration registry key could not be
// written"): Open's error after a refused write of the connection settings.
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;

// Windows Sockets error codes.
inline constexpr DWORD WSAEINTR = 10004;
inline constexpr DWORD WSAEBADF = 10009;
inline constexpr DWORD WSAEACCES = 10013;
inline constexpr DWORD WSAEFAULT = 10014;
inline constexpr DWORD WSAEINVAL = 10022;
inline constexpr DWORD WSAEMFILE = 10024;
inline constexpr DWORD WSAEWOULDBLOCK = 10035;
inline constexpr DWORD WSAEINPROGRESS = 10036;
inline constexpr DWORD WSAEALREADY = 10037;
inline constexpr DWORD WSAENOTSOCK = 10038;
inline constexpr DWORD WSAEMSGSIZE = 10040;
inline constexpr DWORD WSAEAFNOSUPPORT = 10047;
inline constexpr DWORD WSAEADDRINUSE = 10048;
inline constexpr DWORD WSAEADDRNOTAVAIL = 10049;
inline constexpr DWORD WSAENETDOWN = 10050;
inline constexpr DWORD WSAENETUNREACH = 10051;
inline constexpr DWORD WSAECONNABORTED = 10053;
inline constexpr DWORD WSAECONNRESET = 10054;
inline constexpr DWORD WSAENOBUFS = 10055;
inline constexpr DWORD WSAEISCONN = 10056;
inline constexpr DWORD WSAENOTCONN = 10057;
inline constexpr DWORD WSAESHUTDOWN = 10058;
inline constexpr DWORD WSAETIMEDOUT = 10060;
inline constexpr DWORD WSAECONNREFUSED = 10061;
inline constexpr DWORD WSAEHOSTUNREACH = 10065;
inline constexpr DWORD WSAHOST_NOT_FOUND = 11001;
inline constexpr DWORD WSATRY_AGAIN = 11002;
inline constexpr DWORD WSANO_RECOVERY = 11003;
inline constexpr DWORD WSANO_DATA = 11004;

// ICMP echo status numbers.
inline constexpr DWORD IP_SUCCESS = 0;
inline constexpr DWORD IP_BUFF_TOO_SMALL = 11001;
inline constexpr DWORD IP_DEST_NET_UNREACHABLE = 11002;
inline constexpr DWORD IP_DEST_HOST_UNREACHABLE = 11003;
inline constexpr DWORD IP_DEST_PROT_UNREACHABLE = 11004;
inline constexpr DWORD IP_DEST_PORT_UNREACHABLE = 11005;
inline constexpr DWORD IP_NO_RESOURCES = 11006;
inline constexpr DWORD IP_BAD_OPTION = 11007;
inline constexpr DWORD IP_HW_ERROR = 11008;
inline constexpr DWORD IP_PACKET_TOO_BIG = 11009;
inline constexpr DWORD IP_REQ_TIMED_OUT = 11010;
inline constexpr DWORD IP_BAD_REQ = 11011;
inline constexpr DWORD IP_BAD_ROUTE = 11012;
inline constexpr DWORD IP_TTL_EXPIRED_TRANSIT = 11013;
inline constexpr DWORD IP_TTL_EXPIRED_REASSEM = 11014;
inline constexpr DWORD IP_PARAM_PROBLEM = 11015;
inline constexpr DWORD IP_SOURCE_QUENCH = 11016;
inline constexpr DWORD IP_OPTION_TOO_BIG = 11017;
inline constexpr DWORD IP_BAD_DESTINATION = 11018;
inline constexpr DWORD IP_ADDR_DELETED = 11019;
inline constexpr DWORD IP_SPEC_MTU_CHANGE = 11020;
inline constexpr DWORD IP_MTU_CHANGE = 11021;
inline constexpr DWORD IP_GENERAL_FAILURE = 11050;
inline constexpr DWORD IP_PENDING = 11255;

// The Windows Sockets number for an errno value (EAGAIN -> 10035, ECONNRESET ->
// 10054, ...). Values without a counterpart map to 10000 + errno.
DWORD WsaErrorFromErrno(int err);

// The Windows Sockets number for a getaddrinfo() result (EAI_NONAME -> 11001, ...).
DWORD WsaErrorFromGai(int gaiError);
