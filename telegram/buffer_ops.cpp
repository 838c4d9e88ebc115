#include "telegram/buffer_ops.h"

#include <cstring>

// Not inlined, nor analysed across the call: the caller's knowledge of the size must
// not reach the memcpy and memset here.
#if defined(__clang__)
#define VEXLO_OPAQUE_CALL __attribute__((noinline))
#else
#define VEXLO_OPAQUE_CALL __attribute__((noipa))
#endif

VEXLO_OPAQUE_CALL void CopyTelegramBytes(BYTE* to, const BYTE* from, std::size_t count)
{
    std::memcpy(to, from, count);
}

VEXLO_OPAQUE_CALL void ZeroTelegramBytes(BYTE* bytes, std::size_t count)
{
    std::memset(bytes, 0, count);
}
