// The liveness check: SetLivenessCheck's values, when its timer runs, what it sends
// and raises for a silent server and for one that answers, the end with reason 9,
// handlers that act on its event, and a wire that stays exactly as before while it is
// off. On the fake link first, then with the real link against a loopback server
// whose TCP stays up while it stops answering. The check's second is shortened.
#include "support/record_peer.h"
#include "support/vexlo_ctrl_fixture.h"

#include "comm/link_telegrams.h"
#include "control/messages.h"
#include "control/vexlo_ctrl.h"
#include "link/tcpip_interface.h"
#include "platform/base/tick.h"
#include "telegram/tcpip_telegram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <unistd.h>

using namespace vexlo_test;

namespace {

using Bytes = std::vector<BYTE>;
using Texts = std::vector<std::string>;
constexpr const char* kClosed = "TcpIpConnectionClosed()";

std::size_t CountOf(const Texts& texts, const std::string& text)
{
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// The seconds of every ServerNotAnswering among the events, in order.
std::vector<LONG> WarningSeconds(const CEventRecorder& sink)
{
    std::vector<LONG> seconds;
    for (const RecordedEvent& e : sink.events)
        if (e.id == eventidServerNotAnswering)
            seconds.push_back(e.args.at(0).get().lVal);
    return seconds;
}

// ---- Settings and the timer (fake link) ---------------------------------------------

class Liveness : public CtrlApiTest {};
VEXLO_CTRL_BOTH_WAYS(Liveness);

struct SettingCase {
    LONG quiet;
    LONG giveUp;
    bool accepted;
};

TEST_P(Liveness, SetLivenessCheckTakesSoundValuesOnlyAndFalseChangesNothing)
{
    const LONG max = CVexloCtrl::MAX_LIVENESS_SECONDS;
    const SettingCase cases[] = {
        {5, 15, true},    {1, 2, true},        {5, 0, true},      {max - 1, max, true}, {max, 0, true},
        {0, 0, true},     {5, 5, false},       {5, 4, false},     {0, 15, false},       {-1, 15, false},
        {5, -1, false},   {max + 1, 0, false}, {5, max + 1, false}, {-5, -1, false},
    };
    LONG quiet = 0, giveUp = 0;
    for (const SettingCase& c : cases) {
        EXPECT_EQ(Api().SetLivenessCheck(c.quiet, c.giveUp), c.accepted ? TRUE : FALSE) << c.quiet << ", " << c.giveUp;
        if (c.accepted) {
            quiet = c.quiet;
            giveUp = c.giveUp;
        }
        EXPECT_EQ(ctrl->GetLivenessQuiet(), quiet) << c.quiet << ", " << c.giveUp;
        EXPECT_EQ(ctrl->GetLivenessGiveUp(), giveUp) << c.quiet << ", " << c.giveUp;
    }
    EXPECT_TRUE(link->sent.empty());
}

TEST_P(Liveness, OffByDefaultAndItsTimerRunsOnlyWhileOnAndOpen)
{
    EXPECT_EQ(ctrl->GetLivenessQuiet(), 0);
    EXPECT_EQ(ctrl->GetLivenessGiveUp(), 0);
    OpenLink();
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);

    ASSERT_TRUE(Api().SetLivenessCheck(5, 15));  // while open: at once
    EXPECT_EQ(ctrl->GetLivenessTimerId(), CVexloCtrl::LIVENESS_TIMER_ID);
    Api().Close();
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    OpenLink();  // the setting holds for every Open
    EXPECT_EQ(ctrl->GetLivenessTimerId(), CVexloCtrl::LIVENESS_TIMER_ID);

    // A lost connection stops it; the keep-alive timer keeps running.
    link->DropConnection();
    ctrl->ProcessReceived();
    EXPECT_EQ(Events(), Texts{kClosed});
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);

