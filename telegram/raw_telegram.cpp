#include "telegram/raw_telegram.h"

#include "platform/store/archive.h"

#include <algorithm>

CRawDataTransmitTelegram::CRawDataTransmitTelegram(int capacity) : CBasicTelegram(capacity) { SetLength(0); }

BYTE CRawDataTransmitTelegram::GetStartByte() const { return START_BYTE; }

int CRawDataTransmitTelegram::GetType() const { return TYPE; }

int CRawDataTransmitTelegram::GetLength() const
{
    return BufferSize() >= 2 ? m_pData[0] | (m_pData[1] << 8) : 0;
}

void CRawDataTransmitTelegram::SetLength(int n)
{
    SetByteAt(0, static_cast<BYTE>(n & 0xFF));
    SetByteAt(1, static_cast<BYTE>((n >> 8) & 0xFF));
}

std::unique_ptr<CBasicTelegram> CRawDataTransmitTelegram::Clone() const
{
    auto copy = std::make_unique<CRawDataTransmitTelegram>(m_nCapacity);
    copy->CopyFrom(*this);
    return copy;
}

int CRawDataTransmitTelegram::GetMaxLength() const { return std::min(MAX_LENGTH, BufferSize()); }

void CRawDataTransmitTelegram::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        // The length stands in front once more, then the plain telegram's part.
        const int n = GetReadableLength();
        ar << static_cast<DWORD>(n) << static_cast<DWORD>(n);
        ar.Write(m_pData, static_cast<UINT>(n));
        return;
    }
    // Both numbers come from the peer: check them before allocating anything.
    DWORD first = 0, second = 0;
    ar >> first >> second;
    if (first > static_cast<DWORD>(MAX_LENGTH) || first != second)
        throw CArchiveException(CArchiveException::badRecord);
    if (first > static_cast<DWORD>(BufferSize()))
        Allocate(static_cast<int>(first));
    SetLength(0);   // a telegram of fewer than two bytes has no length of its own
    m_nLoadedCount = -1;
    ar.ReadExact(m_pData, first);
    m_nLoadedCount = static_cast<int>(first);
}
