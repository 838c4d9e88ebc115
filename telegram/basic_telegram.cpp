/*
 * Keeps a telegram's bytes in one zeroed buffer, inside the object when small and on the heap
 * otherwise, and moves typed fields in and out of it at a cursor. Writes are checked against the
 * maximum length and may raise the current length; a field that does not fit is left out whole,
 * yet the cursor still passes it, so the fields after it keep their offsets. The header-based
 * class stores its length in byte 4 and its type in byte 5 of that same buffer, so setting either
 * one is itself a byte write.
 */
#include "telegram/basic_telegram.h"

#include "telegram/buffer_ops.h"
#include "telegram/telegram_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Compares directly, so neither the locale nor a negative char matters, as both would with
// isspace.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// In place: a text without blanks at its ends is left alone, and none is copied.
void TrimInPlace(std::string& text)
{
    auto end = text.size();
    while (end > 0 && IsBlank(text[end - 1]))
        --end;
    std::size_t begin = 0;
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    // The tail goes first, since erasing the front would shift the text and make end wrong. A
    // five-character text of two blanks, "ab" and one blank gives end 4 and begin 2; an all-blank
    // text gives 0 and 0 and becomes empty.
    text.erase(end);
    text.erase(0, begin);
}

} // namespace

// ---------------------------------------------------------------- CBasicTelegram

CBasicTelegram::CBasicTelegram() : CBasicTelegram(DEFAULT_CAPACITY) {}

CBasicTelegram::CBasicTelegram(int capacity) { Allocate(capacity); }

CBasicTelegram::CBasicTelegram(ReceivedBytes first)
{
    // Fills the inline buffer directly instead of through Allocate, which would zero bytes that
    // are overwritten at once. Input beyond DEFAULT_CAPACITY is cut off, and what the input does
    // not reach is zeroed.
    const std::size_t count = std::min<std::size_t>(first.count, DEFAULT_CAPACITY);
    m_inline[0] = 0;
    CopyTelegramBytes(m_inline + 1, first.bytes, count);
    ZeroTelegramBytes(m_inline + 1 + count, DEFAULT_CAPACITY - count);
    m_nAllocated = DEFAULT_CAPACITY;
    m_nCapacity = DEFAULT_CAPACITY;
    m_pData = m_inline + 1;
}

CBasicTelegram::~CBasicTelegram() = default;

// The size is that of the object really created, so a derived class inheriting this operator asks
// the pool for its own size.
void* CBasicTelegram::operator new(std::size_t size) { return telegram_pool::Allocate(size); }

void CBasicTelegram::operator delete(void* block, std::size_t size) noexcept { telegram_pool::Free(block, size); }

BYTE CBasicTelegram::GetStartByte() const { return 0; }

int CBasicTelegram::GetType() const { return 0; }

int CBasicTelegram::GetLength() const { return m_nCapacity; }

void CBasicTelegram::SetLength(int) {}

bool CBasicTelegram::Transmit(CCommInterface&, BOOL&) { return true; }

std::unique_ptr<CBasicTelegram> CBasicTelegram::Clone() const
{
    // The default capacity is only a start: CopyFrom reallocates when the source's capacity is
    // larger.
    auto copy = std::make_unique<CBasicTelegram>(DEFAULT_CAPACITY);
    copy->CopyFrom(*this);
    return copy;
}

bool CBasicTelegram::Receive(CCommInterface&) { return false; }

int CBasicTelegram::GetMaxLength() const { return BufferSize(); }

void CBasicTelegram::Allocate(int capacity)
{
    // Whatever the telegram held is lost here. A negative capacity counts as 0, which still leaves
    // the one byte in front of m_pData.
    capacity = std::max(capacity, 0);
    FreeBuffer();
    // A fresh telegram has defined (zero) bytes everywhere: bytes a builder leaves out
    // inside the length go on the wire as zeros.
    BYTE* start = m_inline;
    if (capacity <= DEFAULT_CAPACITY) {
        ZeroTelegramBytes(m_inline, static_cast<std::size_t>(capacity) + 1);
    } else {
        // make_unique value-initializes the array, so this branch needs no zeroing of its own.
        m_allocation = std::make_unique<BYTE[]>(static_cast<std::size_t>(capacity) + 1);
        start = m_allocation.get();
    }
    m_nAllocated = capacity;
    m_nCapacity = capacity;
    m_pData = start + 1;
}

void CBasicTelegram::FreeBuffer()
{
    m_allocation.reset();
    m_pData = nullptr;
    m_nAllocated = 0;
    m_nCapacity = 0;
}

