// The control object: construction and teardown, the window's messages, the host's
// configuration and send methods, the keep-alive timer, opening and closing the link.
// Incoming telegrams are in vexlo_ctrl_receive.cpp, level meters in
// vexlo_ctrl_levels.cpp, the dispatch table and the factory in vexlo_ctrl_dispatch.cpp.
#include "control/vexlo_ctrl.h"

#include "control/messages.h"
#include "control/vexlo_app.h"
#include "comm/link_telegrams.h"
#include "link/tcpip_interface.h"
#include "ping/ping.h"
#include "platform/base/last_error.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/base/tick.h"
#include "telegram/telegram_kinds.h"
#include "platform/ui/dialog_hook.h"
#if VEXLO_WITH_ABOUT
#include "about/about_dlg.h"
#endif

#include <cstdio>
#include <stdexcept>

std::string CVexloCtrl::s_strLongCommandText;
int CVexloCtrl::s_nLongCommandChunks = 0;
bool CVexloCtrl::s_bForwarding = false;

namespace {

BOOL PingHost(const std::string& host, DWORD& error)
{
    CPing ping;
    // The name a reverse lookup would find is never used here, and its error only
    // after a successful echo, which is not read: a dotted address is sent to as it is.
    if (IsDottedText(host.c_str()))
        ping.SetFlags(ping.GetFlags() | CSimpleSocket::FLAG_NO_LOOKUP);
    CPingResults results;
    if (ping.Ping(host, &results) != 0)
        return TRUE;
    // A name that cannot be resolved is a destination that cannot be sent to; the
    // resolver's own numbers would read as echo statuses (11001 "Buffer too small").
    error = ping.NameNotResolved() ? IP_BAD_DESTINATION : ping.GetLastErrorCode();
    return FALSE;
}

bool IsResolverError(DWORD error)
{
    return error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN || error == WSANO_RECOVERY || error == WSANO_DATA;
}

std::string DottedAddress(SHORT a1, SHORT a2, SHORT a3, SHORT a4)
{
    // No range check: a negative octet prints with its sign, as stored.
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a1, a2, a3, a4);
    return text;
}

} // namespace

// ---- Construction and teardown ----------------------------------------------------

CVexloCtrl::CVexloCtrl() : CVexloCtrl(std::make_unique<CTcpIpInterface>()) {}

CVexloCtrl::CVexloCtrl(std::unique_ptr<CCommInterface> link)
    : CDispatchImpl(DVexloInterface()), m_interface(std::move(link))
{
    if (!m_interface)
        throw std::invalid_argument("CVexloCtrl needs a link");
    m_pTcpIp = dynamic_cast<CTcpIpInterface*>(m_interface.get());
    m_levels.fill(kNoLevel);
    ResetBChannels(m_BChannels);
    m_window.Create();
    VexloApp().ControlConstructed(this);
}

CVexloCtrl::~CVexloCtrl()
{
    m_bDestroying = true;
    VexloApp().ControlDestroyed(this);

    // Meters first, then the link: the closing pump may still raise events.
    ReleaseLevelMeters();
    Close();
    // WM_DESTROY closes again, which finds the link closed. Without this the window
    // would be unregistered silently by the member's destructor.
    m_window.DestroyWindow();
    m_events.UnadviseAll();
    // m_interface goes last (declared first): telegrams still queued are deleted unread.
}

ULONG CVexloCtrl::AddRef() { return m_bDestroying ? 1 : CDispatchImpl::AddRef(); }

ULONG CVexloCtrl::Release() { return m_bDestroying ? 1 : CDispatchImpl::Release(); }

CComPtr<IUnknown> CVexloCtrl::KeepAlive()
{
    // A host may release its last reference from inside an event: the control must
    // outlive the handler that raised it. Not during the destructor, whose count is 0.
    return m_bDestroying ? CComPtr<IUnknown>() : CComPtr<IUnknown>(GetUnknown());
}

void CVexloCtrl::SetReachabilityCheck(ReachabilityCheck check) { m_reachabilityCheck = std::move(check); }

void CVexloCtrl::SetSleepFunction(SleepFunction sleep) { m_sleep = std::move(sleep); }

// ---- Window -------------------------------------------------------------------------

BOOL CVexloCtrl::CControlWindow::OnCommand(WPARAM wParam, LPARAM)
{
    if ((wParam & 0xFFFF) != ID_NEW_TG)
        return FALSE;
    CComPtr<IUnknown> keep = m_ctrl.KeepAlive();
    m_ctrl.GetInterface().NoticeArrived();
    m_ctrl.ProcessReceived();
    return TRUE;
}

