// The whole road: a control with its real TCP/IP link against a server played by the
// test over loopback. The server reads the records byte for byte; its answers become
// the host's events. The echo before connecting is the real one (127.0.0.1 answers).
#include "support/record_peer.h"
#include "support/vexlo_ctrl_api.h"
#include "support/vexlo_ctrl_fakes.h"

#include "control/messages.h"
#include "control/vexlo_ctrl.h"
#include "comm/link_telegrams.h"
#include "link/tcpip_interface.h"
#include "platform/base/errors.h"
#include "telegram/tcpip_telegram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <unistd.h>

using namespace vexlo_test;

namespace {

using Bytes = std::vector<BYTE>;
using Texts = std::vector<std::string>;
constexpr DWORD kWait = 5000;

// The host passes the port as a short: the server listens below 32768, outside the
// system's ephemeral range, on the first free port from a start that differs per process.
std::unique_ptr<RecordListener> ListenBelow32768()
{
    UINT port = 20000 + static_cast<UINT>(::getpid() % 10000);
    for (int attempt = 0; attempt < 200; ++attempt, port = 20000 + (port - 20000 + 37) % 12000) {
        auto listener = std::make_unique<RecordListener>(port);
        if (listener->IsListening())
            return listener;
    }
    return nullptr;
}

Bytes TelegramBytes(const CTcpIpTelegram& record)
{
    const CBasicTelegram* tg = record.m_pTelegram;
    return tg ? Bytes(tg->m_pData, tg->m_pData + tg->GetLength()) : Bytes();
}

class Road : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override
    {
        listener = ListenBelow32768();
        ASSERT_TRUE(listener);
        ctrl = CreateVexloControl();
        sink = MakeComObject<CEventRecorder>();
        events = std::make_unique<CEventConnection>(static_cast<IDispatch*>(ctrl.get()), sink.get());
        api = std::make_unique<CCtrlApi>(*ctrl, GetParam());
        api->SetConnectData2("127.0.0.1", static_cast<SHORT>(listener->Port()), "S1", 255, 3, 0);
    }

    void TearDown() override
    {
        events.reset();
        api.reset();
        ctrl = nullptr;
    }

    // Opens, accepts the connection and reads the hello and the six requests.
    std::vector<Bytes> OpenAndAccept()
    {
        LONG error = -1;
        EXPECT_TRUE(api->Open(&error));
        EXPECT_EQ(error, 0);
        peer = listener->Accept(kWait);
        EXPECT_TRUE(peer);
        std::vector<Bytes> got;
        if (!peer)
            return got;
        for (int i = 0; i < 7; ++i) {
            std::unique_ptr<CTcpIpTelegram> record = peer->Receive(kWait);
            if (!record) {
                ADD_FAILURE() << "record " << i << " missing";
                break;
            }
            EXPECT_EQ(record->m_nNotice, 0u);
            EXPECT_EQ(record->m_byReason, 0);
            auto* qmx = dynamic_cast<CQMXStyleTelegram*>(record->m_pTelegram);
            EXPECT_TRUE(qmx && qmx->m_dwDelay == 0);
            got.push_back(TelegramBytes(*record));
        }
        return got;
    }

    // The next telegram the server reads (empty when none came).
    Bytes Next()
    {
        std::unique_ptr<CTcpIpTelegram> record = peer->Receive(kWait);
        return record ? TelegramBytes(*record) : Bytes();
    }

    void Answer(const std::function<void(CPc2PcTelegram&)>& build, BYTE place = 0, BYTE studio = 255)
    {
        CPc2PcTelegram tg;
        build(tg);
        tg.m_pData[0] = place;
        tg.m_pData[1] = studio;
        peer->SendTelegram(tg);
    }

    bool WaitForEvents(std::size_t n)
    {
        return PumpUntil([&] { return sink->events.size() >= n; }, kWait);
    }

    TempConfigHome home;
    std::unique_ptr<RecordListener> listener;
    std::unique_ptr<RecordPeer> peer;
    CComPtr<CVexloCtrl> ctrl;
    CComPtr<CEventRecorder> sink;
    std::unique_ptr<CEventConnection> events;
    std::unique_ptr<CCtrlApi> api;
};
INSTANTIATE_TEST_SUITE_P(, Road, ::testing::Values(Via::Typed, Via::Dispatch), ViaName);

