// Incoming telegrams: the pump, the studio and screener-number filters, every code
// the control interprets and the events it raises. Host thread only; handlers of the
// host run inside (events are synchronous) and may call the control again, Close and
// nested pumps included: each telegram leaves the queue exactly once.
#include "control/vexlo_ctrl.h"

#include "control/messages.h"
#include "comm/link_telegrams.h"
#include "platform/ui/messagebox.h"
#include "platform/base/text.h"
#include "platform/base/tick.h"
#include "telegram/long_text.h"
#include "telegram/telegram_kinds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// No byte of the text has its high bit set; eight bytes at a time.
bool AllAscii(std::string_view text)
{
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t bits = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        bits |= word;
    }
    for (; n > 0; ++p, --n)
        bits |= static_cast<unsigned char>(*p);
    return (bits & 0x8080808080808080ull) == 0;
}

CVariant Text(std::string_view ansi)
{
    // Plain ASCII is the same bytes in both encodings: no converted copy.
    if (AllAscii(ansi))
        return CVariant::Bstr(ansi);
    return CVariant::Bstr(std::string_view(AnsiToUtf8(ansi)));
}

// Byte values reach the host as short, without sign extension.
CVariant ByteValue(BYTE b) { return CVariant::I2(static_cast<SHORT>(b)); }

constexpr const char* kAdminMismatch =
    "You are connected to TALMO Touch Admin but you configured to connect with TALMO Touch.";
constexpr const char* kTouchMismatch =
    "You are connected to TALMO Touch but you configured to connect with TALMO Touch Admin.";

} // namespace

// ---- Events ---------------------------------------------------------------------------

HRESULT CVexloCtrl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    if (ppCP == nullptr)
        return E_POINTER;
    *ppCP = nullptr;
    if (riid != DIID__DVexloEvents)
        return CONNECT_E_NOCONNECTION;
    m_events.AddRef();
    *ppCP = &m_events;
    return S_OK;
}

void CVexloCtrl::FireNewCommand(std::string_view screener, BYTE command, LONG parameter, std::string_view text)
{
    FireEvent(eventidNewCommand, Text(screener), ByteValue(command), CVariant::I4(parameter), Text(text));
}

void CVexloCtrl::FireSetLineInfo(const BChannelEntry& e)
{
    FireEvent(eventidSetLineInfo, CVariant::I2(static_cast<SHORT>(e.lineIndex + 1)), CVariant::I4(e.callerId),
              Text(e.dialNumber), CVariant::I2(MapLineState(e.state, m_placePositions)), Text(e.linkedDialNumber));
}

// ---- Pump -----------------------------------------------------------------------------

void CVexloCtrl::ProcessReceived()
{
    CBasicTelegram* raw = nullptr;
    if (!m_interface->GetNextReceived(&raw))
        return;
    do {
        std::unique_ptr<CBasicTelegram> telegram(raw);  // ours now
        CQMXStyleTelegram* tg = AsHeaderBased(telegram.get());
        if (tg == nullptr)
            continue;  // a raw data telegram: nothing for the control
        switch (tg->GetType()) {
        case TELEGRAM_TYPE_IFE: HandleLevelMeterData(*tg); break;
        case TELEGRAM_TYPE_PC2PC: HandlePc2Pc(*tg); break;
        case TELEGRAM_TYPE_CMD: HandleCmd(*tg); break;
        default: break;
        }
    } while (m_interface->GetNextReceived(&raw));
    // Whatever came is a sign of the server's life: one reading of the clock per pass,
    // and only while the liveness check runs.
    if (m_nLivenessTimerId != 0)
        NoteSignOfLife();
}

DWORD CVexloCtrl::PauseMilliseconds(BYTE seconds) { return std::min<DWORD>(seconds * 1000u, MAX_PAUSE); }

void CVexloCtrl::HandleCmd(const CQMXStyleTelegram& tg)
{
    switch (CodeOf(tg)) {
    case CMD_LINK_CONNECTED:
        m_bAwaitingConnectedReport = FALSE;
        break;
    case CMD_LINK_CLOSED:
        // Once per Open, and only for the connection this Open made: the link queues
        // its connected report ahead of everything else of that connection. The
        // keep-alive timer keeps running; its Alive telegrams find no connection until
        // the host opens again. The liveness check stops: there is nobody to ask.
        if (m_bAwaitingConnectedReport)
            break;
        if (!m_bClosedReported) {
            m_bClosedReported = TRUE;
            m_interface->m_bOpen = FALSE;
            StopLivenessCheck();
            NoteConnectionEnd(tg);
            FireEvent(eventidTcpIpConnectionClosed);
        }
        break;
    case CMD_LINK_DELIVERY:
        HandleDeliveryReport(tg);
        break;
    case static_cast<BYTE>(CmdCode::Pause): {
        const DWORD ms = PauseMilliseconds(ReadPause(tg).seconds);
        if (m_sleep)
            m_sleep(ms);
        else
            ::Sleep(ms);
        break;
    }
    default:
        break;  // the close marker and the rest
    }
}

