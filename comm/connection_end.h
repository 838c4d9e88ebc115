// How a connection ended, as the host may ask after TcpIpConnectionClosed: the reason
// (a CLOSE_* value), the error number, and the telegrams that were handed to the
// connection but whose bytes the peer's TCP never acknowledged, oldest first.
// "Acknowledged" means the bytes reached the peer's TCP, not that the peer's program
// handled them. Made by the connection's thread or the link, then immutable: shared
// between threads only as a pointer to const.
#pragma once

#include "platform/base/types.h"
#include "telegram/basic_telegram.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

struct UnconfirmedTelegram {
    // A copy of what was sent; null when the connection held more unconfirmed
    // telegrams than it keeps copies of (only their kind and time are known then).
    std::shared_ptr<const CBasicTelegram> telegram;
    BYTE type = 0;  // header byte 5
    BYTE code = 0;  // first payload byte (offset 6), the message code
    std::chrono::system_clock::time_point sent;
};

struct ConnectionEnd {
    std::uint32_t serial = 0;  // one per connection the link made, from 1
    BYTE reason = 0;
    DWORD error = 0;
    // Still being delivered: this side closed and the connection's thread is writing
    // what was queued and waiting for the peer's acknowledgements; the final list
    // follows with a CMD_LINK_DELIVERY report.
    bool deliveryPending = false;
    std::vector<UnconfirmedTelegram> unconfirmed;
};
