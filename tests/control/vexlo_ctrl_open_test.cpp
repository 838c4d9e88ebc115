// Opening and closing the link on a fake link: the connection parameters in the
// profile, every step of Open and its error mapping, Close, the state table, the
// window going away, and the order of destruction.
#include "support/vexlo_ctrl_fixture.h"

#include "control/messages.h"
#include "link/tcpip_parameters.h"
#include "platform/base/errors.h"
#include "platform/app/profile.h"

#include <gtest/gtest.h>

using namespace vexlo_test;

namespace {

using Texts = std::vector<std::string>;
const Texts kOpenRequests = {"ModuleVersion", "PlaceConfigRequest", "KonstantenRequest",
                             "BChannelRequest", "TimeRequest", "CMD_LEVEL_METER_SWITCH"};

class OpenClose : public CtrlApiTest {};
VEXLO_CTRL_BOTH_WAYS(OpenClose);

TEST_P(OpenClose, SetTcpIpParameterStoresAClientOfExactlyThatPort)
{
    Api().SetTcpIpParameter(192, 168, 1, -1, 700);
    const std::string section = TcpIpSettingsSection("TcpIp");
    EXPECT_EQ(GetProfileString(section, "Address", "none"), "192.168.1.-1");
    EXPECT_EQ(GetProfileInt(section, "Port", -5), 700);
    EXPECT_EQ(GetProfileInt(section, "BasePort", -5), 0);
    EXPECT_EQ(GetProfileInt(section, "Server", -5), 0);
    EXPECT_EQ(link->m_strName, "TcpIp");
    EXPECT_TRUE(link->sent.empty());
    // Any short goes as it is.
    Api().SetTcpIpParameter(-32768, 0, 300, 1, -2);
    EXPECT_EQ(GetProfileString(section, "Address", "none"), "-32768.0.300.1");
    EXPECT_EQ(GetProfileInt(section, "Port", 0), -2);
}

TEST_P(OpenClose, SetConnectDataStoresTheLinkAndConfiguresTheWorkstation)
{
    Api().SetConnectData1(10, 0, 0, 7, 7000, "S9", 0x1FF, 0x203, 1);
    const std::string section = TcpIpSettingsSection("TcpIp");
    EXPECT_EQ(GetProfileString(section, "Address", ""), "10.0.0.7");
    EXPECT_EQ(GetProfileInt(section, "Port", 0), 7000);
    EXPECT_EQ(ctrl->GetScreenerNumber(), "S9");
    EXPECT_EQ(ctrl->GetStudioId(), 255);
    EXPECT_EQ(ctrl->GetPlaceId(), 3);

    Api().SetConnectData2("talmo.example", 7001, "M\xC3\xBCller", 4, 2, 0);
    EXPECT_EQ(GetProfileString(section, "Address", ""), "talmo.example");
    EXPECT_EQ(GetProfileInt(section, "Port", 0), 7001);
    EXPECT_EQ(GetProfileInt(section, "Server", 1), 0);
    EXPECT_EQ(ctrl->GetScreenerNumber(), "M\xFCller");
    EXPECT_EQ(ctrl->GetStudioId(), 4);
    EXPECT_EQ(ctrl->GetPlaceId(), 2);
}

TEST_P(OpenClose, OpenChecksTheStoredAddressConnectsAndSendsTheSixRequests)
{
    Api().SetConnectData2("talmo.example", 7000, "S1", 255, 3, 0);
    LONG error = -1;
    ASSERT_TRUE(Api().Open(&error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(checkedHosts, Texts{"talmo.example"});
    EXPECT_EQ(link->m_strName, "TcpIp");
    EXPECT_EQ(link->m_hNotifyWnd.load(), ctrl->GetSafeHwnd());
    EXPECT_EQ(link->m_nNotifyId.load(), CVexloCtrl::ID_NEW_TG);
    EXPECT_EQ(Sent(), kOpenRequests);
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    EXPECT_TRUE(ctrl->IsOpen());
    EXPECT_TRUE(Events().empty());  // the connected report is discarded
}

TEST_P(OpenClose, OpenResetsTheBChannelsAndNothingElse)
{
    ctrl->SetStudioId(5, 1);
    PlaceConfigMsg places;
    places.firstKindPosition[0] = 4;
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildPlaceConfig(t, places); }));
    BChannelEntry e;
    e.lineIndex = 2;
    e.callerId = 9;
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildBChannelInfo(t, 6, std::vector<BChannelEntry>{e}); }));
    ASSERT_EQ(ctrl->GetBChannels()[6].callerId, 9);
    OpenLink();
    BChannelTable initial;
    ResetBChannels(initial);
    EXPECT_EQ(ctrl->GetBChannels(), initial);
    EXPECT_EQ(ctrl->GetPlacePositions().FirstKind(), 4);
}

