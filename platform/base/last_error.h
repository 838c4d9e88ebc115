// The per-thread last error code of the original platform. Every thread has its
// own value; the sockets' error (WSA...) and the system's share it, as they do there.
#pragma once

#include "platform/base/types.h"

void SetLastError(DWORD code);
DWORD GetLastError();
inline void WSASetLastError(int code) { SetLastError(static_cast<DWORD>(code)); }
inline int WSAGetLastError() { return static_cast<int>(GetLastError()); }
