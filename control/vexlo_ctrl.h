// CVexloCtrl, the control the host embeds: the _DVexlo dispatch interface, the
// _DVexloEvents connection point, the link to the server, the state the server's
// telegrams build up and the forwarding of level telegrams to the host's meters.
// WARNING: one thread only, the host's. The control's window (arrival notices of the
// link, the keep-alive timer) belongs to the thread that creates the control, and
// every method, handler and event runs there; the link's threads only queue
// telegrams and post to the window. The control owns its link; the host owns the
// control through its references.
//
// A host, in short:
//
//   CComPtr<IDispatch> ctrl;                       // 1. create (one reference)
//   CreateVexloControl(IID_IDispatch, ctrl.PutVoid());
//       // or CoCreateInstance(CLSID_Vexlo, nullptr, IID_IDispatch, ...), once the
//       // program links this file (VexloCtrlFactory() pulls it in)
//
//   CComPtr<IConnectionPointContainer> cpc;         // 2. connect an event sink: any
//   ctrl.QueryInterface(cpc);                       //    IDispatch whose Invoke takes
//   CComPtr<IConnectionPoint> cp;                   //    the _DVexloEvents ids
//   cpc->FindConnectionPoint(DIID__DVexloEvents, cp.Put());
//   DWORD cookie = 0;
//   cp->Advise(mySink, &cookie);
//
//   const char* names[] = {"Open"};                 // 3. invoke by name
//   DISPID id = 0;
//   ctrl->GetIDsOfNames(names, 1, &id);
//   LONG error = 0;
//   CVariant result;                                //    VT_BOOL, -1 or 0
//   InvokeMethod(ctrl.get(), id, {CVariant::I4Ref(&error)}, &result.get());
//
//   RunMessageLoop();                               // 4. pump the thread's messages:
//       // PumpMessagesUntil, or GetMessageQueueFd + DispatchPendingMessages in a
//       // host loop; events arrive from inside the pump (and from inside calls)
//
//   cp->Unadvise(cookie);                           // 5. release: the last Release
//   cp = nullptr; cpc = nullptr; ctrl = nullptr;    //    closes the link and destroys it
//
// C++ code in the same process may use the typed methods below directly; the dispatch
// layer calls exactly these. Host texts are UTF-8; the control converts them to
// Windows-1252 for the telegrams and received texts back for the events.
#pragma once

#include "control/settings_status.h"
#include "control/state.h"
#include "control/typelib.h"
#include "comm/comm_interface.h"
#include "comm/connection_end.h"
#include "link/tcpip_parameters.h"
#include "platform/com/com.h"
#include "platform/com/com_dispatch.h"
#include "platform/com/com_events.h"
#include "platform/com/com_module.h"
#include "platform/com/com_persist.h"
#include "platform/loop/window.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CBasicTelegram;
class CDC;
struct RECT;
class CQMXStyleTelegram;
class CPc2PcTelegram;
class CTcpIpInterface;

// A host text where absent (null BSTR) and empty differ; "abc" and std::nullopt convert.
using OptText = std::optional<std::string_view>;