void CVexloCtrl::CControlWindow::OnTimer(UINT_PTR idEvent)
{
    CComPtr<IUnknown> keep = m_ctrl.KeepAlive();  // the liveness check raises events
    m_ctrl.OnTimer(idEvent);
}

void CVexloCtrl::CControlWindow::OnDestroy()
{
    CComPtr<IUnknown> keep = m_ctrl.KeepAlive();
    m_ctrl.OnWindowDestroyed();
}

void CVexloCtrl::OnWindowDestroyed()
{
    Close();
    // The window's timers go with it; a timer left running after a lost link too.
    m_nTimerId = 0;
    m_nLivenessTimerId = 0;
}

void CVexloCtrl::EnsureWindow()
{
    if (m_window.GetSafeHwnd() == nullptr)
        m_window.Create();
}

// ---- Keep-alive timer -----------------------------------------------------------------

void CVexloCtrl::StartTimer(UINT periodMs)
{
    StopTimer();
    m_nTimerId = m_window.SetTimer(KEEP_ALIVE_TIMER_ID, periodMs);
}

void CVexloCtrl::StopTimer()
{
    if (m_nTimerId != 0)
        m_window.KillTimer(m_nTimerId);
    m_nTimerId = 0;
}

void CVexloCtrl::OnTimer(UINT_PTR idEvent)
{
    if (idEvent != 0 && idEvent == m_nLivenessTimerId)
        OnLivenessTimer();
    else
        OnKeepAliveTimer(idEvent);
}

void CVexloCtrl::OnKeepAliveTimer(UINT_PTR idEvent)
{
    // No open check: while the link is down the interface has no connection and
    // sends nothing.
    if (idEvent != 0 && idEvent == m_nTimerId)
        SendAlive();
}

// ---- Sending --------------------------------------------------------------------------

void CVexloCtrl::StampHeader(CBasicTelegram& telegram) const
{
    telegram.m_pData[0] = m_nPlaceId;
    telegram.m_pData[1] = m_nStudioId;
}

void CVexloCtrl::StampAndSend(CPc2PcTelegram& telegram)
{
    StampHeader(telegram);
    m_interface->Send(&telegram);  // failures reach the host as TcpIpConnectionClosed
}

void CVexloCtrl::SendAlive()
{
    CPc2PcTelegram tg;
    BuildAlive(tg);
    StampAndSend(tg);
}

void CVexloCtrl::SendPlaceConfigRequest()
{
    CPc2PcTelegram tg;
    BuildPlaceConfigRequest(tg);
    StampAndSend(tg);
}

void CVexloCtrl::SendBChannelRequest()
{
    CPc2PcTelegram tg;
    BuildBChannelRequest(tg);
    StampAndSend(tg);
}

void CVexloCtrl::SendKonstantenRequest()
{
    CPc2PcTelegram tg;
    BuildKonstantenRequest(tg, m_strScreenerNumber);
    StampAndSend(tg);
}

void CVexloCtrl::SendTimeRequest()
{
    CPc2PcTelegram tg;
    BuildTimeRequest(tg, m_strScreenerNumber);
    StampAndSend(tg);
}

void CVexloCtrl::SendModuleVersionTelegram()
{
    CPc2PcTelegram tg;
    BuildModuleVersion(tg, m_strScreenerNumber);
    StampAndSend(tg);
}

std::array<BYTE, 4> CVexloCtrl::LocalAddress()
{
    std::array<BYTE, 4> a{};
    if (m_pTcpIp != nullptr)
        m_pTcpIp->GetLocalAddress(a[0], a[1], a[2], a[3]);
    return a;
}

// ---- Configuration --------------------------------------------------------------------

void CVexloCtrl::WriteLinkParameters(const std::string& address, SHORT nPort)
{
    // The control is always the client, and BasePort 0 makes Port the TCP port.
    TcpIpParameters params;
    params.server = 0;
    params.basePort = 0;
    params.port = nPort;
    params.address = address;
    std::string why;
    const bool stored = m_pTcpIp != nullptr
                            ? m_pTcpIp->WriteParameters(params, &why) != FALSE
                            : WriteTcpIpParameters(m_interface->m_strName, params, &why);  // the same section
    // Settings that were not stored must not send the next Open to the server stored
    // before: Open fails until a write stores them.
    m_bSettingsRefused = !stored;
    m_strSettingsRefusal = stored ? std::string() : why;
}

HRESULT CVexloCtrl::GetSettingsRefusal(BSTR* pReason)
{
    if (pReason == nullptr)
        return E_POINTER;
    *pReason = m_bSettingsRefused ? SysAllocString(m_strSettingsRefusal) : nullptr;
    return m_bSettingsRefused ? S_OK : S_FALSE;
}