void CBasicTelegram::CopyFrom(const CBasicTelegram& src)
{
    if (&src == this)
        return;
    if (m_nAllocated < src.m_nCapacity)
        Allocate(src.m_nCapacity);
    // An allocation that is already large enough is kept, and only the capacity follows the
    // source. Bytes past the copied length keep what this object held before.
    m_nCapacity = src.m_nCapacity;
    const int n = src.GetLength();
    if (n > 0 && n <= src.m_nCapacity && n <= src.BufferSize() && n <= BufferSize())
        std::memcpy(m_pData, src.m_pData, static_cast<std::size_t>(n));
}

// The header-based class's overrides are final: called by name, they need no virtual
// call and are inlined here.
int CBasicTelegram::MaxLengthNow() const
{
    // The cast is unchecked: m_bHeaderBased may be true only in a CQMXStyleTelegram, whose
    // constructors set it.
    return m_bHeaderBased ? static_cast<const CQMXStyleTelegram*>(this)->CQMXStyleTelegram::GetMaxLength()
                          : GetMaxLength();
}

void CBasicTelegram::SetLengthNow(int n)
{
    if (m_bHeaderBased)
        static_cast<CQMXStyleTelegram*>(this)->CQMXStyleTelegram::SetLength(n);
    else
        SetLength(n);
}

int CBasicTelegram::OtherReadableLength() const { return std::clamp(GetLength(), 0, BufferSize()); }

bool CBasicTelegram::FitsForWrite(int offset, int count) const
{
    // The sum is made in long long so that a huge offset cannot overflow int. With a maximum of
    // 255, offset 250 takes 5 bytes but not 6.
    return offset >= 0 && count >= 0 && static_cast<long long>(offset) + count <= MaxLengthNow();
}

void CBasicTelegram::GrowBy(int count)
{
    // Adds the count wherever the write landed, so a caller overwriting bytes already within the
    // length must pass grow as false or they are counted twice.
    SetLengthNow(std::min(LengthNow() + count, MaxLengthNow()));
}

void CBasicTelegram::SetByteAt(int offset, BYTE value)
{
    // Leaves the length alone, and must: the header-based SetLength writes through here, and
    // raising the length would call it again.
    if (offset >= 0 && offset < BufferSize())
        m_pData[offset] = value;
}

void CBasicTelegram::PutBytes(int offset, const void* src, int count, bool grow)
{
    if (count <= 0 || !FitsForWrite(offset, count))
        return;
    // memmove, because src may point into this telegram's own buffer.
    std::memmove(m_pData + offset, src, static_cast<std::size_t>(count));
    if (grow)
        GrowBy(count);
}

void CBasicTelegram::PutCString(int offset, const char* text, bool grow)
{
    // The terminating zero is written and counted too. The comparison is made before the cast to
    // int, which a very long text would not survive.
    const auto n = std::strlen(text) + 1;
    if (n > static_cast<std::size_t>(MaxLengthNow()))
        return;
    PutBytes(offset, text, static_cast<int>(n), grow);
}

void CBasicTelegram::ExchangeByte(int& cursor, BYTE& value, bool store, bool grow)
{
    if (store)
        PutBytes(cursor, &value, 1, grow);
    else
        value = GetByteAt(cursor);
    ++cursor;
}

void CBasicTelegram::ExchangeInt(int& cursor, int32_t& value, bool store, int size, bool msbFirst,
                                 bool grow)
{
    // With another size not even the cursor moves; the four-byte array and the shifts below depend
    // on this check.
    if (size < 1 || size > 4)
        return;
    // Position of byte i (0 = least significant) of the field.
    auto at = [&](int i) { return msbFirst ? size - 1 - i : i; };
    if (store) {
        BYTE bytes[4];
        const auto u = static_cast<uint32_t>(value);
        // Value 258 in 2 bytes gives 2, 1, or 1, 2 with msbFirst. High bytes that do not fit the
        // size are dropped.
        for (int i = 0; i < size; ++i)
            bytes[at(i)] = static_cast<BYTE>(u >> (8 * i));
        PutBytes(cursor, bytes, size, grow);
    } else if (FitsForRead(cursor, size)) {
        uint32_t u = 0;
        for (int i = 0; i < size; ++i)
            u |= static_cast<uint32_t>(m_pData[cursor + at(i)]) << (8 * i);
        if (size < 4) {
            // Extends the sign of a short field: one byte 254 has bit 128 set, so 256 is
            // subtracted and the value is -2. Four bytes already fill the int32_t.
            const uint32_t signBit = 1u << (8 * size - 1);
            value = static_cast<int32_t>(u) - ((u & signBit) ? static_cast<int32_t>(signBit << 1) : 0);
        } else {
            value = static_cast<int32_t>(u);
        }
    } else {
        value = 0;
    }
    cursor += size;
}

