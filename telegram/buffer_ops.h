// Copies and fills of telegram buffers (a few hundred bytes) through the C library's
// vectorised memcpy and memset. Inlined where the compiler knows the size, or only a
// bound of it, it picks a string instruction (rep movs / rep stos) whose start-up
// costs more than the whole vectorised operation on buffers of this size; these
// calls keep it from doing so.
#pragma once

#include "platform/base/types.h"

#include <cstddef>

void CopyTelegramBytes(BYTE* to, const BYTE* from, std::size_t count);
void ZeroTelegramBytes(BYTE* bytes, std::size_t count);
