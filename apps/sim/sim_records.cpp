/*
 * Moves records between a plain byte buffer and CTcpIpTelegram, leaving the layout to the record's
 * own Serialize in both directions. For parsing, Serialize loads from a file that yields single
 * bytes, so the file position afterwards is the record's size. When the load runs out of bytes,
 * ParseRecord looks at fixed offsets itself (notice at 0, content at 5, start byte at 9, first
 * count at 10) to tell a short record from garbage. Encoding stores into a memory file and returns
 * its bytes. Nothing is kept between calls.
 */
#include "apps/sim/sim_records.h"

#include "comm/link_telegrams.h"
#include "platform/store/archive.h"
#include "platform/store/memfile.h"
#include "telegram/basic_telegram.h"
#include "telegram/raw_telegram.h"

#include <cstdio>

namespace {

// A CFile over the caller's bytes that hands out one byte per Read. The archive then
// never buffers ahead of what the record needs, so the file position afterwards is
// exactly the size of the record parsed.
class ByteByByteFile : public CFile {
public:
    explicit ByteByByteFile(std::span<const BYTE> bytes) : m_bytes(bytes) {}

    UINT Read(void* buf, UINT count) override
    {
        // Returning 0 is how the archive learns that the bytes have ended; ParseRecord meets it
        // again as the endOfFile cause.
        if (count == 0 || m_nPosition >= m_bytes.size())
            return 0;
        *static_cast<BYTE*>(buf) = m_bytes[m_nPosition++];
        return 1;
    }
    void Write(const void*, UINT) override { throw CFileException(CFileException::accessDenied, 0); }

    std::size_t Position() const { return m_nPosition; }

private:
    std::span<const BYTE> m_bytes;
    std::size_t m_nPosition = 0;
};

// Little-endian value at the offset: 0F 00 00 00 gives 15. Missing bytes also give 0, so
// ParseRecord tests the size before it judges a value read here.
DWORD Dword(std::span<const BYTE> bytes, std::size_t at)
{
    if (at + 4 > bytes.size())
        return 0;
    return static_cast<DWORD>(bytes[at]) | static_cast<DWORD>(bytes[at + 1]) << 8 |
           static_cast<DWORD>(bytes[at + 2]) << 16 | static_cast<DWORD>(bytes[at + 3]) << 24;
}

std::string Hex2(BYTE b)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// Why the record's own loading refused these bytes; it says only "badRecord".
std::string ExplainBadRecord(std::span<const BYTE> bytes)
{
    // With fewer than ten bytes there is no start byte; the 0 used instead leads to the last
    // message.
    const BYTE start = bytes.size() > 9 ? bytes[9] : 0;
    if (start == CQMXStyleTelegram::START_BYTE)
        return "telegram length " + std::to_string(Dword(bytes, 10)) + " is more than the " +
               std::to_string(CBasicTelegram::DEFAULT_CAPACITY) + " bytes a telegram holds";
    if (start == CRawDataTransmitTelegram::START_BYTE)
        return "raw telegram counts " + std::to_string(Dword(bytes, 10)) + " and " +
               std::to_string(Dword(bytes, 14)) + " cannot be a raw telegram";
    return "start byte " + Hex2(start) + " is neither 0xFE nor 0xF9";
}

// What a complete record with content 2 but no telegram carried.
std::string ExplainDropped(std::span<const BYTE> bytes)
{
    // Called only after a load that completed with content 2, so the start byte and what follows
    // it are there to be read.
    const BYTE start = bytes[9];
    if (start == CRawDataTransmitTelegram::START_BYTE)
        return "raw telegram whose own length differs from its count " + std::to_string(Dword(bytes, 10));
    const DWORD length = Dword(bytes, 10);
    if (length < static_cast<DWORD>(CQMXStyleTelegram::HEADER_SIZE))
        return "telegram of length " + std::to_string(length) + " (shorter than its header)";
    // The telegram's own bytes begin at 14, behind the start byte and the 32-bit length; the type
    // is byte 5 of them.
    return "telegram of type " + std::to_string(bytes[14 + 5]) + " (no class)";
}

}  // namespace