    // Set while closed: it waits for Open. Turned off: Open starts nothing.
    ASSERT_TRUE(Api().SetLivenessCheck(2, 0));
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    OpenLink();
    EXPECT_EQ(ctrl->GetLivenessTimerId(), CVexloCtrl::LIVENESS_TIMER_ID);
    ASSERT_TRUE(Api().SetLivenessCheck(0, 0));
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    Api().Close();
    OpenLink();
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);

    // The window going away takes the timer with it.
    ASSERT_TRUE(Api().SetLivenessCheck(5, 15));
    ASSERT_EQ(ctrl->GetLivenessTimerId(), CVexloCtrl::LIVENESS_TIMER_ID);
    ::DestroyWindow(ctrl->GetSafeHwnd());
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
}

// ---- A silent server and one that answers (fake link) ----------------------------------

constexpr UINT kFakeSecond = 50;  // ms per second of the check on the fake link

TEST_P(Liveness, ASilentServerIsAskedForTheTimeWarnedAboutAndGivenUpOnWithReason9)
{
    ctrl->SetLivenessSecond(kFakeSecond);
    ASSERT_TRUE(Api().SetLivenessCheck(4, 10));
    const DWORD opened = GetTickCount();
    OpenLink();
    const int closesBefore = link->closeCalls;  // Open closes the link first
    DWORD firstWarning = 0;
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.id == eventidServerNotAnswering && firstWarning == 0)
            firstWarning = GetTickCount();
    };
    ASSERT_TRUE(PumpUntil([&] { return CountOf(Events(), kClosed) > 0; }));
    const DWORD took = GetTickCount() - opened;
    PumpMessagesUntil([] { return false; }, 10 * kFakeSecond);  // nothing more may come

    // TimeRequests only, one each half quiet time of the silence.
    const Texts sent = Sent();
    EXPECT_GE(sent.size(), 2u);
    EXPECT_EQ(CountOf(sent, "TimeRequest"), sent.size());
    // Warnings with a growing count first, the end last and once.
    const Texts events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), kClosed);
    EXPECT_EQ(CountOf(events, kClosed), 1u);
    const std::vector<LONG> warnings = WarningSeconds(*sink);
    EXPECT_EQ(warnings.size(), events.size() - 1);
    ASSERT_FALSE(warnings.empty());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_GE(warnings[i], 4 * static_cast<LONG>(i + 1));
        EXPECT_LT(warnings[i], 10);
        if (i > 0) {
            EXPECT_GT(warnings[i], warnings[i - 1]);
        }
    }
    EXPECT_GE(firstWarning - opened, 4 * kFakeSecond);
    EXPECT_GE(took, 10 * kFakeSecond);

    // Closed as VersionRejected closes it, the control's own report naming the reason.
    EXPECT_EQ(link->closeCalls - closesBefore, 1);
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    SHORT reason = -1;
    LONG error = -1;
    ASSERT_TRUE(ctrl->GetCloseInfo(&reason, &error, nullptr, nullptr));
    EXPECT_EQ(reason, CLOSE_NOT_ANSWERING);
    EXPECT_EQ(error, 0);
}

// Any telegram from the server ends the silence: one that answers the TimeRequests,
// and one that sends something else often enough, which then is never asked.
struct ChattyServer {
    const char* name;
    bool answersTimeRequests;
    bool sendsLevels;
    std::size_t minTimeRequests;
};

void PrintTo(const ChattyServer& c, std::ostream* os) { *os << c.name; }

class LivenessAnswered : public CtrlFixture, public ::testing::WithParamInterface<ChattyServer> {};

