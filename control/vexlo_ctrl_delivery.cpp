// What the host may learn about the end of a connection: its reason and error, and
// the telegrams the server's TCP never acknowledged. The TCP/IP link keeps that
// account; the control takes it over when the closed report reaches its pump, and
// again when the link's late word on a connection this side closed arrives.
// Host thread only, like the rest of the control.
#include "control/vexlo_ctrl.h"

#include "comm/link_telegrams.h"
#include "control/messages.h"
#include "link/tcpip_interface.h"
#include "platform/base/error_text.h"

#include <ctime>

namespace {

// An OLE automation date in local time, as the server's own dates are.
DATE ToOleDate(std::chrono::system_clock::time_point when)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    const double localSeconds = static_cast<double>(ms) / 1000.0 + static_cast<double>(local.tm_gmtoff);
    return 25569.0 + localSeconds / 86400.0;  // 25569: 1 January 1970 as an OLE date
}

std::string HexText(const CBasicTelegram& telegram)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const int length = telegram.GetLength();
    std::string text;
    text.reserve(static_cast<std::size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        const BYTE b = telegram.GetByteAt(i);
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string KindName(const UnconfirmedTelegram& t)
{
    if (const char* name = MessageName(t.type, t.code, Direction::ToServer))
        return name;
    return "type " + std::to_string(t.type) + " code " + std::to_string(t.code);
}

} // namespace

void CVexloCtrl::NoteConnectionEnd(const CQMXStyleTelegram& report)
{
    // The TCP/IP link has the whole account; another link only its report.
    if (m_pTcpIp) {
        if (auto end = m_pTcpIp->GetLastEnd()) {
            m_lastClose = std::move(end);
            return;
        }
    }
    const ClosedReportFields closed = ReadClosedReport(report);
    auto end = std::make_shared<ConnectionEnd>();
    end->reason = closed.reason;
    end->error = closed.error;
    m_lastClose = std::move(end);
}

void CVexloCtrl::HandleDeliveryReport(const CQMXStyleTelegram& report)
{
    if (!m_pTcpIp || !m_lastClose)
        return;
    auto end = m_pTcpIp->GetLastEnd();
    // Only for the end the host was told of; a newer connection's has its own event.
    if (!end || end->serial != m_lastClose->serial || end->serial != ReadDeliveryReport(report))
        return;
    m_lastClose = end;
    if (!end->unconfirmed.empty())
        FireEvent(eventidTelegramsUnconfirmed, CVariant::I4(static_cast<LONG>(end->unconfirmed.size())));
}

BOOL CVexloCtrl::GetCloseInfo(SHORT* pnReason, LONG* pnError, std::string* pszErrorText, LONG* pnUnconfirmed)
{
    if (!m_lastClose)
        return FALSE;
    const ConnectionEnd& end = *m_lastClose;
    if (pnReason)
        *pnReason = end.reason;
    if (pnError)
        *pnError = static_cast<LONG>(end.error);
    if (pszErrorText)
        *pszErrorText = end.error ? ErrorText(end.error, ErrorOrigin::Sockets) : "";
    if (pnUnconfirmed)
        *pnUnconfirmed = static_cast<LONG>(end.unconfirmed.size());
    return TRUE;
}

BOOL CVexloCtrl::GetUnconfirmedTelegram(LONG nIndex, std::string* pszKind, DATE* pdateSent, std::string* pszTelegram)
{
    if (!m_lastClose || nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_lastClose->unconfirmed.size())
        return FALSE;
    const UnconfirmedTelegram& t = m_lastClose->unconfirmed[static_cast<std::size_t>(nIndex)];
    if (pszKind)
        *pszKind = KindName(t);
    if (pdateSent)
        *pdateSent = ToOleDate(t.sent);
    if (pszTelegram)
        *pszTelegram = t.telegram ? HexText(*t.telegram) : "";
    return TRUE;
}