TcpIpParameters CVexloCtrl::ReadLinkParameters()
{
    TcpIpParameters params;
    if (m_pTcpIp != nullptr)
        m_pTcpIp->ReadParameters(params);
    else
        ReadTcpIpParameters(m_interface->m_strName, params);
    return params;
}

void CVexloCtrl::SetTcpIpParameter(SHORT a1, SHORT a2, SHORT a3, SHORT a4, SHORT nPort)
{
    m_interface->m_strName = LINK_NAME;
    WriteLinkParameters(DottedAddress(a1, a2, a3, a4), nPort);
}

void CVexloCtrl::SetConnectData1(SHORT a1, SHORT a2, SHORT a3, SHORT a4, SHORT nPort,
                                 std::string_view sScreenerNumber, SHORT nStudioId, SHORT nPlaceId,
                                 SHORT bPreparedForMaster)
{
    SetTcpIpParameter(a1, a2, a3, a4, nPort);
    m_strScreenerNumber = Utf8ToAnsi(sScreenerNumber);
    m_nStudioId = LOBYTE(static_cast<USHORT>(nStudioId));
    m_nPlaceId = LOBYTE(static_cast<USHORT>(nPlaceId));
    m_bPreparedForMaster = bPreparedForMaster;
}

void CVexloCtrl::SetConnectData2(std::string_view sRemoteComputerName, SHORT nPort, std::string_view sScreenerNumber,
                                 SHORT nStudioId, SHORT nPlaceId, SHORT bPreparedForMaster)
{
    m_interface->m_strName = LINK_NAME;
    WriteLinkParameters(std::string(sRemoteComputerName), nPort);  // host name or dotted, as given
    m_strScreenerNumber = Utf8ToAnsi(sScreenerNumber);
    m_nStudioId = LOBYTE(static_cast<USHORT>(nStudioId));
    m_nPlaceId = LOBYTE(static_cast<USHORT>(nPlaceId));
    m_bPreparedForMaster = bPreparedForMaster;
}

BOOL CVexloCtrl::SetScreenerNumber(std::string_view sNumber)
{
    m_strScreenerNumber = Utf8ToAnsi(sNumber);
    return TRUE;
}

void CVexloCtrl::SetStudioId(SHORT uStudioId, SHORT uPlaceId)
{
    m_nStudioId = LOBYTE(static_cast<USHORT>(uStudioId));
    m_nPlaceId = LOBYTE(static_cast<USHORT>(uPlaceId));
}

// ---- Requests and sends ------------------------------------------------------------------

BOOL CVexloCtrl::SendCommand(SHORT nCommand, LONG nParamNum, std::string_view sParamText)
{
    if (!LinkOpen())
        return FALSE;
    CPc2PcTelegram tg;
    BuildCommand(tg, m_strScreenerNumber, LOBYTE(static_cast<USHORT>(nCommand)), nParamNum, Utf8ToAnsi(sParamText));
    StampAndSend(tg);
    return TRUE;
}

BOOL CVexloCtrl::RequestBChannelInfo()
{
    if (!LinkOpen())
        return FALSE;
    SendBChannelRequest();
    return TRUE;
}

BOOL CVexloCtrl::RequestKonstantenInfo()
{
    if (!LinkOpen())
        return FALSE;
    SendKonstantenRequest();
    return TRUE;
}

BOOL CVexloCtrl::RequestTimeInfo()
{
    if (!LinkOpen())
        return FALSE;
    SendTimeRequest();
    return TRUE;
}

BOOL CVexloCtrl::SendModuleVersion()
{
    if (!LinkOpen())
        return FALSE;
    SendModuleVersionTelegram();
    return TRUE;
}

BOOL CVexloCtrl::RequestScreenerNumberCheck()
{
    if (!LinkOpen())
        return FALSE;
    CPc2PcTelegram tg;
    BuildScreenerNumberCheck(tg, LocalAddress(), m_strScreenerNumber);
    StampAndSend(tg);
    return TRUE;
}

BOOL CVexloCtrl::SendScreenerNumber()
{
    if (!LinkOpen())
        return FALSE;
    CPc2PcTelegram tg;
    BuildScreenerNumber(tg, LocalAddress(), m_bPreparedForMaster, m_strScreenerNumber);
    StampAndSend(tg);
    m_bDoubleReported = FALSE;
    return TRUE;
}

void CVexloCtrl::SetCallerId(SHORT nLine, LONG nCallerId, std::string_view szDialNumber)
{
    // No open check: without a connection the interface sends nothing.
    CPc2PcTelegram tg;
    BuildCallerIdAssignment(tg, nLine, nCallerId, Utf8ToAnsi(szDialNumber));
    StampAndSend(tg);
}

