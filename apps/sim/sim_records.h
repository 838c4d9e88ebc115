// Records of the TCP stream on plain bytes, for the simulator and the decoder: one
// record parsed off the front of a byte buffer, and telegrams encoded as records.
// Pure functions over the caller's bytes; any thread.
#pragma once

#include "platform/base/types.h"
#include "telegram/tcpip_telegram.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The largest record the stream can carry: a raw telegram of 65535 bytes behind the
// nine bytes of the record head, its start byte and its two 32-bit counts. A buffer
// that holds this many bytes without a complete record holds garbage.
inline constexpr std::size_t kMaxRecordBytes = 9 + 1 + 8 + 65535;

enum class RecordStatus {
    Complete,    // a record was parsed; consumed tells its size
    Incomplete,  // the bytes end inside a record: wait for more (or the input was cut)
    Bad,         // the bytes cannot be a record; nothing after them can be trusted
};

struct RecordParse {
    RecordStatus status = RecordStatus::Incomplete;
    std::size_t consumed = 0;                // Complete: bytes of this record
    std::unique_ptr<CTcpIpTelegram> record;  // Complete
    // Complete, but the record's telegram was consumed and dropped (a type without a
    // class, a length below the header, a raw telegram whose own length disagrees):
    // what it was, e.g. "telegram of type 111 (no class)". Empty otherwise.
    std::string dropped;
    std::string error;  // Bad: what is wrong
};

// Parses the record at the front of bytes. Stricter than a link's reader: a record
// head whose notice is not 0 or 1, or whose content is not 1 or 2, is Bad (no peer
// writes those; they are what garbage looks like), besides what the record's own
// loading rejects (start byte, lengths).
RecordParse ParseRecord(std::span<const BYTE> bytes);

// An ordinary record carrying a copy of the telegram, as bytes on the stream.
std::vector<BYTE> EncodeRecord(const CBasicTelegram& telegram);

// A close notice with the given reason (nine bytes).
std::vector<BYTE> EncodeCloseNotice(BYTE reason);
