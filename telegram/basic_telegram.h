// The telegram objects every subsystem builds, queues and reads: CBasicTelegram owns
// the byte buffer, CQMXStyleTelegram gives the six-byte header its meaning.
// A telegram is used by one thread at a time and owns its buffer; it crosses an
// ownership boundary only as a Clone (queues hold clones, never the caller's object).
#pragma once

#include "platform/base/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CCommInterface;
class CArchive;

// The first bytes of a telegram being made from received ones: count (at most the
// capacity) bytes at bytes; the rest of the new buffer is zero.
struct ReceivedBytes {
    const BYTE* bytes;
    std::size_t count;
};

// Root of the telegram classes: a buffer of m_nCapacity telegram bytes starting at
// m_pData, with one more writable byte in front of byte 0 (m_pData[-1]) where the
// byte-stream frame puts its start byte, so a frame is written in one piece.
//
// Field operations count offsets and cursors from m_pData. They are bounded:
// - a read (load) never looks past the readable data, min(GetLength(), buffer);
//   a field that would reach past it reads as zero or as an empty text, and the
//   cursor moves exactly as if it had been read;
// - a write (store) is done only when the whole field fits within GetMaxLength()
//   (255 for header-based telegrams, the length byte's range); a field that does
//   not fit is not written and does not grow the length, but the cursor moves on.
// With grow set, a written field raises the length by its size (GetLength/SetLength),
// wherever it was written, never beyond GetMaxLength().
class CBasicTelegram {
public:
    static constexpr int DEFAULT_CAPACITY = 300;

    CBasicTelegram();
    explicit CBasicTelegram(int capacity);
    // Capacity DEFAULT_CAPACITY, filled from first: the same object as a new telegram
    // the bytes are then copied into, without zeroing them first.
    explicit CBasicTelegram(ReceivedBytes first);
    virtual ~CBasicTelegram();

    CBasicTelegram(const CBasicTelegram&) = delete;
    CBasicTelegram& operator=(const CBasicTelegram&) = delete;

    // Every telegram object, of any class, lives in recycled storage (telegram_pool.h):
    // telegrams are made on one thread and destroyed on another all the time.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

    // --- Virtual operations (slot order of the original class) ---
    virtual BYTE GetStartByte() const;   // 0 here: no reader accepts a plain telegram
    virtual int GetType() const;         // 0 here
    virtual int GetLength() const;       // m_nCapacity here
    virtual void SetLength(int n);       // does nothing here
    // Byte-stream sending with acknowledgement. Here: returns true at once, sends nothing.
    virtual bool Transmit(CCommInterface& iface, BOOL& notAcknowledged);
    // A new telegram of the same class with the same bytes; the caller owns it.
    virtual std::unique_ptr<CBasicTelegram> Clone() const;
    // Writes or reads the telegram on a record stream: 32-bit length, then the bytes.
    virtual void Serialize(CArchive& ar);
    // Byte-stream reception. Here: returns false, reads nothing.
    virtual bool Receive(CCommInterface& iface);

    // The largest length this telegram can describe within its buffer; field writes
    // stay below it. Here: the buffer size.
    virtual int GetMaxLength() const;

    // --- Buffer ---
    // Releases any buffer and provides capacity + 1 zeroed bytes (m_pData = start + 1):
    // up to DEFAULT_CAPACITY inside the object itself, larger ones on the heap.
    void Allocate(int capacity);
    // Releases the buffer; m_pData becomes null and the capacity 0.
    void FreeBuffer();
    // Takes over the source's capacity and its GetLength() bytes (when that is not
    // larger than the source's capacity). A buffer smaller than the source's capacity
    // is reallocated first, so a copy never writes past this telegram's buffer.
    virtual void CopyFrom(const CBasicTelegram& src);