BOOL CVexloCtrl::SendScreeningInfo(SHORT nLineIndex, LONG nCallerId, std::string_view szName,
                                   std::string_view szFirstName, std::string_view szTown, SHORT nMood, SHORT nSex,
                                   std::string_view szInfo, DATE dateBirthday, std::string_view szZip,
                                   std::string_view szStreet, std::string_view szDistrict)
{
    // An empty (present) caller's number; no keyword, URL or user-defined texts.
    return SendScreeningInfo2(nLineIndex, nCallerId, std::string_view(), szName, szFirstName, szTown, nMood, nSex,
                              szInfo, dateBirthday, szZip, szStreet, szDistrict, std::nullopt, 0, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, 0);
}

BOOL CVexloCtrl::SendScreeningInfo2(SHORT nLineIndex, LONG nCallerId, OptText szNumber, OptText szName,
                                    OptText szFirstName, OptText szTown, SHORT nMood, SHORT nSex, OptText szInfo,
                                    DATE dateBirthday, OptText szZip, OptText szStreet, OptText szDistrict,
                                    OptText szKeyword, SHORT nRating, OptText szUrl, OptText szUserDef1,
                                    OptText szUserDef2, OptText szUserDef3, LONG nFlags)
{
    if (!LinkOpen())
        return FALSE;
    auto ansi = [](OptText t) { return t ? Utf8ToAnsi(*t) : std::string(); };
    const BYTE line = LOBYTE(static_cast<USHORT>(nLineIndex));
    // A keyword given, even an empty one, tells the receiver that the fields behind the
    // date of birth are meant.
    const BYTE marker = szKeyword ? 2 : 0;

    ScreeningInfoMsg info;
    info.lineIndex = line;
    info.mood = LOBYTE(static_cast<USHORT>(nMood));
    info.sex = LOBYTE(static_cast<USHORT>(nSex));
    info.marker = marker;
    info.callerId = nCallerId;
    info.name = ansi(szName);
    info.firstName = ansi(szFirstName);
    info.town = ansi(szTown);
    info.postalCode = ansi(szZip);
    info.street = ansi(szStreet);
    info.district = ansi(szDistrict);
    info.dateOfBirth = dateBirthday;
    info.rating = LOBYTE(static_cast<USHORT>(nRating));
    info.reserved = 0;
    info.flags = nFlags;
    info.callerNumber = ansi(szNumber);  // the builder shortens it to keep the length within 255
    CPc2PcTelegram infoTg;
    BuildScreeningInfo(infoTg, info);
    StampAndSend(infoTg);

    // The user-defined texts are left out only when the first is absent and the other
    // two are given; every other combination sends them, absent ones as empty texts.
    if (szUserDef1 || !szUserDef2 || !szUserDef3) {
        CPc2PcTelegram userTg;
        BuildScreeningUserData(userTg, line, marker, {ansi(szUserDef1), ansi(szUserDef2), ansi(szUserDef3)});
        StampAndSend(userTg);
    }

    const std::string keyword = ansi(szKeyword);
    const std::string infoText = ansi(szInfo);
    int32_t sequence = 0;
    for (bool last = false; !last;) {
        CPc2PcTelegram tg;
        last = BuildScreeningTextChunk(tg, line, keyword, infoText, sequence);
        StampAndSend(tg);
    }
    const std::string url = ansi(szUrl);
    sequence = 0;
    for (bool last = false; !last;) {
        CPc2PcTelegram tg;
        last = BuildScreeningUrlChunk(tg, line, url, sequence);
        StampAndSend(tg);
    }
    return TRUE;
}

std::string CVexloCtrl::ModuleVersionText()
{
    char text[16];
    std::snprintf(text, sizeof text, "%x.%02x", kModuleVersionMajor, kModuleVersionMinor);
    return text;
}

HRESULT CVexloCtrl::AboutBox()
{
#if VEXLO_WITH_ABOUT
    CAboutDlg dlg;
    dlg.SetModuleName(MODULE_NAME);
    dlg.SetVersion(ModuleVersionText());
    dlg.DoModal();
#else
    // Built without the drawing layer: the box goes to the dialog hook by name.
    ShownDialog about;
    about.name = "About";
    ShowDialogThroughHook(about);
#endif
    return S_OK;
}

// ---- Host queries ------------------------------------------------------------------------

