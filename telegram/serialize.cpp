// Record-stream serialization of the header-based telegrams: 32-bit length, the
// telegram bytes (header and payload, no start byte, no CRC), then 32-bit m_dwDelay.
#include "telegram/basic_telegram.h"

#include "platform/store/archive.h"

void CBasicTelegram::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        // Never more than the buffer holds, and the same count in front as behind.
        const int n = GetReadableLength();
        ar << static_cast<DWORD>(n);
        ar.Write(m_pData, static_cast<UINT>(n));
        return;
    }
    DWORD n = 0;
    ar >> n;
    // Bytes that do not fit would stay in the stream and the next record would be
    // read from the middle of this one: the stream cannot be trusted any more.
    if (n > static_cast<DWORD>(BufferSize()))
        throw CArchiveException(CArchiveException::badRecord);
    ar.ReadExact(m_pData, n);
}

void CQMXStyleTelegram::Serialize(CArchive& ar)
{
    CBasicTelegram::Serialize(ar);
    if (ar.IsStoring())
        ar << m_dwDelay;
    else
        ar >> m_dwDelay;
}
