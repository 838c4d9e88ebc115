#include "telegram/tcpip_telegram.h"

#include "platform/store/archive.h"
#include "telegram/raw_telegram.h"
#include "telegram/telegram_kinds.h"

#include <cstring>

CTcpIpTelegram::~CTcpIpTelegram()
{
    try {
        delete m_pTelegram;
    } catch (...) {
        // A telegram that fails while being destroyed must not take the record's owner down.
    }
}

std::unique_ptr<CBasicTelegram> CTcpIpTelegram::TakeTelegram()
{
    std::unique_ptr<CBasicTelegram> telegram(m_pTelegram);
    m_pTelegram = nullptr;
    return telegram;
}

void CTcpIpTelegram::SetTelegram(std::unique_ptr<CBasicTelegram> telegram)
{
    delete m_pTelegram;
    m_pTelegram = telegram.release();
}

std::unique_ptr<CTcpIpTelegram> CTcpIpTelegram::Clone() const
{
    auto copy = std::make_unique<CTcpIpTelegram>();
    copy->m_nContent = m_nContent;
    copy->m_nNotice = m_nNotice;
    copy->m_byReason = m_byReason;
    copy->m_bComplete = m_bComplete;
    if (m_pTelegram)
        copy->m_pTelegram = m_pTelegram->Clone().release();
    return copy;
}

// Reads a telegram of the 0xFE family straight into an object of the class its type
// selects: the same telegram as reading it into a temporary and copying it over
// (MakeTelegramForType), without the temporary. Null when it is dropped (type
// without a class, length byte below the header); its bytes are consumed all the same.
std::unique_ptr<CQMXStyleTelegram> CTcpIpTelegram::LoadHeaderTelegram(CArchive& ar)
{
    constexpr int header = CQMXStyleTelegram::HEADER_SIZE;
    DWORD count = 0;
    ar >> count;
    // Bytes that do not fit would stay in the stream and the next record would be
    // read from the middle of this one: the stream cannot be trusted any more.
    if (count > static_cast<DWORD>(CQMXStyleTelegram::DEFAULT_CAPACITY))
        throw CArchiveException(CArchiveException::badRecord);
    std::unique_ptr<CQMXStyleTelegram> tg;
    if (count >= static_cast<DWORD>(header)) {
        BYTE head[header];
        ar.ReadExact(head, header);
        if (head[4] >= header)
            tg = NewTelegramForType(head[5]);
        if (tg) {
            std::memcpy(tg->m_pData, head, header);
            ar.ReadExact(tg->m_pData + header, count - header);
            // A copy would have taken only the bytes within the length byte.
            if (head[4] < count)
                std::memset(tg->m_pData + head[4], 0, count - head[4]);
        } else {
            ar.Skip(count - header);
        }
    } else {
        ar.Skip(count);  // not even a header: no type, dropped
    }
    DWORD delay = 0;
    ar >> delay;
    if (tg) {
        tg->m_dwDelay = delay;
        TerminateReceivedText(*tg);
    }
    return tg;
}

void CTcpIpTelegram::Store(CArchive& ar) const
{
    ar << m_nNotice << m_byReason;
    if (!m_pTelegram) {
        ar << RECORD_NO_TELEGRAM;
        return;
    }
    ar << RECORD_WITH_TELEGRAM << m_pTelegram->GetStartByte();
    m_pTelegram->Serialize(ar);  // storing reads the telegram only
}

std::size_t CTcpIpTelegram::StoredSize() const
{
    std::size_t size = 4 + 1 + 4;
    if (!m_pTelegram)
        return size;
    size += 1 + 4 + static_cast<std::size_t>(m_pTelegram->GetReadableLength());
    if (m_pTelegram->GetStartByte() == CRawDataTransmitTelegram::START_BYTE)
        size += 4;  // the count stands twice
    else if (m_pTelegram->GetStartByte() == CQMXStyleTelegram::START_BYTE)
        size += 4;  // m_dwDelay
    return size;
}

void CTcpIpTelegram::Serialize(CArchive& ar)
{
    m_bComplete = FALSE;
    if (ar.IsStoring()) {
        m_nContent = m_pTelegram ? RECORD_WITH_TELEGRAM : RECORD_NO_TELEGRAM;
        Store(ar);
        m_bComplete = TRUE;
        return;
    }

    SetTelegram(nullptr);
    ar >> m_nNotice >> m_byReason >> m_nContent;
    if (m_nContent != RECORD_WITH_TELEGRAM)
        return;
    BYTE start = 0;
    ar >> start;
    if (start == CRawDataTransmitTelegram::START_BYTE) {
        auto raw = std::make_unique<CRawDataTransmitTelegram>(CRawDataTransmitTelegram::RECEIVE_CAPACITY);
        raw->Serialize(ar);
        // Its own length must be the count that came with it; otherwise it is dropped
        // like a telegram of unknown type (the bytes have been consumed).
        if (raw->MatchesLoadedCount()) {
            SetTelegram(std::move(raw));
            m_bComplete = TRUE;
        }
    } else if (start == CQMXStyleTelegram::START_BYTE) {
        if (auto telegram = LoadHeaderTelegram(ar)) {
            SetTelegram(std::move(telegram));
            m_bComplete = TRUE;
        }
    } else {
        // Nothing tells where this record's bytes end.
        throw CArchiveException(CArchiveException::badRecord);
    }
}