void CBasicTelegram::ExchangeString(int& cursor, std::string& text, bool store, BYTE maxLength,
                                    bool grow, bool keepBlanks)
{
    if (store) {
        // Trims the caller's own string, which stays trimmed after the store.
        if (!keepBlanks)
            TrimInPlace(text);
        // The count byte and the text end by offset 254, inside the 255-byte telegram.
        long long n = static_cast<long long>(text.size());
        // At cursor 250 a text of 10 is cut to 4: the count byte at 250, the text at 251 to 254.
        if (cursor + n >= 254)
            n = 254 - cursor;
        if (n >= maxLength)
            n = maxLength;
        // A cursor past 254 made the count negative; the field is then treated as empty.
        n = std::max(n, 0LL);
        // The whole field or nothing (a cursor outside the telegram writes nothing):
        // count byte and text in one go, the length raised once by both.
        if (FitsForWrite(cursor, static_cast<int>(n) + 1)) {
            m_pData[cursor] = static_cast<BYTE>(n);
            std::memmove(m_pData + cursor + 1, text.data(), static_cast<std::size_t>(n));
            if (grow)
                GrowBy(static_cast<int>(n) + 1);
        }
        cursor += 1 + static_cast<int>(n);
    } else {
        BYTE count = 0;
        ExchangeByte(cursor, count, false, false);
        // A count above maxLength or past the readable bytes yields an empty text, not a shortened
        // one. The cursor still skips the full count.
        if (count != 0 && count <= maxLength && FitsForRead(cursor, count))
            text.assign(reinterpret_cast<const char*>(m_pData + cursor), count);
        else
            text.clear();
        cursor += count;
    }
}

void CBasicTelegram::PutDouble(int& cursor, double value, bool grow)
{
    const auto bits = std::bit_cast<uint64_t>(value);
    BYTE bytes[8];
    // Shifting fixes the order as least significant byte first, whatever the host's own byte
    // order.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<BYTE>(bits >> (8 * i));
    PutBytes(cursor, bytes, 8, grow);
    cursor += 8;
}

double CBasicTelegram::ReadDouble(int& cursor) const
{
    uint64_t bits = 0;
    // Without 8 readable bytes the bits stay 0 and the result is 0.0.
    if (FitsForRead(cursor, 8)) {
        for (int i = 0; i < 8; ++i)
            bits |= static_cast<uint64_t>(m_pData[cursor + i]) << (8 * i);
    }
    cursor += 8;
    return std::bit_cast<double>(bits);
}

// ------------------------------------------------------------ CQMXStyleTelegram
// SendFrame, Receive and Transmit are in byte_stream.cpp.

CQMXStyleTelegram::CQMXStyleTelegram() : CBasicTelegram(DEFAULT_CAPACITY)
{
    m_bHeaderBased = true;
    SetLength(0);
}

// Does not reset the length as the default constructor does, since that would overwrite byte 4 as
// received.
CQMXStyleTelegram::CQMXStyleTelegram(ReceivedBytes first) : CBasicTelegram(first) { m_bHeaderBased = true; }

BYTE CQMXStyleTelegram::GetStartByte() const { return START_BYTE; }

// One byte holds the length, so 256 would be stored as 0.
void CQMXStyleTelegram::SetLength(int n) { SetByteAt(4, static_cast<BYTE>(n & 0xFF)); }

std::unique_ptr<CBasicTelegram> CQMXStyleTelegram::Clone() const
{
    auto copy = std::make_unique<CQMXStyleTelegram>();
    copy->CopyFrom(*this);
    return copy;
}

int CQMXStyleTelegram::GetMaxLength() const { return std::min(MAX_LENGTH, BufferSize()); }

void CQMXStyleTelegram::CopyFrom(const CBasicTelegram& src)
{
    CBasicTelegram::CopyFrom(src);
    // A source that is not header-based has no delay to give, so this telegram keeps its own.
    if (const auto* qmx = AsHeaderBased(&src))
        m_dwDelay = qmx->m_dwDelay;
}

void CQMXStyleTelegram::InitHeader(BYTE) {}

void CQMXStyleTelegram::SetType(int type) { SetByteAt(5, static_cast<BYTE>(type & 0xFF)); }

void CQMXStyleTelegram::SetPc2PcData(BYTE c, BYTE p1, BYTE p2, BYTE p3, BYTE p4, BYTE p5)
{
    InitHeader(0);
    SetType(110);
    const BYTE payload[6] = {c, p1, p2, p3, p4, p5};
    // Must come before the payload: PutBytes then raises the length from HEADER_SIZE by 6,
    // whatever it was before.
    SetLength(HEADER_SIZE);
    PutBytes(HEADER_SIZE, payload, 6, true);
    m_dwDelay = 0;
}

// Header-based telegrams keep their 300 bytes inside the object; every such object
// must fit one recycled block, or each of them would go to the general heap again.
static_assert(sizeof(CQMXStyleTelegram) + 16 <= telegram_pool::BLOCK_SIZE);