void CVexloCtrl::GetBChannelInfo(SHORT nBChannelIndex, LONG* pnCallerId, SHORT* pnLineIndex, SHORT* pnState)
{
    const USHORT index = static_cast<USHORT>(nBChannelIndex);
    if (index >= kBChannelCount)
        return;
    const BChannelEntry& e = m_BChannels[index];
    if (pnCallerId)
        *pnCallerId = e.callerId;
    if (pnLineIndex)
        *pnLineIndex = e.lineIndex;  // as stored: 0-based, 255 = none
    if (pnState)
        *pnState = e.state;  // raw
}

BOOL CVexloCtrl::GetLineInfo(SHORT nLineIndex, LONG* nCallerId, SHORT* nState)
{
    const USHORT line = static_cast<USHORT>(nLineIndex - 1);
    if (line >= kLineCount)
        return FALSE;
    for (const BChannelEntry& e : m_BChannels) {
        if (e.lineIndex != line)
            continue;
        if (nCallerId)
            *nCallerId = e.callerId;
        if (nState)
            *nState = e.state;
        return TRUE;
    }
    return FALSE;
}

BOOL CVexloCtrl::IsCallerIdInUse(LONG nCallerId)
{
    if (!LinkOpen())
        return FALSE;
    for (const BChannelEntry& e : m_BChannels)
        if (e.HasLine() && e.callerId == nCallerId)
            return TRUE;
    return FALSE;
}

BOOL CVexloCtrl::ReqLineInfo()
{
    if (!LinkOpen())
        return FALSE;
    // The live table: a handler may pump a BChannelInfo in; what follows must not be
    // older than what that telegram just reported. The array itself never moves.
    for (const BChannelEntry& e : m_BChannels)
        if (e.HasLine())
            FireSetLineInfo(e);
    return TRUE;
}

// ---- Opening and closing ---------------------------------------------------------------------

DWORD CVexloCtrl::MapOpenError(DWORD code, DWORD lastError)
{
    switch (code) {
    case IP_REQ_TIMED_OUT: return WSAETIMEDOUT;
    case IP_BAD_DESTINATION: return WSAEHOSTUNREACH;
    case 0:  // the connect failed: its socket error
        // The connect resolves the name once more; failing there it sends nothing either.
        return IsResolverError(lastError) ? WSAEHOSTUNREACH : lastError;
    default: return code;
    }
}

BOOL CVexloCtrl::Open(LONG* pnError)
{
    auto fail = [pnError](DWORD code) {
        // Read the thread's last error now, before anything else can change it.
        const DWORD mapped = MapOpenError(code, GetLastError());
        if (pnError)
            *pnError = static_cast<LONG>(mapped);
        return FALSE;
    };

    Close();
    EnsureWindow();
    ResetBChannels(m_BChannels);
    // No echo and no connect with settings the host gave but the profile refused.
    if (m_bSettingsRefused)
        return fail(ERROR_CANTWRITE);
    m_interface->m_strName = LINK_NAME;
    const TcpIpParameters settings = ReadLinkParameters();

    DWORD error = 0;
    const BOOL reachable = m_reachabilityCheck ? m_reachabilityCheck(settings.address, error)
                                               : PingHost(settings.address, error);
    if (!reachable)
        return fail(error);
    // The hello and every request below leave in one write when Open returns.
    CSendBatch batch(m_pTcpIp);
    const BOOL opened = m_pTcpIp ? m_pTcpIp->OpenWith(LINK_NAME, settings) : m_interface->Open(LINK_NAME);
    if (!opened)
        return fail(0);
    while (m_interface->Poll(0) > 0) {
    }

    if (pnError)
        *pnError = 0;
    m_bClosedReported = FALSE;
    m_bAwaitingConnectedReport = TRUE;
    m_interface->SetNotifyTarget(GetSafeHwnd(), ID_NEW_TG);

    SendModuleVersionTelegram();
    SendPlaceConfigRequest();
    SendKonstantenRequest();
    SendBChannelRequest();
    SendTimeRequest();
    SendLevelMeterSwitch();
    StartTimer(m_nKeepAlivePeriod);
    StartLivenessCheck();  // when the host turned it on
    return TRUE;
}

void CVexloCtrl::Close()
{
    if (!LinkOpen())
        return;
    StopTimer();
    StopLivenessCheck();
    m_interface->Close();  // queues CMD_LINK_CLOSED when a connection was up
    m_interface->m_bOpen = FALSE;
    // The close marker travels the incoming path behind whatever is queued; the pump
    // discards it.
    auto marker = std::make_unique<CCmdTelegram>();
    SetCmdData(*marker, {BYTE{0}});
    m_interface->PutReceived(std::unique_ptr<CBasicTelegram>(std::move(marker)));
    ProcessReceived();
}