TEST_P(LivenessAnswered, AServerThatSendsAnythingKeepsTheConnectionAndRaisesNoWarning)
{
    const ChattyServer& server = GetParam();
    ctrl->SetLivenessSecond(kFakeSecond);
    ASSERT_TRUE(ctrl->SetLivenessCheck(8, 20));
    OpenLink();
    CIfeTelegram levels;
    const int8_t values[] = {-1};
    BuildLevelMeterData(levels, values);
    std::size_t answered = 0;
    DWORD lastLevels = GetTickCount();
    // Five quiet times, answering (as the server would) whenever the control asks.
    PumpMessagesUntil(
        [&] {
            for (; answered < link->sent.size(); ++answered)
                if (server.answersTimeRequests)
                    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildTimeInfo(t, 45000.5); }));
            if (server.sendsLevels && GetTickCount() - lastLevels >= kFakeSecond / 2) {
                lastLevels = GetTickCount();
                link->Deliver(levels);
            }
            return false;
        },
        40 * kFakeSecond);
    EXPECT_TRUE(WarningSeconds(*sink).empty());
    EXPECT_EQ(CountOf(Events(), kClosed), 0u);
    EXPECT_TRUE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetLivenessTimerId(), CVexloCtrl::LIVENESS_TIMER_ID);
    const Texts sent = Sent();
    EXPECT_EQ(CountOf(sent, "TimeRequest"), sent.size());
    EXPECT_GE(sent.size(), server.minTimeRequests);
    if (!server.answersTimeRequests) {
        EXPECT_TRUE(sent.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(, LivenessAnswered,
                         ::testing::Values(ChattyServer{"AnswersTimeRequests", true, false, 2},
                                           ChattyServer{"SendsLevelsTwiceASecond", false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Liveness, WithoutAGiveUpTimeItOnlyWarnsWithAGrowingCount)
{
    ctrl->SetLivenessSecond(kFakeSecond);
    ASSERT_TRUE(Api().SetLivenessCheck(2, 0));
    OpenLink();
    const int closesBefore = link->closeCalls;
    ASSERT_TRUE(PumpUntil([&] { return WarningSeconds(*sink).size() >= 4; }));
    const std::vector<LONG> warnings = WarningSeconds(*sink);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_GE(warnings[i], 2 * static_cast<LONG>(i + 1));
        if (i > 0) {
            EXPECT_GT(warnings[i], warnings[i - 1]);
        }
    }
    EXPECT_EQ(CountOf(Events(), kClosed), 0u);
    EXPECT_TRUE(ctrl->IsOpen());
    EXPECT_EQ(link->closeCalls, closesBefore);
}

// The host's handler of the warning acts on the control: the check takes what it did
// as it stands. With a quiet time of 4 and a give-up time of 6 a silence has one
// warning; a second one shows that the count started again.
struct WarningHandler {
    const char* name;
    std::function<void(CVexloCtrl&)> act;
    bool openAfter;
    std::size_t warnings;
    std::size_t closedEvents;
    int closes;  // of the link, after Open
};

void PrintTo(const WarningHandler& h, std::ostream* os) { *os << h.name; }

class LivenessHandler : public CtrlFixture, public ::testing::WithParamInterface<WarningHandler> {};

TEST_P(LivenessHandler, TheCheckTakesWhatTheWarningsHandlerDid)
{
    const WarningHandler& handler = GetParam();
    ctrl->SetLivenessSecond(kFakeSecond);
    ASSERT_TRUE(ctrl->SetLivenessCheck(4, 6));
    OpenLink();
    const int closesBefore = link->closeCalls;
    int handled = 0;
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.id == eventidServerNotAnswering && handled++ == 0)
            handler.act(*ctrl);
    };
    ASSERT_TRUE(PumpUntil([&] { return handled > 0; }));
    PumpMessagesUntil([] { return false; }, 20 * kFakeSecond);  // past a second silence's end
    EXPECT_EQ(ctrl->IsOpen() != FALSE, handler.openAfter);
    EXPECT_EQ(WarningSeconds(*sink).size(), handler.warnings);
    EXPECT_EQ(CountOf(Events(), kClosed), handler.closedEvents);
    EXPECT_EQ(link->closeCalls - closesBefore, handler.closes);
}

INSTANTIATE_TEST_SUITE_P(
    , LivenessHandler,
    ::testing::Values(
        WarningHandler{"Closes", [](CVexloCtrl& c) { c.Close(); }, false, 1, 1, 1},
        WarningHandler{"TurnsTheCheckOff", [](CVexloCtrl& c) { c.SetLivenessCheck(0, 0); }, true, 1, 0, 0},
        WarningHandler{"StartsTheCountAgain", [](CVexloCtrl& c) { c.SetLivenessCheck(4, 6); }, false, 2, 1, 1},
        // The server's answer, pumped in by the handler, ends the silence.
        WarningHandler{"PumpsTheServersAnswerIn",
                       [](CVexloCtrl& c) {
                           static_cast<CFakeCommInterface&>(c.GetInterface())
                               .Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildTimeInfo(t, 1.0); }));
                           c.ProcessReceived();
                       },
                       false, 2, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The real link against a loopback server ---------------------------------------------

constexpr UINT kSecond = 100;  // ms per second of the check on the real link
constexpr DWORD kWait = 5000;

const Bytes kAlive = {3, 255, 3, 0, 12, 110, 0, 0, 0, 0, 0, 0};
const Bytes kTimeRequest = {3, 255, 3, 0, 15, 110, 29, 0, 2, 'S', '1', 0, 0, 0, 0};

Bytes TelegramBytes(const CTcpIpTelegram& record)
{
    const CBasicTelegram* tg = record.m_pTelegram;
    return tg ? Bytes(tg->m_pData, tg->m_pData + tg->GetLength()) : Bytes();
}

class LivenessRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = std::make_unique<RecordListener>();
        ASSERT_TRUE(listener->IsListening());
        ASSERT_LT(listener->Port(), 65536u);
        ctrl = CreateVexloControl();
        sink = MakeComObject<CEventRecorder>();
        events = std::make_unique<CEventConnection>(static_cast<IDispatch*>(ctrl.get()), sink.get());
        // The port as the host's short: its 16 bits.
        ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(listener->Port()), "S1", 255, 3, 0);
        ctrl->SetLivenessSecond(kSecond);
    }

    void TearDown() override
    {
        events.reset();
        ctrl = nullptr;
    }

    // Opens, accepts and reads the hello and the six requests.
    void OpenAndAccept()
    {
        LONG error = -1;
        ASSERT_TRUE(ctrl->Open(&error));
        ASSERT_EQ(error, 0);
        peer = listener->Accept(kWait);
        ASSERT_TRUE(peer);
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(peer->Receive(kWait)) << "request " << i;
    }

    std::size_t Closed() const { return CountOf(sink->Texts(), kClosed); }

    TempConfigHome home;
    std::unique_ptr<RecordListener> listener;
    std::unique_ptr<RecordPeer> peer;
    CComPtr<CVexloCtrl> ctrl;
    CComPtr<CEventRecorder> sink;
    std::unique_ptr<CEventConnection> events;
};

