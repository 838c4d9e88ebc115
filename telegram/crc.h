// CRC-16/X-25 (also known as CRC-16/IBM-SDLC) of the byte-stream frame: the check
// bytes that follow a telegram on links that move raw bytes. Pure; thread-safe.
#pragma once

#include "platform/base/types.h"

// Reflected polynomial 0x8408, initial value 0xFFFF, final complement.
// "123456789" gives 0x906E; n <= 0 gives 0x0000 (the complement of the initial value).
WORD ComputeCrc(const BYTE* bytes, int n);