class CVexloCtrl final
    : public CDispatchImpl<IConnectionPointContainer, IPersistPropertyBag, ISpecifyPropertyPages,
                           IVexloSettingsStatus> {
public:
    static constexpr UINT_PTR KEEP_ALIVE_TIMER_ID = 1;
    static constexpr UINT KEEP_ALIVE_PERIOD = 30000;  // ms
    static constexpr UINT_PTR LIVENESS_TIMER_ID = 2;  // the liveness check's, while it runs
    static constexpr DWORD ID_NEW_TG = 32768;        // WM_COMMAND id of the arrival notice
    static constexpr DWORD MAX_PAUSE = 5000;         // ms a Pause telegram may block
    static constexpr const char* LINK_NAME = "TcpIp";

    // One echo to the stored address before connecting: TRUE when it answered, else
    // FALSE with the echo's error code (ICMP status or resolver error).
    using ReachabilityCheck = std::function<BOOL(const std::string& host, DWORD& error)>;
    using SleepFunction = std::function<void(DWORD milliseconds)>;

    // With its own TCP/IP link, as the host creates it.
    CVexloCtrl();
    // With another link (a fake in tests). Its parameters live in the same profile
    // section; the local address it reports is 0.0.0.0.
    explicit CVexloCtrl(std::unique_ptr<CCommInterface> link);

    // ---- _DVexlo, in dispatch-id order ----------------------------------------
    void SetTcpIpParameter(SHORT a1, SHORT a2, SHORT a3, SHORT a4, SHORT nPort);
    // pnError may be null. While LastSettingsWriteRefused(): ERROR_CANTWRITE, with
    // no echo and no connect.
    BOOL Open(LONG* pnError);
    void Close();
    BOOL SetScreenerNumber(std::string_view sNumber);
    BOOL SendCommand(SHORT nCommand, LONG nParamNum, std::string_view sParamText);
    BOOL RequestBChannelInfo();
    BOOL RequestKonstantenInfo();
    // Null out-pointers are skipped (the dispatch layer refuses them with E_POINTER).
    void GetBChannelInfo(SHORT nBChannelIndex, LONG* pnCallerId, SHORT* pnLineIndex, SHORT* pnState);
    BOOL GetLineInfo(SHORT nLineIndex, LONG* nCallerId, SHORT* nState);
    BOOL ReqLineInfo();
    BOOL RequestTimeInfo();
    BOOL RequestScreenerNumberCheck();
    BOOL SendScreenerNumber();
    BOOL SendModuleVersion();
    BOOL IsCallerIdInUse(LONG nCallerId);
    void SetCallerId(SHORT nLine, LONG nCallerId, std::string_view szDialNumber);
    void SetStudioId(SHORT uStudioId, SHORT uPlaceId);
    void SetConnectData1(SHORT a1, SHORT a2, SHORT a3, SHORT a4, SHORT nPort, std::string_view sScreenerNumber,
                         SHORT nStudioId, SHORT nPlaceId, SHORT bPreparedForMaster);
    void SetConnectData2(std::string_view sRemoteComputerName, SHORT nPort, std::string_view sScreenerNumber,
                         SHORT nStudioId, SHORT nPlaceId, SHORT bPreparedForMaster);
    BOOL SendScreeningInfo(SHORT nLineIndex, LONG nCallerId, std::string_view szName, std::string_view szFirstName,
                           std::string_view szTown, SHORT nMood, SHORT nSex, std::string_view szInfo,
                           DATE dateBirthday, std::string_view szZip, std::string_view szStreet,
                           std::string_view szDistrict);
    BOOL AddLevelMeterControl(IUnknown* pLevelMeterObject);
    BOOL RemoveLevelMeterControl(IUnknown* pLevelMeterObject);
    // An absent keyword sends marker 0, a present one (even empty) marker 2; absent
    // user-defined texts decide whether ScreeningUserData is sent (see the .cpp).
    BOOL SendScreeningInfo2(SHORT nLineIndex, LONG nCallerId, OptText szNumber, OptText szName, OptText szFirstName,
                            OptText szTown, SHORT nMood, SHORT nSex, OptText szInfo, DATE dateBirthday,
                            OptText szZip, OptText szStreet, OptText szDistrict, OptText szKeyword, SHORT nRating,
                            OptText szUrl, OptText szUserDef1, OptText szUserDef2, OptText szUserDef3, LONG nFlags);
    // Shows the About box modally with the module name and version (S_OK, also
    // through the dispatch id -552). With a display a real window whose modal loop
    // keeps this thread's messages flowing; otherwise the dialog hook.
    HRESULT AboutBox();
    static constexpr const char* MODULE_NAME = "TALMO Touch Communication Module";
    // "%x.%02x" of the module version (kModuleVersionMajor, kModuleVersionMinor): "5.05".
    static std::string ModuleVersionText();

    // ---- Extensions (dispatch ids from FIRST_EXTENSION_DISPID) -------------------
    // How the last connection ended: its reason (CLOSE_LOCAL, CLOSE_PEER_NOTICE,
    // CLOSE_RECEIVE_FAILED, CLOSE_SEND_FAILED, CLOSE_TIMED_OUT, CLOSE_NOT_ANSWERING or
    // CLOSE_THREAD_ENDED), the error number (0 for none) and its text, and how many
    // telegrams the server's TCP never acknowledged. FALSE (nothing written; through
    // the dispatch interface the text comes back null) while no connection has ended.
    // Null out-pointers are skipped.
    BOOL GetCloseInfo(SHORT* pnReason, LONG* pnError, std::string* pszErrorText, LONG* pnUnconfirmed);
    // One of those telegrams, 0 the oldest: its message name, when it was handed to
    // the link (an OLE date, local time) and its bytes as hexadecimal text ("" when
    // no copy was kept). FALSE, nothing written, for an index past the last one.
    BOOL GetUnconfirmedTelegram(LONG nIndex, std::string* pszKind, DATE* pdateSent, std::string* pszTelegram);
    // The same, whole; null while no connection has ended.
    std::shared_ptr<const ConnectionEnd> GetLastClose() const { return m_lastClose; }
    // The liveness check, off by default: it notices a server that still holds the
    // connection (its kernel acknowledges everything) but no longer answers. While the
    // link is open and nothing at all has arrived for half of nQuietSeconds, the
    // control sends TimeRequest, and again each further half of it, as long as the
    // silence lasts; any telegram from the server ends the silence. After nQuietSeconds
    // of silence it raises ServerNotAnswering(seconds so far), again after each further
    // nQuietSeconds; after nGiveUpSeconds it ends the connection with a close notice of
    // reason CLOSE_NOT_ANSWERING, which TcpIpConnectionClosed and GetCloseInfo then
    // report. nGiveUpSeconds 0: it only warns. (0, 0) turns it off. FALSE, nothing
    // changed, unless 1 <= nQuietSeconds < nGiveUpSeconds <= MAX_LIVENESS_SECONDS (or
    // nGiveUpSeconds 0). Holds for every later Open; while open it counts from now.
    BOOL SetLivenessCheck(LONG nQuietSeconds, LONG nGiveUpSeconds);
    static constexpr LONG MAX_LIVENESS_SECONDS = 86400;

    // ---- Extension: settings the control could not store -------------------------
    // True after SetTcpIpParameter, SetConnectData1 or SetConnectData2 stored nothing
    // (the profile refused or failed the write), until one stores the settings again.
    // Meanwhile Open fails with ERROR_CANTWRITE instead of connecting to the server the
    // settings held before. The reason says why ("the address is 300 bytes long, ...").
    bool LastSettingsWriteRefused() const { return m_bSettingsRefused; }
    const std::string& SettingsRefusalReason() const { return m_strSettingsRefusal; }
    // IVexloSettingsStatus, the same for containers.
    HRESULT GetSettingsRefusal(BSTR* pReason) override;

    // ---- Incoming telegrams -----------------------------------------------------
    // The pump: handles and deletes every queued telegram, oldest first.
    void ProcessReceived();
    // One type-110 telegram; FALSE when the studio filter dropped it or its code is
    // not one the control knows.
    BOOL HandlePc2Pc(const CQMXStyleTelegram& telegram);
    // One type-108 telegram: the levels to every registered meter.
    BOOL HandleLevelMeterData(const CQMXStyleTelegram& telegram);
    // CMD_LEVEL_METER_SWITCH with 1 when no meter is registered, 0 otherwise; unstamped.
    void SendLevelMeterSwitch();

    // ---- IUnknown ------------------------------------------------------------------
    // While the destructor runs (the count is 0 then) an event handler's AddRef and
    // Release pair must not start a second destruction: both do nothing then.
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IConnectionPointContainer ---------------------------------------------
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
    // Raises an event on every connected sink, synchronously, with the arguments in
    // declaration order. They are laid out on the stack as the call passes them, last
    // one first, and the last sink gets them themselves.
    template <class... Args>
    void FireEvent(DISPID id, Args&&... args)
    {
        constexpr std::size_t n = sizeof...(Args);
        if constexpr (n == 0) {
            m_events.FireEventInPlace(id, nullptr, 0);  // what a sink answers changes nothing here
        } else {
            VARIANT reversed[n];
            std::size_t at = n;
            ((reversed[--at] = CVariant(std::forward<Args>(args)).Detach()), ...);
            m_events.FireEventInPlace(id, reversed, static_cast<UINT>(n));
            for (VARIANT& v : reversed)
                VariantClearKnown(v);
        }
    }

    // ---- Persistence and property pages (vexlo_ctrl_module.cpp) -----------------
    // The stored property set carries the version 1.0 and the stock state (the
    // extent, no stock properties), nothing else.
    static constexpr WORD VERSION_MAJOR = 1;
    static constexpr WORD VERSION_MINOR = 0;
    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT InitNew() override;  // OnResetState
    HRESULT Load(IPropertyBag* pBag) override;
    HRESULT Save(IPropertyBag* pBag, BOOL fClearDirty, BOOL fSaveAllProperties) override;
    // One page: CLSID_VexloPropPage.
    HRESULT GetPages(std::vector<CLSID>* pPages) override;
    void DoPropExchange(CPropExchange& px);
    // The platform's reset: every exchanged property to its default.
    void OnResetState();
    // The version the last Load found (the current one before any Load).
    DWORD GetLoadedVersion() const { return m_dwLoadedVersion; }
    // The control's size in the container, in HIMETRIC (0.01 mm); by default the
    // design-time image's 111 x 45 pixels at 96 pixels per inch.
    static constexpr LONG DEFAULT_EXTENT_X = 2937;
    static constexpr LONG DEFAULT_EXTENT_Y = 1191;
    LONG GetExtentX() const { return m_nExtentX; }
    LONG GetExtentY() const { return m_nExtentY; }
    void SetExtent(LONG cx, LONG cy) { m_nExtentX = cx; m_nExtentY = cy; }

    // The container's verbs: the properties verb shows the property pages (the
    // platform's page display: each page of GetPages, made by the module's factory,
    // given this control, shown modally). Other verbs: E_NOTIMPL.
    static constexpr LONG OLEIVERB_PROPERTIES = -7;
    HRESULT DoVerb(LONG iVerb);

    // ---- Drawing (vexlo_ctrl_module.cpp) ---------------------------------------------
    // Bitmap 202 (111 x 45) stretched onto the whole bounding rectangle, a plain copy.
    // Without the drawing layer nothing is drawn.
    void OnDraw(CDC* pdc, const RECT& rcBounds, const RECT& rcInvalid);
    // What a container calls to have the control drawn: in design mode OnDraw; at
    // run time nothing, since the control is invisible then (FALSE: nothing drawn).
    BOOL DrawForContainer(CDC* pdc, const RECT& rcBounds, BOOL bDesignMode);

    // ---- For hosts and tests -----------------------------------------------------
    HWND GetSafeHwnd() const { return m_window.GetSafeHwnd(); }
    CCommInterface& GetInterface() { return *m_interface; }
    // Null when the link is not the TCP/IP one.
    CTcpIpInterface* GetTcpIpInterface() { return m_pTcpIp; }
    BOOL IsOpen() const { return m_interface->m_bOpen; }
    UINT_PTR GetTimerId() const { return m_nTimerId; }
    // Period of the keep-alive timer the next Open starts (KEEP_ALIVE_PERIOD unless changed).
    UINT GetKeepAlivePeriod() const { return m_nKeepAlivePeriod; }
    void SetKeepAlivePeriod(UINT milliseconds) { m_nKeepAlivePeriod = milliseconds; }
    // The liveness check's settings (0, 0 when off) and its timer (0 while it does not run).
    LONG GetLivenessQuiet() const { return m_nLivenessQuiet; }
    LONG GetLivenessGiveUp() const { return m_nLivenessGiveUp; }
    UINT_PTR GetLivenessTimerId() const { return m_nLivenessTimerId; }
    // How many milliseconds one second of the liveness check lasts (1000; tests
    // shorten it). Set it before the check starts: its timer's period follows from it.
    void SetLivenessSecond(UINT milliseconds) { m_nLivenessSecond = milliseconds == 0 ? 1 : milliseconds; }
    // Replace the echo before connecting and the sleep of Pause (null restores each).
    void SetReachabilityCheck(ReachabilityCheck check);
    void SetSleepFunction(SleepFunction sleep);
    const std::string& GetScreenerNumber() const { return m_strScreenerNumber; }  // Windows-1252
    BYTE GetStudioId() const { return m_nStudioId; }
    BYTE GetPlaceId() const { return m_nPlaceId; }
    const BChannelTable& GetBChannels() const { return m_BChannels; }
    const PlacePositions& GetPlacePositions() const { return m_placePositions; }
    const ScreeningRecord& GetScreening() const { return m_screening; }
    const std::array<SHORT, kBChannelCount>& GetLevels() const { return m_levels; }
    static bool IsForwarding() { return s_bForwarding; }
    static const std::string& GetLongCommandText() { return s_strLongCommandText; }  // Windows-1252

    // The error Open reports for a failed check or connect: 11010 (echo timed out)
    // -> 10060, 11018 (bad destination, also a name that cannot be resolved) -> 10065,
    // 0 (connect failed) -> lastError, a resolver's error there (11001 to 11004)
    // -> 10065.
    static DWORD MapOpenError(DWORD code, DWORD lastError);
    // The sleep of a Pause telegram: seconds * 1000, at most MAX_PAUSE.
    static DWORD PauseMilliseconds(BYTE seconds);

protected:
    ~CVexloCtrl() override;
    HRESULT OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant& result) override;