// ---- Filters --------------------------------------------------------------------------

bool CVexloCtrl::PassesStudioFilter(const CQMXStyleTelegram& tg) const
{
    // 255 on either side matches every studio; 0 here blocks everything.
    if (m_nStudioId == 0)
        return false;
    const BYTE studio = tg.GetByteAt(1);
    return m_nStudioId == 255 || studio == 255 || studio == m_nStudioId;
}

bool CVexloCtrl::PassesScreenerFilter(std::string_view screenerNumber) const
{
    return screenerNumber.empty() || EqualNoCaseAnsi(screenerNumber, m_strScreenerNumber);
}

// ---- Type 110 -------------------------------------------------------------------------

BOOL CVexloCtrl::HandlePc2Pc(const CQMXStyleTelegram& tg)
{
    if (!PassesStudioFilter(tg))
        return FALSE;
    switch (static_cast<Pc2PcCode>(CodeOf(tg))) {
    case Pc2PcCode::ScreeningInfo:
        ApplyScreeningInfo(ReadScreeningInfo(tg), m_screening);
        break;
    case Pc2PcCode::ScreeningUserData:
        ApplyScreeningUserData(ReadScreeningUserData(tg), m_screening);
        break;
    case Pc2PcCode::ScreeningText: HandleScreeningText(tg); break;
    case Pc2PcCode::ScreeningUrl: HandleScreeningUrl(tg); break;
    case Pc2PcCode::Command: HandleCommand(tg); break;
    case Pc2PcCode::LongCommand: HandleLongCommand(tg); break;
    case Pc2PcCode::BChannelInfo: HandleBChannelInfo(tg); break;
    case Pc2PcCode::KonstantenReply: {
        const KonstantenReplyMsg m = ReadKonstantenReply(tg);
        if (PassesScreenerFilter(m.screenerNumber))
            FireEvent(eventidKonstantenInfo, ByteValue(m.bChannels), ByteValue(m.forwardingLines),
                      ByteValue(m.vipLines));
        break;
    }
    case Pc2PcCode::ModuleVersionRequest: SendModuleVersion(); break;
    case Pc2PcCode::VersionRejected:
        AfxMessageBox("Wrong ActiveX Control Version!", MB_OK);
        // Only the link: the timer keeps running and the closed report that the
        // interface queues raises TcpIpConnectionClosed through the pump.
        m_interface->Close();
        break;
    case Pc2PcCode::PortRejected:
        AfxMessageBox("Incorrect TCP/IP port selected!", MB_OK);
        Close();
        break;
    case Pc2PcCode::TimeInfo: FireEvent(eventidSetTimeInfo, CVariant::Date(ReadTimeInfo(tg).time)); break;
    case Pc2PcCode::ScreenerNumberRequest: SendScreenerNumber(); break;
    case Pc2PcCode::ScreenerNumberReport: HandleScreenerNumberReport(tg); break;
    case Pc2PcCode::CallerIdNotice:
        FireEvent(eventidNewCallerId, CVariant::I4(ReadCallerIdNotice(tg).callerId));
        break;
    case Pc2PcCode::PlaceConfig:
        ApplyPlaceConfig(ReadPlaceConfig(tg), m_nStudioId, m_nPlaceId, m_placePositions);
        break;
    case Pc2PcCode::ServerKind: HandleServerKind(tg); break;
    case Pc2PcCode::StudioList: HandleStudioList(tg); break;
    default: return FALSE;
    }
    return TRUE;
}

void CVexloCtrl::HandleCommand(const CQMXStyleTelegram& tg)
{
    // The texts are read in place: the telegram outlives the events.
    const CommandView m = ReadCommandView(tg);
    if (!PassesScreenerFilter(m.screenerNumber))
        return;
    LONG p = m.parameter;
    if (m.command == 11 && m_nStudioId != 255) {
        if (EqualNoCaseAnsi(m.text, "AVALS") || EqualNoCaseAnsi(m.text, "PTS")) {
            // Meant for one place only: the one the server addressed in header byte 0.
            if (tg.GetByteAt(0) == m_nPlaceId)
                FireNewCommand(m.screenerNumber, 11, p, m.text);
            return;
        }
        if (m.text == "POAAL" && m_placePositions.FirstKind() != 0)
            p = static_cast<LONG>((static_cast<DWORD>(p) & 0xFFFFFF00u) | 1u);
        FireNewCommand(m.screenerNumber, 11, p, m.text);
        return;
    }
    if (m.command == 12 && m_nStudioId != 255 && p >= 16 && p <= 45) {
        // A stored position of 255 names no place: its value matches no parameter.
        const BYTE first = m_placePositions.FirstKind();
        const BYTE second = m_placePositions.SecondKind();
        const LONG q2 = second == 255 ? -1 : second + 32;
        const LONG q1 = first == 255 ? -1 : first + 16;
        if (p == q2)
            FireNewCommand(m.screenerNumber, 12, 46, m.text);
        else if (p == q1)
            FireNewCommand(m.screenerNumber, 12, 47, m.text);
        FireNewCommand(m.screenerNumber, 12, p, m.text);
        return;
    }
    FireNewCommand(m.screenerNumber, m.command, p, m.text);
}

