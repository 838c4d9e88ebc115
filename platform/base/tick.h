// Millisecond tick count on a monotonic clock, and sleeping. Thread-safe.
#pragma once

#include "platform/base/types.h"

// Milliseconds since an arbitrary start; wraps around after about 49.7 days, so
// compare tick counts with unsigned subtraction.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