private:
    // The control's message receiver; forwards to the control.
    class CControlWindow : public CWnd {
    public:
        explicit CControlWindow(CVexloCtrl& ctrl) : m_ctrl(ctrl) {}

    protected:
        BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
        void OnTimer(UINT_PTR idEvent) override;
        void OnDestroy() override;

    private:
        CVexloCtrl& m_ctrl;
    };

    // A reference that keeps the control alive across a handler; none in the destructor.
    CComPtr<IUnknown> KeepAlive();
    void OnTimer(UINT_PTR idEvent);
    void OnKeepAliveTimer(UINT_PTR idEvent);
    void OnWindowDestroyed();
    void EnsureWindow();
    void StartTimer(UINT periodMs);
    void StopTimer();
    // The liveness check (vexlo_ctrl_liveness.cpp): runs only while it is on and the
    // link is open, and counts the silence from the moment it starts.
    void StartLivenessCheck();
    void StopLivenessCheck();
    void OnLivenessTimer();
    // Something came from the server: the silence is over. Once per pump pass.
    void NoteSignOfLife();
    // The server had its time: the connection ends with CLOSE_NOT_ANSWERING.
    void GiveUpOnServer();

    bool LinkOpen() const { return m_interface->m_bOpen != FALSE; }
    // Header byte 0 := place id, byte 1 := studio id; then Send, result ignored.
    void StampAndSend(CPc2PcTelegram& telegram);
    void StampHeader(CBasicTelegram& telegram) const;
    void SendAlive();
    void SendPlaceConfigRequest();
    void SendBChannelRequest();
    void SendKonstantenRequest();
    void SendTimeRequest();
    void SendModuleVersionTelegram();
    BOOL SendScreeningInfoTelegrams(SHORT nLineIndex, LONG nCallerId, OptText szNumber, OptText szName,
                                    OptText szFirstName, OptText szTown, SHORT nMood, SHORT nSex, OptText szInfo,
                                    DATE dateBirthday, OptText szZip, OptText szStreet, OptText szDistrict,
                                    OptText szKeyword, SHORT nRating, OptText szUrl, OptText szUserDef1,
                                    OptText szUserDef2, OptText szUserDef3, LONG nFlags);

    bool PassesStudioFilter(const CQMXStyleTelegram& telegram) const;
    bool PassesScreenerFilter(std::string_view screenerNumber) const;
    void HandleCommand(const CQMXStyleTelegram& telegram);
    void HandleLongCommand(const CQMXStyleTelegram& telegram);
    void HandleBChannelInfo(const CQMXStyleTelegram& telegram);
    void HandleScreeningText(const CQMXStyleTelegram& telegram);
    void HandleScreeningUrl(const CQMXStyleTelegram& telegram);
    void HandleScreenerNumberReport(const CQMXStyleTelegram& telegram);
    void HandleServerKind(const CQMXStyleTelegram& telegram);
    void HandleStudioList(const CQMXStyleTelegram& telegram);
    void HandleCmd(const CQMXStyleTelegram& telegram);
    // A closed report that ends this Open's connection: what the host may ask about it.
    void NoteConnectionEnd(const CQMXStyleTelegram& report);
    // The link's late word on a connection this side closed.
    void HandleDeliveryReport(const CQMXStyleTelegram& report);
    void ReleaseLevelMeters();

    // Events (texts in Windows-1252, converted here).
    void FireNewCommand(std::string_view screener, BYTE command, LONG parameter, std::string_view text);
    void FireSetLineInfo(const BChannelEntry& entry);

    void WriteLinkParameters(const std::string& address, SHORT nPort);
    // The link's settings, read once for the reachability check and the connection.
    TcpIpParameters ReadLinkParameters();
    std::array<BYTE, 4> LocalAddress();

    // Declared first so it is destroyed last: telegrams still queued die with it.
    std::unique_ptr<CCommInterface> m_interface;
    CTcpIpInterface* m_pTcpIp = nullptr;  // m_interface when it is the TCP/IP link
    CConnectionPoint m_events{*GetUnknown(), DIID__DVexloEvents};

    std::string m_strScreenerNumber;  // Windows-1252
    PlacePositions m_placePositions;
    BChannelTable m_BChannels;
    BOOL m_bClosedReported = FALSE;
    // Set by a successful Open until the pump meets that Open's connected report.
    // Closed reports met before it belong to an earlier connection (a host that opens
    // again inside its TcpIpConnectionClosed handler leaves the rest of the old
    // connection's reports queued ahead of the new one's) and are dropped.
    BOOL m_bAwaitingConnectedReport = FALSE;
    BOOL m_bDoubleReported = FALSE;
    std::shared_ptr<const ConnectionEnd> m_lastClose;  // the last connection's end
    bool m_bSettingsRefused = false;
    std::string m_strSettingsRefusal;
    UINT_PTR m_nTimerId = 0;
    BYTE m_nStudioId = 255;
    BYTE m_nPlaceId = 0;
    int m_bPreparedForMaster = 0;
    ScreeningRecord m_screening;
    UrlTable m_strUrl;

    static constexpr SHORT kNoLevel = -126;  // a meter's "no level"
    std::array<SHORT, kBChannelCount> m_levels;
    std::array<CComPtr<IDispatch>, kBChannelCount> m_levelMeters;
    std::array<IUnknown*, kBChannelCount> m_levelMeterKeys{};  // no reference held

    UINT m_nKeepAlivePeriod = KEEP_ALIVE_PERIOD;
    // The liveness check: its settings in seconds (0, 0: off), the length of its
    // second, its timer, and the silence it is counting (ticks of GetTickCount).
    LONG m_nLivenessQuiet = 0;
    LONG m_nLivenessGiveUp = 0;
    UINT m_nLivenessSecond = 1000;
    UINT_PTR m_nLivenessTimerId = 0;
    DWORD m_dwLastSignOfLife = 0;  // the silence began here
    DWORD m_dwFirstProbe = 0;      // the first TimeRequest of this silence (if m_bProbeSent)
    DWORD m_dwLastProbe = 0;       // the latest one
    bool m_bProbeSent = false;
    LONG m_nWarnings = 0;  // ServerNotAnswering raised in this silence
    // Changes with every new silence and every start and stop: a host's handler that
    // restarts or stops the check, or a nested pump that ends the silence, shows here.
    unsigned m_nLivenessRound = 0;
    ReachabilityCheck m_reachabilityCheck;
    SleepFunction m_sleep;
    bool m_bDestroying = false;  // in the destructor: no self-references any more
    DWORD m_dwLoadedVersion = MakeVersion(VERSION_MAJOR, VERSION_MINOR);
    LONG m_nExtentX = DEFAULT_EXTENT_X;
    LONG m_nExtentY = DEFAULT_EXTENT_Y;

    CControlWindow m_window{*this};

    // Module-wide: shared by every control of the process (host thread only). Only
    // a chunk with sequence number 0 starts it anew; an Open leaves it, since another
    // control's text may be under way.
    static std::string s_strLongCommandText;  // Windows-1252
    // Chunks joined into s_strLongCommandText since its first one; at most
    // LONG_TEXT_MAX_CHUNKS are kept, as a sender splits no text into more.
    static int s_nLongCommandChunks;
    static bool s_bForwarding;
};

// The most recently constructed control that still lives, for the property page;
// when it is destroyed, the newest older one that lives takes its place (null when
// none is left).
extern std::atomic<CVexloCtrl*> g_pControl;

// A new control on the calling thread, asked for riid (one reference for the
// caller). Starts the module first: E_DLL_INIT_FAILED when its start failed.
HRESULT CreateVexloControl(REFIID riid, void** ppv);
// Null when the module failed to start.
CComPtr<CVexloCtrl> CreateVexloControl();

// The control's class factory (CLSID_Vexlo, "VEXLO.VexloCtrl.1"), as DllGetClassObject
// hands it out. Calling it makes sure the factory is linked into the program.
CClassFactory& VexloCtrlFactory();