TEST_P(Road, AfterOpenTheServerReadsTheHelloAndExactlyTheSixRequests)
{
    const std::vector<Bytes> got = OpenAndAccept();
    ASSERT_EQ(got.size(), 7u);
    // The hello: command 11, the local address (127.0.0.1), the computer name.
    ASSERT_GE(got[0].size(), 12u);
    EXPECT_EQ(got[0][5], 128);
    EXPECT_EQ(got[0][6], CMD_LINK_HELLO);
    EXPECT_EQ(Bytes(got[0].begin() + 7, got[0].begin() + 11), (Bytes{127, 0, 0, 1}));
    const std::vector<Bytes> expected = {
        {3, 255, 3, 0, 15, 110, 27, 5, 5, 2, 'S', '1', 0, 0, 0},      // ModuleVersion 5.05
        {3, 255, 3, 0, 12, 110, 59, 0, 0, 0, 0, 0},                   // PlaceConfigRequest
        {3, 255, 3, 0, 15, 110, 18, 0, 2, 'S', '1', 0, 0, 0, 0},      // KonstantenRequest
        {3, 255, 3, 0, 12, 110, 16, 0, 0, 0, 0, 0},                   // BChannelRequest
        {3, 255, 3, 0, 15, 110, 29, 0, 2, 'S', '1', 0, 0, 0, 0},      // TimeRequest
        {0, 0, 3, 0, 8, 128, 175, 1},                                 // CMD_LEVEL_METER_SWITCH: no meters
    };
    EXPECT_EQ(std::vector<Bytes>(got.begin() + 1, got.end()), expected);
    EXPECT_TRUE(sink->events.empty());
}

TEST_P(Road, TheServersAnswersBecomeEvents)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    Answer([](CPc2PcTelegram& t) { BuildKonstantenReply(t, 30, 2, 4, ""); });
    Answer([](CPc2PcTelegram& t) { BuildTimeInfo(t, 45000.5); });
    BChannelEntry e;
    e.lineIndex = 1;
    e.state = 1;
    e.callerId = 555;
    e.dialNumber = "0301";
    Answer([&](CPc2PcTelegram& t) { BuildBChannelInfo(t, 2, std::vector<BChannelEntry>{e}); });
    Answer([](CPc2PcTelegram& t) { BuildCommand(t, "s1", 5, 9, "K\xF6ln"); });
    Answer([](CPc2PcTelegram& t) { BuildCommand(t, "S2", 5, 9, "not mine"); });
    Answer([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 77); });
    ASSERT_TRUE(WaitForEvents(5));
    EXPECT_EQ(sink->Texts(), (Texts{"KonstantenInfo(30,2,4)", "SetTimeInfo(45000.500000)",
                                    "SetLineInfo(2,555,\"0301\",1,\"\")", "NewCommand(\"s1\",5,9,\"K\xC3\xB6ln\")",
                                    "NewCallerId(77)"}));
    LONG callerId = 0;
    SHORT state = 0;
    EXPECT_TRUE(api->GetLineInfo(2, &callerId, &state));
    EXPECT_EQ(callerId, 555);
    EXPECT_TRUE(api->IsCallerIdInUse(555));
}

TEST_P(Road, RequestsReachTheServerWithTheLocalAddress)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    ASSERT_TRUE(api->RequestScreenerNumberCheck());
    const Bytes check = Next();
    ASSERT_GE(check.size(), 13u);
    EXPECT_EQ(check[6], 31);
    EXPECT_EQ(Bytes(check.begin() + 7, check.begin() + 11), (Bytes{127, 0, 0, 1}));
    ASSERT_TRUE(api->SendCommand(300, 1, "x"));
    const Bytes command = Next();
    ASSERT_GE(command.size(), 11u);
    EXPECT_EQ(command[6], 15);
    EXPECT_EQ(command[10], 44);
}

