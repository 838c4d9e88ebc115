/*
 * Turns the kernel's running count of acknowledged bytes into a decision on each record. Append
 * notes the stream offset where a telegram ends; Acknowledged drops entries from the front while
 * that offset is covered, and can stop at the first one that is not because the offsets never
 * fall. Start comes before the first Append, and TakeUnconfirmed empties what is left.
 */
#include "socket/delivery_ledger.h"

#include "telegram/tcpip_telegram.h"

void CDeliveryLedger::Start(std::uint64_t ackedAtStart)
{
    m_entries.clear();
    m_ackedAtStart = ackedAtStart;
    m_end = 0;
    m_copiedBytes = 0;
    m_sinceCounted = 0;
}

void CDeliveryLedger::Append(const CTcpIpTelegram& record)
{
    m_end += record.StoredSize();
    const CBasicTelegram* telegram = record.m_pTelegram;
    if (!telegram)
        return;  // a close notice: nobody's telegram
    ++m_sinceCounted;
    Entry entry{m_end, static_cast<BYTE>(telegram->GetType()), telegram->GetByteAt(6),
                std::chrono::system_clock::now(), nullptr, 0};
    const std::size_t footprint = sizeof(CBasicTelegram) + static_cast<std::size_t>(telegram->GetLength());
    // Past the bound the entry keeps a null copy and copied 0, so the subtraction in Acknowledged
    // still balances.
    if (m_copiedBytes + footprint <= MAX_COPIED_BYTES) {
        entry.copy = telegram->Clone();
        entry.copied = footprint;
        m_copiedBytes += footprint;
    }
    m_entries.push_back(std::move(entry));
}

void CDeliveryLedger::Acknowledged(std::uint64_t ackedTotal)
{
    m_sinceCounted = 0;
    // The count also takes in the FIN once that is acknowledged: never past the stream.
    const std::uint64_t acked = ackedTotal > m_ackedAtStart ? ackedTotal - m_ackedAtStart : 0;
    // Records of 10 and 20 bytes end at 10 and 30. With acked at 25 the first leaves and the
    // second, acknowledged only in part, stays.
    while (!m_entries.empty() && m_entries.front().end <= acked) {
        m_copiedBytes -= m_entries.front().copied;
        m_entries.pop_front();
    }
}

std::vector<UnconfirmedTelegram> CDeliveryLedger::TakeUnconfirmed()
{
    std::vector<UnconfirmedTelegram> unconfirmed;
    unconfirmed.reserve(m_entries.size());
    for (Entry& e : m_entries)
        unconfirmed.push_back({std::shared_ptr<const CBasicTelegram>(std::move(e.copy)), e.type, e.code, e.sent});
    m_entries.clear();
    m_copiedBytes = 0;
    return unconfirmed;
}
