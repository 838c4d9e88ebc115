// Short texts in words for the error numbers this system reports: Windows Sockets
// numbers, the resolver's numbers, ICMP echo statuses and the few system numbers.
// One table for the host, the programs and docs/operating.md. Immutable; any thread.
#pragma once

#include "platform/base/types.h"

#include <span>
#include <string>
#include <string_view>

// Which numbering a number belongs to. 11001 to 11004 are both the resolver's
// Windows Sockets numbers (host not found, ...) and echo statuses (buffer too small,
// network unreachable, ...); everywhere else the numberings do not overlap.
enum class ErrorOrigin {
    Any,      // not known: a shared number gets both readings
    Sockets,  // Windows Sockets, the resolver or the system
    Echo,     // an ICMP echo status
};

struct ErrorTextEntry {
    DWORD code;
    ErrorOrigin origin;     // Sockets or Echo
    std::string_view name;  // the constant's name, e.g. "WSAECONNREFUSED"
    std::string_view text;  // lower case, no full stop, e.g. "connection refused"
};

// Every entry, ordered by number (for a shared number the Sockets entry first).
std::span<const ErrorTextEntry> ErrorTexts();

// The text for a number: "connection refused" for 10061. A number the table does not
// list gives "error <number>"; 0 gives "no error". For a shared number and origin Any
// both readings are joined: "host unreachable, or name lookup failed".
std::string ErrorText(DWORD code, ErrorOrigin origin = ErrorOrigin::Any);
