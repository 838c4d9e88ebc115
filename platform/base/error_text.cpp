// The table of error texts. Numbers above 10000 without an entry of their own are
// 10000 + errno (see WsaErrorFromErrno) and get errno's own text.
#include "platform/base/error_text.h"

#include <array>
#include <cctype>
#include <cstring>

namespace {

using O = ErrorOrigin;

// The codes are written as plain numbers, not tied to the constants in errors.h, so a constant
// added there needs its own row here to get a text. Rows stay in ascending order, with the Sockets
// row before the Echo row for 11001 to 11004, because ErrorTexts promises that order to its
// callers. The lookup in ErrorText does not depend on it, but it does expect at most one row per
// code and origin: of two such rows the later would win.
constexpr std::array kEntries = std::to_array<ErrorTextEntry>({
    {0, O::Sockets, "ERROR_SUCCESS", "no error"},
    {6, O::Sockets, "ERROR_INVALID_HANDLE", "no ICMP socket could be opened"},
    {8, O::Sockets, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {120, O::Sockets, "ERROR_CALL_NOT_IMPLEMENTED", "the sockets library lacks this function"},
    {126, O::Sockets, "ERROR_MOD_NOT_FOUND", "the ICMP echo library is not available"},
    {127, O::Sockets, "ERROR_PROC_NOT_FOUND", "the ICMP echo library lacks a function"},
    {487, O::Sockets, "ERROR_INVALID_ADDRESS", "the ICMP echo service is not available"},
    {1013, O::Sockets, "ERROR_CANTWRITE", "the connection settings were refused and not stored"},
    {1064, O::Sockets, "ERROR_EXCEPTION_IN_SERVICE", "the ICMP echo failed unexpectedly"},
    {10004, O::Sockets, "WSAEINTR", "call interrupted"},
    {10009, O::Sockets, "WSAEBADF", "bad descriptor"},
    {10013, O::Sockets, "WSAEACCES", "permission denied"},
    {10014, O::Sockets, "WSAEFAULT", "bad address pointer"},
    {10022, O::Sockets, "WSAEINVAL", "invalid argument"},
    {10024, O::Sockets, "WSAEMFILE", "too many open files"},
    {10035, O::Sockets, "WSAEWOULDBLOCK", "operation would block"},
    {10036, O::Sockets, "WSAEINPROGRESS", "operation in progress"},
    {10037, O::Sockets, "WSAEALREADY", "operation already in progress"},
    {10038, O::Sockets, "WSAENOTSOCK", "not a socket"},
    {10040, O::Sockets, "WSAEMSGSIZE", "message too long"},
    {10047, O::Sockets, "WSAEAFNOSUPPORT", "address family not supported"},
    {10048, O::Sockets, "WSAEADDRINUSE", "address already in use"},
    {10049, O::Sockets, "WSAEADDRNOTAVAIL", "address not available"},
    {10050, O::Sockets, "WSAENETDOWN", "network is down"},
    {10051, O::Sockets, "WSAENETUNREACH", "network unreachable"},
    {10053, O::Sockets, "WSAECONNABORTED", "connection aborted or timed out"},
    {10054, O::Sockets, "WSAECONNRESET", "connection reset by the peer"},
    {10055, O::Sockets, "WSAENOBUFS", "no buffer space"},
    {10056, O::Sockets, "WSAEISCONN", "already connected"},
    {10057, O::Sockets, "WSAENOTCONN", "not connected"},
    {10058, O::Sockets, "WSAESHUTDOWN", "connection shut down"},
    {10060, O::Sockets, "WSAETIMEDOUT", "connection timed out"},
    {10061, O::Sockets, "WSAECONNREFUSED", "connection refused"},
    {10065, O::Sockets, "WSAEHOSTUNREACH", "host unreachable"},
    {11001, O::Sockets, "WSAHOST_NOT_FOUND", "host name not found"},
    {11001, O::Echo, "IP_BUFF_TOO_SMALL", "reply buffer too small"},
    {11002, O::Sockets, "WSATRY_AGAIN", "name lookup failed for now"},
    {11002, O::Echo, "IP_DEST_NET_UNREACHABLE", "network unreachable"},
    {11003, O::Sockets, "WSANO_RECOVERY", "name lookup failed"},
    {11003, O::Echo, "IP_DEST_HOST_UNREACHABLE", "host unreachable"},
    {11004, O::Sockets, "WSANO_DATA", "name has no address"},
    {11004, O::Echo, "IP_DEST_PROT_UNREACHABLE", "protocol unreachable"},
    {11005, O::Echo, "IP_DEST_PORT_UNREACHABLE", "port unreachable"},
    {11006, O::Echo, "IP_NO_RESOURCES", "out of resources"},
    {11007, O::Echo, "IP_BAD_OPTION", "bad IP option"},
    {11008, O::Echo, "IP_HW_ERROR", "hardware error"},
    {11009, O::Echo, "IP_PACKET_TOO_BIG", "packet too big"},
    {11010, O::Echo, "IP_REQ_TIMED_OUT", "no echo reply in time"},
    {11011, O::Echo, "IP_BAD_REQ", "bad echo request"},
    {11012, O::Echo, "IP_BAD_ROUTE", "bad route"},
    {11013, O::Echo, "IP_TTL_EXPIRED_TRANSIT", "time to live expired in transit"},
    {11014, O::Echo, "IP_TTL_EXPIRED_REASSEM", "time to live expired during reassembly"},
    {11015, O::Echo, "IP_PARAM_PROBLEM", "IP parameter problem"},
    {11016, O::Echo, "IP_SOURCE_QUENCH", "source quench"},
    {11017, O::Echo, "IP_OPTION_TOO_BIG", "IP option too big"},
    {11018, O::Echo, "IP_BAD_DESTINATION", "bad destination address"},
    {11019, O::Echo, "IP_ADDR_DELETED", "address deleted"},
    {11020, O::Echo, "IP_SPEC_MTU_CHANGE", "MTU changed"},
    {11021, O::Echo, "IP_MTU_CHANGE", "MTU changed"},
    {11050, O::Echo, "IP_GENERAL_FAILURE", "general failure of the echo"},
    {11255, O::Echo, "IP_PENDING", "echo still pending"},
});

} // namespace

// The span looks straight into the constant table, so it copies nothing and stays valid for the
// whole run of the program.
std::span<const ErrorTextEntry> ErrorTexts()
{
    return kEntries;
}

// Looks in the table first, then tries errno's own description, and last falls back to the bare
// number, so the result is never empty. The origin matters only for a number that has both a
// Sockets and an Echo row. For any other number it is ignored: 10061 asked for as Echo still gives
// "connection refused".
std::string ErrorText(DWORD code, ErrorOrigin origin)
{
    const ErrorTextEntry* sockets = nullptr;
    const ErrorTextEntry* echo = nullptr;
    // The scan does not stop at the first match, since a shared number has a second row to find.
    // 11003 fills both pointers, 10061 only sockets, 11010 only echo, and 10002 neither.
    for (const ErrorTextEntry& entry : kEntries) {
        if (entry.code == code)
            (entry.origin == ErrorOrigin::Echo ? echo : sockets) = &entry;
    }
    if (sockets && echo) {
        // Each origin returns here. There is no default, so an enumerator added later would drop
        // through to the lines below and get the Sockets reading.
        switch (origin) {
        case ErrorOrigin::Sockets: return std::string(sockets->text);
        case ErrorOrigin::Echo: return std::string(echo->text);
        // The echo reading comes first: 11001 gives "reply buffer too small, or host name not
        // found".
        case ErrorOrigin::Any: return std::string(echo->text) + ", or " + std::string(sockets->text);
        }
    }
    // At most one pointer is set by now, so the choice between them just picks the one that was
    // found.
    if (sockets || echo)
        return std::string((sockets ? sockets : echo)->text);
    // 10000 + errno for what Windows Sockets has no number of its own.
    if (code > 10000 && code < 10000 + 4096) {
        // strerrordesc_np: errno's description without a per-thread buffer; null
        // for a number that is no errno value.
        if (const char* text = strerrordesc_np(static_cast<int>(code - 10000)); text && *text) {
            // A copy is needed because the description is constant text owned by the C library.
            // With Linux numbering, 10002 is errno 2 and becomes "no such file or directory".
            std::string lower(text);
            // Lowering the first letter matches the style of the table's texts. The cast to
            // unsigned char keeps a negative char away from tolower, where it would be undefined.
            lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
            return lower;
        }
    }
    // Reached by unlisted numbers up to and including 10000, by those from 14096 on, and by those
    // between that the C library has no description for: 5 gives "error 5".
    return "error " + std::to_string(code);
}
