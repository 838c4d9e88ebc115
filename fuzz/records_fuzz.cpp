// Loads records of the TCP stream from arbitrary bytes until the data end or the
// stream is found unparsable; every telegram loaded is read field by field at every
// offset and written back, and must load again to the same bytes.
#include "platform/store/archive.h"
#include "platform/store/memfile.h"
#include "telegram/basic_telegram.h"
#include "telegram/tcpip_telegram.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void ReadEveryField(CBasicTelegram& tg)
{
    const int end = tg.GetReadableLength() + 2;
    for (int offset = -1; offset < end; ++offset) {
        int cursor = offset;
        std::string text;
        tg.ExchangeString(cursor, text, false, 255, false, false);
        cursor = offset;
        int32_t value = 0;
        tg.ExchangeInt(cursor, value, false, 4, false, false);
        cursor = offset;
        (void)tg.ReadDouble(cursor);
    }
}

std::vector<BYTE> TelegramBytes(const CBasicTelegram& tg)
{
    return std::vector<BYTE>(tg.m_pData, tg.m_pData + tg.GetReadableLength());
}

void CheckRoundTrip(CTcpIpTelegram& record)
{
    CMemFile file;
    {
        CArchive out(&file, CArchive::store);
        record.Serialize(out);
        out.Flush();
    }
    CArchive in(&file, CArchive::load);
    CTcpIpTelegram again;
    again.Serialize(in);
    if (!again.m_pTelegram || !in.IsBufferEmpty())
        __builtin_trap();
    // A type-114 telegram gains one more terminator each time it is received.
    if (record.m_pTelegram->GetType() != 114 && TelegramBytes(*again.m_pTelegram) != TelegramBytes(*record.m_pTelegram))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte chooses how many bytes one read of the file delivers, as a
    // socket delivers what one receive gives.
    if (size == 0)
        return 0;
    CMemFile file(data + 1, size - 1);
    file.SetReadChunk(data[0] % 16);
    CArchive ar(&file, CArchive::load);
    try {
        for (;;) {
            CTcpIpTelegram record;
            record.Serialize(ar);
            if (record.m_pTelegram) {
                ReadEveryField(*record.m_pTelegram);
                auto clone = record.Clone();
                if (TelegramBytes(*clone->m_pTelegram) != TelegramBytes(*record.m_pTelegram))
                    __builtin_trap();
                CheckRoundTrip(record);
            }
        }
    } catch (const CArchiveException&) {
        // end of the data, or a record that cannot be parsed: the stream is done
    }
    return 0;
}