    // --- Field operations ---
    void PutBytes(int offset, const void* src, int count, bool grow);
    // Copies the text and its terminating zero; grow adds strlen + 1.
    void PutCString(int offset, const char* text, bool grow);
    // store: writes value at cursor; load: reads it (0 outside the data). cursor += 1.
    void ExchangeByte(int& cursor, BYTE& value, bool store, bool grow);
    // size 1..4 bytes, least significant first unless msbFirst; loads sign-extend
    // from size bytes. cursor += size. Sizes outside 1..4 do nothing (cursor unchanged).
    void ExchangeInt(int& cursor, int32_t& value, bool store, int size, bool msbFirst, bool grow);
    // Count byte + text (raw Windows-1252 bytes), no terminator.
    // store: trims the caller's text at both ends unless keepBlanks, clips it to
    //   maxLength and so that the field ends by offset 254, writes count and bytes.
    // load: a count of 0, above maxLength, or reaching past the data gives an empty
    //   text; the cursor moves past the count and the announced bytes in every case.
    void ExchangeString(int& cursor, std::string& text, bool store, BYTE maxLength, bool grow,
                        bool keepBlanks);

    // Eight-byte date fields (IEEE-754 double, little-endian). PutDouble writes the
    // eight bytes at cursor with PutBytes and advances by 8; ReadDouble reads them
    // (0.0 when they reach past the data) and advances by 8.
    void PutDouble(int& cursor, double value, bool grow);
    double ReadDouble(int& cursor) const;

    // Byte at offset, 0 outside the readable data.
    BYTE GetByteAt(int offset) const;
    // Bytes a reader may look at: GetLength() clipped to the buffer.
    int GetReadableLength() const;

    BYTE* m_pData = nullptr;   // byte 0 of the telegram; m_pData[-1] is the reserved byte
    int32_t m_nCapacity = 0;   // telegram bytes the buffer holds

    // The object is a CQMXStyleTelegram (of any subclass). Receivers ask this for every
    // telegram: a dynamic_cast across the libraries compares type names.
    bool IsHeaderBased() const { return m_bHeaderBased; }

protected:
    // Telegram bytes actually allocated behind m_pData (never less than is safe to touch).
    int BufferSize() const;
    bool FitsForRead(int offset, int count) const;
    bool FitsForWrite(int offset, int count) const;
    // Set by the header-based class's constructor only.
    bool m_bHeaderBased = false;
    // GetLength, GetMaxLength and SetLength without a virtual call for the
    // header-based family, whose overrides are final: the field operations ask for
    // every field.
    int LengthNow() const;
    // GetReadableLength of a telegram outside the header-based family.
    int OtherReadableLength() const;
    int MaxLengthNow() const;
    void SetLengthNow(int n);
    // Raises the length by count after a write, clipped to GetMaxLength().
    void GrowBy(int count);
    // Bounded single-byte write used by header setters.
    void SetByteAt(int offset, BYTE value);

private:
    // m_nAllocated + 1 bytes, m_pData one byte in: m_inline for every telegram of the
    // header-based family (so building or receiving one touches no heap), m_allocation
    // above that.
    std::unique_ptr<BYTE[]> m_allocation;
    int m_nAllocated = 0;
    alignas(8) BYTE m_inline[DEFAULT_CAPACITY + 1];
};

// Header-based telegram. Layout: [0] address, [1] studio, [2] 3, [3] 0, [4] length
// (header included, at most 255), [5] type, [6..] payload. m_dwDelay travels with it
// on the record stream and is the pause after a byte-stream transmission.
class CQMXStyleTelegram : public CBasicTelegram {
public:
    static constexpr int HEADER_SIZE = 6;
    static constexpr int MAX_LENGTH = 255;
    static constexpr BYTE START_BYTE = 0xFE;

    // Capacity 300, length byte 0, m_dwDelay 0.
    CQMXStyleTelegram();
    // Capacity 300, the header and payload from first (the length byte among them),
    // m_dwDelay 0.
    explicit CQMXStyleTelegram(ReceivedBytes first);