TEST_P(Road, OpenWhileOpenClosesFirstAndConnectsAgain)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    std::unique_ptr<RecordPeer> first = std::move(peer);
    const std::vector<Bytes> again = OpenAndAccept();
    EXPECT_EQ(sink->Texts(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_EQ(again.size(), 7u);
    EXPECT_TRUE(first->ReceiveUntilClosed(kWait));
    EXPECT_TRUE(ctrl->IsOpen());
    // The new connection's end is reported again.
    sink->Clear();
    peer->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(sink->Texts(), Texts{"TcpIpConnectionClosed()"});
}

// A host that opens again from its TcpIpConnectionClosed handler: the server's close
// notice gives two closed reports, and the second is still queued when the handler's
// Open has made the new connection. It belongs to the old one: the new connection
// stays open and its own end is reported once.
TEST_P(Road, OpeningAgainInsideTheClosedEventKeepsTheNewConnection)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    int reopened = 0;
    LONG reopenError = -1;
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.id == eventidTcpIpConnectionClosed && reopened++ == 0) {
            EXPECT_TRUE(api->Open(&reopenError));
        }
    };
    std::unique_ptr<RecordPeer> first = std::move(peer);
    first->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(reopenError, 0);

    peer = listener->Accept(kWait);
    ASSERT_TRUE(peer);
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(peer->Receive(kWait)) << "request " << i;
    // Everything queued before this telegram has been handled once its event is in.
    Answer([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 77); });
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(sink->Texts(), (Texts{"TcpIpConnectionClosed()", "NewCallerId(77)"}));
    EXPECT_TRUE(ctrl->IsOpen());
    EXPECT_TRUE(ctrl->GetInterface().IsConnected());
    EXPECT_TRUE(api->SendCommand(1, 2, "still here"));
    EXPECT_FALSE(Next().empty());

    peer->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(WaitForEvents(3));
    EXPECT_EQ(sink->Texts(), (Texts{"TcpIpConnectionClosed()", "NewCallerId(77)", "TcpIpConnectionClosed()"}));
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(reopened, 2);
}