RecordParse ParseRecord(std::span<const BYTE> bytes)
{
    RecordParse result;
    ByteByByteFile file(bytes);
    auto record = std::make_unique<CTcpIpTelegram>();
    try {
        CArchive ar(&file, CArchive::load, 16);
        record->Serialize(ar);
    } catch (const CArchiveException& e) {
        if (e.m_cause == CArchiveException::endOfFile) {
            // A stream that ends inside the record head is only short, unless the head
            // already shows garbage: report that as soon as it can be seen.
            const DWORD notice = Dword(bytes, 0);
            // The checks follow the order of the stream, and each waits until its field is
            // complete: 4, 9, 10, then 14 bytes. The bytes 05 00 00 00 alone are already Bad,
            // while 01 00 00 00 stays Incomplete.
            if (bytes.size() >= 4 && notice > RECORD_CLOSE_NOTICE) {
                result.status = RecordStatus::Bad;
                result.error = "notice value " + std::to_string(notice) + " is neither 0 nor 1";
                return result;
            }
            const DWORD content = Dword(bytes, 5);
            if (bytes.size() >= 9 && content != RECORD_NO_TELEGRAM && content != RECORD_WITH_TELEGRAM) {
                result.status = RecordStatus::Bad;
                result.error = "content value " + std::to_string(content) + " is neither 1 nor 2";
                return result;
            }
            if (bytes.size() >= 10 && bytes[9] != CQMXStyleTelegram::START_BYTE &&
                bytes[9] != CRawDataTransmitTelegram::START_BYTE) {
                result.status = RecordStatus::Bad;
                result.error = ExplainBadRecord(bytes);
                return result;
            }
            // Only the length of a 0xFE telegram is judged here; the two counts of a raw telegram
            // are left to its own loading.
            if (bytes.size() >= 14 && bytes[9] == CQMXStyleTelegram::START_BYTE &&
                Dword(bytes, 10) > static_cast<DWORD>(CBasicTelegram::DEFAULT_CAPACITY)) {
                result.status = RecordStatus::Bad;
                result.error = ExplainBadRecord(bytes);
                return result;
            }
            result.status = RecordStatus::Incomplete;
            return result;
        }
        result.status = RecordStatus::Bad;
        result.error = e.m_cause == CArchiveException::badRecord ? ExplainBadRecord(bytes) : e.what();
        return result;
    } catch (const std::exception& e) {
        result.status = RecordStatus::Bad;
        result.error = e.what();
        return result;
    }

    // A record that loads to its end bypasses the handler above, so notice and content are checked
    // here as well.
    if (record->m_nNotice > RECORD_CLOSE_NOTICE) {
        result.status = RecordStatus::Bad;
        result.error = "notice value " + std::to_string(record->m_nNotice) + " is neither 0 nor 1";
        return result;
    }
    if (record->m_nContent != RECORD_NO_TELEGRAM && record->m_nContent != RECORD_WITH_TELEGRAM) {
        result.status = RecordStatus::Bad;
        result.error = "content value " + std::to_string(record->m_nContent) + " is neither 1 nor 2";
        return result;
    }
    result.status = RecordStatus::Complete;
    // Exact even when more records follow: with a nine-byte close notice in front of other bytes
    // this is 9, and the caller goes on at offset 9.
    result.consumed = file.Position();
    // The record still counts as Complete, so the caller can step over it and keep the stream.
    if (record->m_nContent == RECORD_WITH_TELEGRAM && !record->m_pTelegram)
        result.dropped = ExplainDropped(bytes);
    result.record = std::move(record);
    return result;
}

std::vector<BYTE> EncodeRecord(const CBasicTelegram& telegram)
{
    CTcpIpTelegram record;
    // The record gets a clone, so the caller's telegram is not touched.
    record.SetTelegram(telegram.Clone());
    CMemFile file;
    {
        // The archive buffers what it stores. Flush and the end of this scope bring the bytes into
        // the file before Data is taken.
        CArchive ar(&file, CArchive::store);
        record.Serialize(ar);
        ar.Flush();
    }
    return file.Data();
}

std::vector<BYTE> EncodeCloseNotice(BYTE reason)
{
    auto notice = MakeCloseNotice(reason);
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        notice->Serialize(ar);
        ar.Flush();
    }
    return file.Data();
}
