// How far the peer's TCP has acknowledged a connection's outgoing stream, as the
// kernel counts it. Any thread; the descriptor must stay open during the call.
#pragma once

#include <cstdint>

// The kernel's count of acknowledged bytes (on the connecting side the SYN counts as
// one). FALSE when the descriptor is not a TCP socket or the kernel cannot tell.
bool TcpBytesAcked(int fd, std::uint64_t& acked);