TEST_P(Road, CloseEndsTheConnectionOnceAndThenDoesNothing)
{
    api->Close();
    EXPECT_TRUE(sink->events.empty());
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    api->Close();
    EXPECT_EQ(sink->Texts(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    std::vector<std::unique_ptr<CTcpIpTelegram>> tail;
    EXPECT_TRUE(peer->ReceiveUntilClosed(kWait, &tail));
    api->Close();
    EXPECT_EQ(sink->events.size(), 1u);
    EXPECT_FALSE(api->SendCommand(1, 1, "x"));
}

TEST_P(Road, TheServersCloseNoticeIsReportedOnceAndTheTimerKeepsRunning)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    // The link queues two closed reports for it (one event: see the receive tests).
    peer->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(sink->Texts(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    api->Close();
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    EXPECT_EQ(sink->events.size(), 1u);
}

// No close notice and nothing sent meanwhile (the keep-alive is 30 s away): the
// reset itself ends the connection.
TEST_P(Road, AServerThatResetsTheConnectionIsNoticedAtOnce)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    peer->Reset();
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(sink->Texts(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_FALSE(api->SendCommand(1, 1, "x"));
}

// The settings are read once: Open connects where the settings it checked point, even
// when they are rewritten while the check runs.
TEST_P(Road, OpenConnectsWhereTheCheckedSettingsPoint)
{
    std::unique_ptr<RecordListener> other = ListenBelow32768();
    ASSERT_TRUE(other);
    const auto otherPort = static_cast<SHORT>(other->Port());
    std::string checked;
    ctrl->SetReachabilityCheck([&](const std::string& host, DWORD&) {
        checked = host;
        ctrl->SetTcpIpParameter(127, 0, 0, 1, otherPort);  // another writer of the same settings
        return TRUE;
    });
    EXPECT_EQ(OpenAndAccept().size(), 7u);
    EXPECT_EQ(checked, "127.0.0.1");
    EXPECT_FALSE(other->Accept(0));
}

// Settings the profile refused send Open nowhere: not to the server stored before,
// not to the one the refused write named; no echo either. A write that stores
// settings again opens the road to where they point.
TEST_P(Road, RefusedSettingsOpenNoConnectionUntilSettingsAreStored)
{
    std::unique_ptr<RecordListener> other = ListenBelow32768();
    ASSERT_TRUE(other);
    const auto otherPort = static_cast<SHORT>(other->Port());
    int echoes = 0;
    ctrl->SetReachabilityCheck([&](const std::string&, DWORD&) {
        ++echoes;
        return TRUE;
    });
    const std::string folder = home.Path() + "/QMX";
    const std::vector<std::pair<const char*, std::function<void()>>> refusals = {
        {"an address longer than a host name",
         [&] { api->SetConnectData2(std::string(300, '1'), otherPort, "S1", 255, 3, 0); }},
        {"a settings folder that cannot be made", [&] {
             ASSERT_EQ(::rename(folder.c_str(), (folder + ".kept").c_str()), 0);
             std::ofstream file(folder);
             ASSERT_TRUE(file << "not a folder");
             file.close();
             api->SetTcpIpParameter(127, 0, 0, 1, otherPort);
             ASSERT_EQ(::unlink(folder.c_str()), 0);
             ASSERT_EQ(::rename((folder + ".kept").c_str(), folder.c_str()), 0);
         }},
    };
    for (const auto& [what, refuse] : refusals) {
        refuse();
        ASSERT_TRUE(ctrl->LastSettingsWriteRefused()) << what;
        LONG error = -1;
        EXPECT_FALSE(api->Open(&error)) << what;
        EXPECT_EQ(error, static_cast<LONG>(ERROR_CANTWRITE)) << what;
        // A connect on loopback is in the listener's backlog when the connect returns.
        EXPECT_FALSE(listener->Accept(0)) << what;
        EXPECT_FALSE(other->Accept(0)) << what;
        EXPECT_EQ(echoes, 0) << what;
        EXPECT_FALSE(ctrl->IsOpen()) << what;
    }
    api->SetTcpIpParameter(127, 0, 0, 1, otherPort);
    ASSERT_FALSE(ctrl->LastSettingsWriteRefused());
    LONG error = -1;
    EXPECT_TRUE(api->Open(&error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(echoes, 1);
    EXPECT_TRUE(other->Accept(kWait));
    EXPECT_FALSE(listener->Accept(0));
}

TEST_P(Road, ARefusedConnectReportsTheSocketError)
{
    SHORT closedPort = 0;
    {
        std::unique_ptr<RecordListener> probe = ListenBelow32768();
        ASSERT_TRUE(probe);
        closedPort = static_cast<SHORT>(probe->Port());
    }  // closed again: nothing listens there now
    api->SetConnectData2("127.0.0.1", closedPort, "S1", 255, 3, 0);
    EXPECT_FALSE(api->Open(nullptr));
    LONG error = -1;
    EXPECT_FALSE(api->Open(&error));
    EXPECT_EQ(error, 10061);
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_TRUE(sink->events.empty());
}

TEST_P(Road, KeepAliveGoesOutOnItsTimer)
{
    EXPECT_EQ(ctrl->GetKeepAlivePeriod(), 30000u);
    ctrl->SetKeepAlivePeriod(30);
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    const Bytes alive = {3, 255, 3, 0, 12, 110, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Next(), alive);
    EXPECT_EQ(Next(), alive);
}

TEST_P(Road, LevelMetersSubscribeAndGetTheServersLevels)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    auto meter = MakeComObject<CTestMeter>();
    ASSERT_TRUE(api->AddLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    EXPECT_EQ(Next(), (Bytes{0, 0, 3, 0, 8, 128, 175, 0}));
    BChannelEntry e;
    e.lineIndex = 1;
    Answer([&](CPc2PcTelegram& t) { BuildBChannelInfo(t, 0, std::vector<BChannelEntry>{e}); });
    CIfeTelegram levels;
    const int8_t values[] = {-1, -20, 3};
    BuildLevelMeterData(levels, values);
    levels.m_pData[1] = 255;
    peer->SendTelegram(levels);
    ASSERT_TRUE(PumpUntil([&] { return !meter->levels.empty(); }, kWait));
    EXPECT_EQ(meter->levels[0][0], -20);
    EXPECT_EQ(meter->levels[0][1], -126);
    ASSERT_TRUE(api->RemoveLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    EXPECT_EQ(Next(), (Bytes{0, 0, 3, 0, 8, 128, 175, 1}));
}

TEST_P(Road, ReleasingTheControlEndsTheConnection)
{
    ASSERT_EQ(OpenAndAccept().size(), 7u);
    TearDown();
    EXPECT_TRUE(peer->ReceiveUntilClosed(kWait));
}

} // namespace