void CVexloCtrl::HandleLongCommand(const CQMXStyleTelegram& tg)
{
    const LongCommandChunk c = ReadLongCommand(tg);
    if (c.sequence == 0) {
        s_strLongCommandText.clear();
        s_nLongCommandChunks = 0;
    }
    // A server that never sends the last chunk must not grow the text without bound:
    // chunks beyond what a sender may split a text into are dropped; the last flag
    // still ends the command.
    if (s_nLongCommandChunks < LONG_TEXT_MAX_CHUNKS) {
        s_strLongCommandText += c.command.text;
        ++s_nLongCommandChunks;
    }
    if (c.last && PassesScreenerFilter(c.command.screenerNumber)) {
        const std::string text = s_strLongCommandText;  // a handler may start the next one
        FireNewCommand(c.command.screenerNumber, c.command.command, c.command.parameter, text);
    }
}

void CVexloCtrl::HandleBChannelInfo(const CQMXStyleTelegram& tg)
{
    // The reader keeps only records for B channels 0..15 that the telegram holds.
    for (const BChannelRecord& r : ReadBChannelInfo(tg).records) {
        BChannelEntry& entry = m_BChannels[r.bChannel];
        const BChannelEntry before = entry;
        entry = r.entry;
        if (LineInfoChanged(before, entry) && entry.HasLine())
            FireSetLineInfo(entry);
    }
}

void CVexloCtrl::HandleScreeningText(const CQMXStyleTelegram& tg)
{
    const LongTextChunk c = ReadScreeningText(tg);
    if (c.lineIndex < 1 || c.lineIndex > kLineCount)
        return;
    if (c.sequence == 0) {
        m_screening.infoText.clear();
        m_screening.keyword = c.keyword;
    }
    m_screening.infoText += c.chunk;
}

void CVexloCtrl::HandleScreeningUrl(const CQMXStyleTelegram& tg)
{
    const LongTextChunk c = ReadScreeningUrl(tg);
    if (c.lineIndex < 1 || c.lineIndex > kLineCount)
        return;
    std::string& url = m_strUrl[c.lineIndex - 1];
    if (c.sequence == 0)
        url.clear();
    url += c.chunk;
    if (!c.last)
        return;
    const ScreeningRecord& s = m_screening;
    FireEvent(eventidNewScreeningInfo2, CVariant::I2(static_cast<SHORT>(s.lineIndex)), CVariant::I4(s.callerId),
              Text(s.callerNumber), Text(s.name), Text(s.firstName), Text(s.town), ByteValue(s.mood),
              ByteValue(s.sex), Text(s.infoText), CVariant::Date(s.dateOfBirth), Text(s.postalCode), Text(s.street),
              Text(s.district), Text(s.keyword), ByteValue(s.rating), Text(url), Text(s.userDefined[0]),
              Text(s.userDefined[1]), Text(s.userDefined[2]), CVariant::I4(s.flags));
}

void CVexloCtrl::HandleScreenerNumberReport(const CQMXStyleTelegram& tg)
{
    const std::string s = ReadScreenerNumberReport(tg).screenerNumber;
    if (EqualNoCaseAnsi(s, m_strScreenerNumber)) {
        m_bDoubleReported = TRUE;
        FireEvent(eventidDoubleScreenerNumber, Text(s));
    } else if (!m_bDoubleReported && s.empty()) {
        // No duplicate since our number went out: the empty report stands for that.
        FireEvent(eventidDoubleScreenerNumber, Text(std::string()));
    }
}

void CVexloCtrl::HandleServerKind(const CQMXStyleTelegram& tg)
{
    const BYTE kind = ReadServerKind(tg).kind;
    // With studio 0 every later telegram fails the studio filter and every sent one
    // carries 0, until the host sets a studio again.
    if (m_nStudioId == 255 && kind != kServerKindTouch) {
        m_nStudioId = 0;
        FireNewCommand(std::string(), 23, 1, kAdminMismatch);
    } else if (m_nStudioId != 255 && kind != kServerKindTouchAdmin) {
        m_nStudioId = 0;
        FireNewCommand(std::string(), 23, 2, kTouchMismatch);
    }
}

void CVexloCtrl::HandleStudioList(const CQMXStyleTelegram& tg)
{
    if (m_nStudioId == 255)
        return;
    // The reader gives only the ids the telegram holds, however many [7] announces.
    const StudioListMsg m = ReadStudioList(tg);
    if (std::find(m.ids.begin(), m.ids.end(), m_nStudioId) != m.ids.end())
        return;
    // Studio 254 stays when the byte behind the list (present only when the length
    // exceeds 8 + n) is 254.
    if (m_nStudioId == 254 && m.marker && *m.marker == 254)
        return;
    m_interface->Close();  // the closed report follows through the pump
}
