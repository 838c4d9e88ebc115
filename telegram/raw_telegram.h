// The raw data telegram (type 249, start byte 0xF9): a block of bytes whose length is
// a 16-bit number at the start of its own data, not limited to 255 bytes.
// One thread at a time; owns its buffer like every telegram.
#pragma once

#include "telegram/basic_telegram.h"

// Layout: [0..1] length N (16-bit little-endian, these two bytes included), [2..N-1] data.
class CRawDataTransmitTelegram : public CBasicTelegram {
public:
    static constexpr BYTE START_BYTE = 0xF9;
    static constexpr int TYPE = 249;
    // Capacity a reader of the record stream starts with.
    static constexpr int RECEIVE_CAPACITY = 2048;
    static constexpr int MAX_LENGTH = 0xFFFF;

    // Allocates the capacity and sets the length to 0.
    explicit CRawDataTransmitTelegram(int capacity = RECEIVE_CAPACITY);

    BYTE GetStartByte() const override;   // 0xF9
    int GetType() const override;         // 249
    int GetLength() const override;       // the 16-bit length at offset 0
    void SetLength(int n) override;       // writes n as 16-bit little-endian at offset 0
    // Byte stream: F9 F9 F9 F9 and the N bytes, up to three attempts while the interface
    // is open, each waiting 5000 ms for the acknowledgement (m_evAck is not reset).
    bool Transmit(CCommInterface& iface, BOOL& notAcknowledged) override;
    // Same class and capacity (also after the buffer grew), same bytes.
    std::unique_ptr<CBasicTelegram> Clone() const override;
    // Stream: N (32-bit), N again (32-bit), the N bytes. Loading a length above the
    // capacity grows the buffer to exactly N. A length above 65535, or two lengths
    // that disagree, cannot be a raw telegram: CArchiveException(badRecord) is
    // thrown before anything is allocated.
    void Serialize(CArchive& ar) override;
    // Reads the rest of the preamble (one F9 has been read) and the telegram, all within
    // 2500 ms; grows the buffer to N + 8 for a longer telegram. Always answers with an
    // acknowledgement telegram through Send: 1 delivered (true), 2 refused (false) for a
    // wrong preamble, a late telegram or a length below 9.
    bool Receive(CCommInterface& iface) override;
    int GetMaxLength() const override;    // min(65535, buffer)

    // Loaded from a record: the length at offset 0 equals the count N that came with
    // it on the stream. A record whose raw telegram disagrees is consumed but dropped.
    bool MatchesLoadedCount() const { return m_nLoadedCount >= 0 && GetLength() == m_nLoadedCount; }

private:
    int m_nLoadedCount = -1;   // N of the last load, -1 before any
};
