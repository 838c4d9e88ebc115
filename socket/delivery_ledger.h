// The account of what one connection was given to send, like TCP's own send queue:
// for every record, where it ends in the outgoing stream, with its kind, its time and
// a copy of its telegram, kept until the peer's TCP has acknowledged all its bytes.
// At the end of the connection what is left is handed over whole: the telegrams the
// host was told were sent but that never reached the peer's TCP.
// Not thread-safe: the socket that owns it guards it (its send-queue lock).
#pragma once

#include "comm/connection_end.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class CTcpIpTelegram;

class CDeliveryLedger {
public:
    // Copies of unconfirmed telegrams kept at most (their storage); past it only the
    // kind and time of further ones are kept, until acknowledgements make room. Room
    // for what the send queue may hold (4 MiB) and what the kernel's send buffer takes
    // before a connection to a peer that stopped reading gives up.
    static constexpr std::size_t MAX_COPIED_BYTES = 16u << 20;
    // Records appended between two questions to the kernel (TcpBytesAcked).
    static constexpr unsigned ASK_EVERY = 64;

    // Before the first record: the kernel's count of acknowledged bytes then (the
    // SYN's one on the connecting side), so that later counts become stream offsets.
    void Start(std::uint64_t ackedAtStart);
    // A record accepted for sending, in stream order: its bytes (StoredSize) follow
    // those of every record appended before. A close notice only moves the offset.
    void Append(const CTcpIpTelegram& record);
    // The kernel's count now: every record acknowledged whole leaves the account.
    void Acknowledged(std::uint64_t ackedTotal);
    // Enough records appended since the last count to ask the kernel again.
    bool WantsAcknowledgements() const { return m_sinceCounted >= ASK_EVERY; }
    // The records not acknowledged whole, oldest first; the account is empty after.
    std::vector<UnconfirmedTelegram> TakeUnconfirmed();

    // Bytes appended to the stream so far.
    std::uint64_t StreamEnd() const { return m_end; }

private:
    struct Entry {
        std::uint64_t end;  // stream offset just past the record's last byte
        BYTE type;
        BYTE code;
        std::chrono::system_clock::time_point sent;
        std::unique_ptr<CBasicTelegram> copy;  // null past MAX_COPIED_BYTES
        std::size_t copied;                    // what the copy counts against the bound
    };

    std::deque<Entry> m_entries;
    std::uint64_t m_ackedAtStart = 0;
    std::uint64_t m_end = 0;
    std::size_t m_copiedBytes = 0;
    unsigned m_sinceCounted = 0;
};