// The server reads everything and answers nothing; its TCP stays up and acknowledges.
TEST_F(LivenessRoad, ASilentServerGetsTimeRequestsThenACloseNoticeWithReason9)
{
    ASSERT_TRUE(ctrl->SetLivenessCheck(3, 8));
    const DWORD start = GetTickCount();
    ASSERT_NO_FATAL_FAILURE(OpenAndAccept());
    std::vector<Bytes> requests;
    std::unique_ptr<CTcpIpTelegram> notice;
    while (!notice) {
        std::unique_ptr<CTcpIpTelegram> record = peer->Receive(kWait);
        ASSERT_TRUE(record) << "the connection neither asked nor ended";
        if (IsCloseNotice(*record))
            notice = std::move(record);
        else
            requests.push_back(TelegramBytes(*record));
    }
    EXPECT_GE(GetTickCount() - start, 8 * kSecond);
    EXPECT_EQ(notice->m_byReason, CLOSE_NOT_ANSWERING);
    EXPECT_TRUE(peer->ReceiveUntilClosed(kWait));
    ASSERT_GE(requests.size(), 2u);
    for (const Bytes& r : requests)
        EXPECT_EQ(r, kTimeRequest);

    ASSERT_TRUE(PumpUntil([&] { return Closed() > 0; }, kWait));
    PumpUntil([] { return false; }, 300);  // whatever is still on its way
    const Texts texts = sink->Texts();
    EXPECT_EQ(CountOf(texts, kClosed), 1u);
    EXPECT_EQ(texts.back(), kClosed);
    const std::vector<LONG> warnings = WarningSeconds(*sink);
    EXPECT_EQ(warnings.size(), texts.size() - 1);
    ASSERT_FALSE(warnings.empty());
    EXPECT_GE(warnings[0], 3);
    SHORT reason = -1;
    LONG error = -1, unconfirmed = -1;
    std::string text = "?";
    ASSERT_TRUE(ctrl->GetCloseInfo(&reason, &error, &text, &unconfirmed));
    EXPECT_EQ(reason, CLOSE_NOT_ANSWERING);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(unconfirmed, 0);  // its kernel acknowledged everything
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetLivenessTimerId(), 0u);
    // The host's Close finds it closed; a new Open works as ever.
    ctrl->Close();
    EXPECT_EQ(Closed(), 1u);
    ASSERT_NO_FATAL_FAILURE(OpenAndAccept());
    EXPECT_TRUE(ctrl->IsOpen());
}