TEST_P(OpenClose, OpenWhileOpenClosesFirstAndRearmsTheClosedReport)
{
    OpenLink();
    LONG error = -1;
    ASSERT_TRUE(Api().Open(&error));
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_EQ(Sent(), kOpenRequests);
    EXPECT_TRUE(ctrl->IsOpen());
    // Reported again for the new connection.
    sink->Clear();
    link->DropConnection();
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
}

TEST_P(OpenClose, CloseWhenNotOpenDoesNothing)
{
    Api().Close();
    EXPECT_EQ(link->closeCalls, 0);
    OpenLink();
    link->DropConnection();
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    sink->Clear();
    const int closes = link->closeCalls;
    Api().Close();  // the link is already marked closed: the timer keeps running
    EXPECT_EQ(link->closeCalls, closes);
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    EXPECT_TRUE(Events().empty());
}

TEST_P(OpenClose, CloseStopsTheTimerAndHandlesWhatIsQueuedBeforeItReturns)
{
    OpenLink();
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 4); }));
    Api().Close();
    EXPECT_EQ(Events(), (Texts{"NewCallerId(4)", "TcpIpConnectionClosed()"}));
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_FALSE(ctrl->IsOpen());
    CBasicTelegram* left = nullptr;
    EXPECT_FALSE(link->GetNextReceived(&left));  // the close marker too is gone
}

TEST_P(OpenClose, AHandlerThatClosesAgainFindsTheLinkClosed)
{
    OpenLink();
    int nested = 0;
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.name == "TcpIpConnectionClosed") {
            ++nested;
            ctrl->Close();
        }
    };
    Api().Close();
    EXPECT_EQ(nested, 1);
}

TEST_P(OpenClose, FailedEchoReportsItsMappedCodeAndStartsNothing)
{
    struct Case {
        DWORD echo;
        LONG reported;
    };
    for (const Case& c : {Case{IP_REQ_TIMED_OUT, 10060}, Case{IP_BAD_DESTINATION, 10065},
                          Case{IP_DEST_HOST_UNREACHABLE, 11003}, Case{WSAHOST_NOT_FOUND, 11001}}) {
        reachError = c.echo;
        LONG error = -1;
        EXPECT_FALSE(Api().Open(&error));
        EXPECT_EQ(error, c.reported) << c.echo;
        EXPECT_EQ(link->openCalls, 0);
        EXPECT_FALSE(ctrl->IsOpen());
        EXPECT_EQ(ctrl->GetTimerId(), 0u);
        EXPECT_TRUE(link->sent.empty());
    }
}

TEST_P(OpenClose, FailedConnectReportsTheSocketError)
{
    link->openSucceeds = false;
    link->openError = WSAECONNREFUSED;
    LONG error = -1;
    EXPECT_FALSE(Api().Open(&error));
    EXPECT_EQ(error, 10061);
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_TRUE(link->sent.empty());
}

TEST_P(OpenClose, ANullErrorPointerIsAllowed)
{
    reachError = IP_REQ_TIMED_OUT;
    EXPECT_FALSE(Api().Open(nullptr));
    reachError = 0;
    link->openSucceeds = false;
    EXPECT_FALSE(Api().Open(nullptr));
    link->openSucceeds = true;
    EXPECT_TRUE(Api().Open(nullptr));
}

