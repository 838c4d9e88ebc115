// What the system's resolver itself reports for a lookup, as a Windows Sockets
// number, so that tests can expect exactly the error SetHost and Ping pass on.
#pragma once

#include "platform/base/types.h"

// 0 when the name resolves to an IPv4 address.
DWORD ResolverErrorForName(const char* name);
// 0 when the dotted address has a name.
DWORD ResolverErrorForAddress(const char* dotted);