// Answers each TimeRequest with a TimeInfo on a thread of its own (from a second
// descriptor of the server's connection), until the connection ends.
class TimeServer {
public:
    explicit TimeServer(const RecordPeer& peer) : m_peer(::dup(peer.Fd()))
    {
        m_thread = std::thread([this] {
            CPc2PcTelegram answer;
            BuildTimeInfo(answer, 45000.5);
            answer.m_pData[1] = 255;
            while (std::unique_ptr<CTcpIpTelegram> record = m_peer.Receive(kWait)) {
                if (IsCloseNotice(*record))
                    return;
                if (TelegramBytes(*record) == kTimeRequest) {
                    m_peer.SendTelegram(answer);
                    ++m_answered;
                }
            }
        });
    }
    ~TimeServer() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    int Answered() const { return m_answered; }

private:
    RecordPeer m_peer;
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

TEST_F(LivenessRoad, AServerThatAnswersTheTimeRequestsKeepsTheConnection)
{
    ASSERT_TRUE(ctrl->SetLivenessCheck(3, 8));
    ASSERT_NO_FATAL_FAILURE(OpenAndAccept());
    TimeServer server(*peer);
    // Ten quiet times.
    PumpUntil([] { return false; }, 30 * kSecond);
    EXPECT_GE(server.Answered(), 2);
    EXPECT_TRUE(WarningSeconds(*sink).empty());
    EXPECT_EQ(Closed(), 0u);
    EXPECT_TRUE(ctrl->IsOpen());
    EXPECT_EQ(CountOf(sink->Texts(), "SetTimeInfo(45000.500000)"), sink->events.size());
    ctrl->Close();
    server.Join();
    EXPECT_EQ(Closed(), 1u);
}

// Off, the wire is what it always was: between the requests of Open and the end only
// the keep-alive's Alive telegrams, however long the server is silent.
struct OffCase {
    const char* name;
    bool onAndOffAgain;
};

void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class LivenessOff : public LivenessRoad, public ::testing::WithParamInterface<OffCase> {};

TEST_P(LivenessOff, NothingButAliveGoesOutWhileItIsOff)
{
    ctrl->SetKeepAlivePeriod(5 * kSecond / 2);
    ctrl->SetLivenessSecond(kSecond / 4);  // if it ran, (1, 2) would ask every 12 ms
    ASSERT_NO_FATAL_FAILURE(OpenAndAccept());
    if (GetParam().onAndOffAgain) {
        ASSERT_TRUE(ctrl->SetLivenessCheck(1, 2));
        ASSERT_TRUE(ctrl->SetLivenessCheck(0, 0));
    }
    const DWORD start = GetTickCount();
    std::vector<Bytes> got;
    while (GetTickCount() - start < 20 * kSecond) {
        std::unique_ptr<CTcpIpTelegram> record = peer->Receive(kWait);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->m_nNotice, 0u);
        got.push_back(TelegramBytes(*record));
    }
    EXPECT_GE(got.size(), 4u);
    EXPECT_EQ(got, std::vector<Bytes>(got.size(), kAlive));
    EXPECT_TRUE(sink->events.empty());
    EXPECT_TRUE(ctrl->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(, LivenessOff,
                         ::testing::Values(OffCase{"NeverTurnedOn", false}, OffCase{"TurnedOnAndOffAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