    BYTE GetStartByte() const override;   // 0xFE
    int GetType() const final;            // header byte 5
    int GetLength() const final;          // header byte 4
    void SetLength(int n) final;          // header byte 4 := low eight bits of n
    // Byte-stream sending with acknowledgement: up to three attempts while the
    // interface is open, each resetting m_evAck and m_byAckResult, writing the frame
    // and (when m_bAckExpected) waiting m_dwAckTimeout for the peer's answer.
    // Success pauses m_dwDelay. notAcknowledged: the last attempt timed out or was refused.
    bool Transmit(CCommInterface& iface, BOOL& notAcknowledged) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
    // Adds the 32-bit m_dwDelay behind the bytes. Final: a record reads and writes
    // these bytes itself when they fit the archive's buffer (CTcpIpTelegram).
    void Serialize(CArchive& ar) final;
    // Reads one frame whose start byte has been read: five bytes, then the rest and the
    // CRC, each part within its own 2000 ms. True: a telegram to deliver (answered with
    // an acknowledgement when m_bSendAcks). False: late (no answer), bad CRC or length
    // below 6 (refused when m_bSendAcks), or an acknowledgement from the peer (stored
    // in m_byAckResult, m_evAck signalled).
    bool Receive(CCommInterface& iface) override;
    int GetMaxLength() const final;       // min(255, buffer)
    // Also copies m_dwDelay when the source is header-based.
    void CopyFrom(const CBasicTelegram& src) override;

    // Writes header bytes 0..3; nothing here, each subclass has its own.
    virtual void InitHeader(BYTE studio);
    // Writes FE, the GetLength() bytes, CRC low, CRC high in one WriteBytes of L + 3
    // (start byte in m_pData[-1], CRC behind the telegram); returns its result.
    virtual int SendFrame(CCommInterface& iface);

    // Overwrites the type byte (callers that need another type than the builder's).
    void SetType(int type);
    // Type 110, payload c, p1..p5, length 12, m_dwDelay 0 (after InitHeader(0)).
    void SetPc2PcData(BYTE c, BYTE p1, BYTE p2, BYTE p3, BYTE p4, BYTE p5);

    DWORD m_dwDelay = 0;
};

// The readers asked for every field of every received telegram, inline: a call for
// each would cost more than the answer.
inline int CBasicTelegram::BufferSize() const
{
    return m_pData ? (m_nCapacity < 0 ? 0 : m_nCapacity < m_nAllocated ? m_nCapacity : m_nAllocated) : 0;
}
inline int CQMXStyleTelegram::GetType() const { return BufferSize() > 5 ? m_pData[5] : 0; }
inline int CQMXStyleTelegram::GetLength() const { return BufferSize() > 4 ? m_pData[4] : 0; }
inline int CBasicTelegram::LengthNow() const
{
    return m_bHeaderBased ? static_cast<const CQMXStyleTelegram*>(this)->CQMXStyleTelegram::GetLength() : GetLength();
}
inline int CBasicTelegram::GetReadableLength() const
{
    // Header-based: the length byte, clipped to the buffer; other classes answer with
    // their own length.
    if (!m_bHeaderBased)
        return OtherReadableLength();
    const int buffer = BufferSize();
    const int length = buffer > 4 ? m_pData[4] : 0;
    return length < buffer ? length : buffer;
}
inline bool CBasicTelegram::FitsForRead(int offset, int count) const
{
    return offset >= 0 && count >= 0 && static_cast<long long>(offset) + count <= GetReadableLength();
}
inline BYTE CBasicTelegram::GetByteAt(int offset) const { return FitsForRead(offset, 1) ? m_pData[offset] : BYTE{0}; }

// The telegram as a header-based one, or null when it is of another class.
inline CQMXStyleTelegram* AsHeaderBased(CBasicTelegram* telegram)
{
    return telegram && telegram->IsHeaderBased() ? static_cast<CQMXStyleTelegram*>(telegram) : nullptr;
}
inline const CQMXStyleTelegram* AsHeaderBased(const CBasicTelegram* telegram)
{
    return telegram && telegram->IsHeaderBased() ? static_cast<const CQMXStyleTelegram*>(telegram) : nullptr;
}