TEST(OpenErrorMapping, EchoAndConnectCodes)
{
    struct Case {
        DWORD code;
        DWORD lastError;
        DWORD reported;
    };
    const std::vector<Case> cases = {
        {11010, 7, 10060},  // echo timed out: as a connect time-out
        {11018, 7, 10065},  // bad destination: host unreachable
        {0, 10061, 10061},  // connect failed: the thread's socket error
        {0, 11001, 10065},  // the connect's name lookup failed: nothing could be sent
        {0, 11002, 10065},
        {0, 11004, 10065},
        {0, 10060, 10060},
        {0, 0, 0},
        {11003, 7, 11003},
        {11001, 7, 11001},
        {487, 7, 487},
        {10060, 7, 10060},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVexloCtrl::MapOpenError(c.code, c.lastError), c.reported) << c.code;
}

// ---- The window going away --------------------------------------------------------------------

TEST_F(CtrlFixture, DestroyingTheWindowClosesAndOpenMakesANewOne)
{
    OpenLink();
    HWND first = ctrl->GetSafeHwnd();
    ASSERT_TRUE(::DestroyWindow(first));
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_EQ(ctrl->GetSafeHwnd(), nullptr);

    ASSERT_TRUE(ctrl->Open(nullptr));
    HWND second = ctrl->GetSafeHwnd();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(link->m_hNotifyWnd.load(), second);
    sink->Clear();
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 8); }));
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events(), Texts{"NewCallerId(8)"});
}

TEST_F(CtrlFixture, AWindowLostAfterTheLinkWasLostStopsTheTimer)
{
    OpenLink();
    link->DropConnection();
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    ASSERT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    ASSERT_TRUE(::DestroyWindow(ctrl->GetSafeHwnd()));
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
}

// ---- Destruction ----------------------------------------------------------------------------------

// Reports, when the control destroys it, how often it was closed.
struct TrackedLink : CFakeCommInterface {
    TrackedLink(int& closes, bool& destroyed) : m_closes(closes), m_destroyed(destroyed) {}
    ~TrackedLink() override
    {
        m_closes = closeCalls;
        m_destroyed = true;
    }
    int& m_closes;
    bool& m_destroyed;
};

TEST(ControlTeardown, ReleasingTheControlClosesTheLinkThenDestroysIt)
{
    TempConfigHome home;
    int closes = -1;
    bool destroyed = false;
    auto fake = std::make_unique<TrackedLink>(closes, destroyed);
    CFakeCommInterface* link = fake.get();
    CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>(std::move(fake));
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    ASSERT_TRUE(ctrl->Open(nullptr));
    const int closesBefore = link->closeCalls;
    HWND hwnd = ctrl->GetSafeHwnd();
    const LONG objects = ComModuleObjectCount();
    ctrl = nullptr;
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(closes, closesBefore + 1);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(ComModuleObjectCount(), objects - 1);
}

TEST(ControlTeardown, AHandlerMayTouchTheControlWhileItIsDestroyed)
{
    TempConfigHome home;
    CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>(std::make_unique<CFakeCommInterface>());
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    ASSERT_TRUE(ctrl->Open(nullptr));
    IDispatch* raw = static_cast<IDispatch*>(ctrl.get());
    auto sink = MakeComObject<CEventRecorder>();
    int touched = 0;
    sink->onEvent = [&](const RecordedEvent&) {
        // A host that looks the control up again inside the last event.
        CComPtr<IConnectionPointContainer> cpc;
        if (SUCCEEDED(raw->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid())))
            ++touched;
    };
    {
        CComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(ctrl.QueryInterface(cpc), S_OK);
        CComPtr<IConnectionPoint> cp;
        ASSERT_EQ(cpc->FindConnectionPoint(DIID__DVexloEvents, cp.Put()), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    }
    const LONG objects = ComModuleObjectCount();
    ctrl = nullptr;
    EXPECT_EQ(touched, 1);
    EXPECT_EQ(ComModuleObjectCount(), objects - 1);
}

} // namespace
