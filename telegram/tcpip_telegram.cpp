#include "telegram/tcpip_telegram.h"

#include "platform/store/archive.h"
#include "telegram/buffer_ops.h"
#include "telegram/raw_telegram.h"
#include "telegram/telegram_kinds.h"

#include <algorithm>
#include <cstring>

namespace {

// The record's fixed part in front of a header-based telegram's bytes: notice (4),
// reason (1), content (4), start byte (1), length (4); the delay (4) follows the bytes.
constexpr UINT kHeaderRecordPrefix = 4 + 1 + 4 + 1 + 4;
constexpr UINT kDelaySize = 4;
// The shortest record: notice, reason and content (no telegram follows).
constexpr UINT kShortestRecord = 4 + 1 + 4;

DWORD LoadDword(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

BYTE* StoreDword(BYTE* p, DWORD value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(value >> (8 * i));
    return p + 4;
}

} // namespace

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

bool CTcpIpTelegram::LoadBuffered(CArchive& ar)
{
    constexpr int header = CQMXStyleTelegram::HEADER_SIZE;
    // Every record has the notice, reason and content: waiting for them here waits
    // for nothing that reading the record field by field would not wait for.
    if (!ar.Prefetch(kShortestRecord))
        return false;
    UINT available = 0;
    const BYTE* p = ar.Buffered(available);
    if (available < kHeaderRecordPrefix + header || LoadDword(p + 5) != RECORD_WITH_TELEGRAM ||
        p[9] != CQMXStyleTelegram::START_BYTE)
        return false;
    const DWORD count = LoadDword(p + 10);
    if (count < static_cast<DWORD>(header) || count > static_cast<DWORD>(CQMXStyleTelegram::DEFAULT_CAPACITY) ||
        available < kHeaderRecordPrefix + count + kDelaySize)
        return false;
    const BYTE* bytes = p + kHeaderRecordPrefix;
    const BYTE length = bytes[4];
    // Only the bytes within the length byte are taken, as a copy of the telegram would
    // take them; the rest stays zero.
    std::unique_ptr<CQMXStyleTelegram> tg =
        length >= header ? NewTelegramFromBytes({bytes, std::min<std::size_t>(length, count)}) : nullptr;
    if (!tg)
        return false;   // dropped: the general path consumes it
    tg->m_dwDelay = LoadDword(bytes + count);
    TerminateReceivedText(*tg);
    m_nNotice = LoadDword(p);
    m_byReason = p[4];
    m_nContent = RECORD_WITH_TELEGRAM;
    SetTelegram(std::move(tg));
    m_bComplete = TRUE;
    ar.Consume(kHeaderRecordPrefix + count + kDelaySize);
    return true;
}

bool CTcpIpTelegram::StoreBuffered(CArchive& ar) const
{
    const CQMXStyleTelegram* tg = AsHeaderBased(m_pTelegram);
    if (!tg)
        return false;
    const auto count = static_cast<UINT>(tg->GetReadableLength());
    BYTE* out = ar.Room(kHeaderRecordPrefix + count + kDelaySize);
    if (!out)
        return false;
    BYTE* const begin = out;
    out = StoreDword(out, m_nNotice);
    *out++ = m_byReason;
    out = StoreDword(out, RECORD_WITH_TELEGRAM);
    *out++ = CQMXStyleTelegram::START_BYTE;
    out = StoreDword(out, count);
    CopyTelegramBytes(out, tg->m_pData, count);
    out = StoreDword(out + count, tg->m_dwDelay);
    ar.Commit(static_cast<UINT>(out - begin));
    return true;
}

void CTcpIpTelegram::Store(CArchive& ar) const
{
    if (StoreBuffered(ar))
        return;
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
    if (LoadBuffered(ar))
        return;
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
