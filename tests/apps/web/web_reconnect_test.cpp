// The workstation's reconnecting: the pauses between tries, the timer, the choices of
// when to try (only after a loss of a connection the user had opened, not after a
// close here, not while the user decides), and the grouping of unconfirmed telegrams
// by the calls that sent them.
#include "apps/web/web_reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// One row of the pause schedule: the number of the try, the random draw, and the pause expected
// from the two in milliseconds.
struct DelayCase {
    int attempt;
    // The draw that sets the jitter: the factor runs from 0.8 at 0 to 1.2 at 1, so 0.5 leaves the
    // pause unchanged.
    double unit;
    int64_t ms;
};

// GoogleTest finds this by argument-dependent lookup and prints the row in words when a case
// fails.
void PrintTo(const DelayCase& c, std::ostream* os)
{
    *os << "attempt " << c.attempt << " unit " << c.unit << " -> " << c.ms << " ms";
}

class ReconnectDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ReconnectDelays, DoubleUpToThirtySecondsWithJitter)
{
    EXPECT_EQ(ReconnectDelay(GetParam().attempt, GetParam().unit).count(), GetParam().ms);
}

// The base is 1000 ms doubled per try and capped at 30000, before the jitter (try 6 at 0.0 gives
// 30000 * 0.8 = 24000, not 25600) and again after it (try 6 at 0.999999 stays 30000). Fractions
// are cut off: 1000 * 1.1999996 gives 1199. Try 0 counts as try 1, and a draw of 7.0 is taken as
// 1, which gives 1200.
INSTANTIATE_TEST_SUITE_P(Schedule, ReconnectDelays,
                         ::testing::Values(DelayCase{1, 0.5, 1000}, DelayCase{2, 0.5, 2000}, DelayCase{3, 0.5, 4000},
                                           DelayCase{4, 0.5, 8000}, DelayCase{5, 0.5, 16000},
                                           DelayCase{6, 0.5, 30000}, DelayCase{40, 0.5, 30000},
                                           DelayCase{1, 0.0, 800}, DelayCase{1, 0.999999, 1199},
                                           DelayCase{5, 0.0, 12800}, DelayCase{5, 0.999999, 19199},
                                           DelayCase{6, 0.0, 24000}, DelayCase{6, 0.999999, 30000},
                                           DelayCase{0, 0.5, 1000}, DelayCase{1, 7.0, 1200}));

// Waits for a condition with a deadline.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the clock, so it is tested at least once even with a timeout
    // of zero. It runs on the caller's thread; whatever another thread changes must be atomic or
    // locked inside it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ReconnectTimer, FiresOnceWhenDueAndNotWhenCancelledOrReplaced)
{
    // Atomic because the timer's callback raises it on another thread while the test polls it.
    std::atomic<int> fired{0};
    CReconnectTimer timer([&] { ++fired; });
    // Taken before Arm, so the measured time can't come out shorter than the pause itself.
    const auto start = std::chrono::steady_clock::now();
    timer.Arm(50ms);
    EXPECT_TRUE(timer.Armed());
    ASSERT_TRUE(Eventually([&] { return fired == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // The wait above ends as soon as the callback has counted, so the timer must already be
    // disarmed when it calls back.
    EXPECT_FALSE(timer.Armed());

    timer.Arm(30ms);
    timer.Cancel();
    timer.Arm(24h);  // replaced by a nearer one below
    timer.Arm(20ms);
    ASSERT_TRUE(Eventually([&] { return fired == 2; }));
    timer.Arm(24h);
    timer.Stop();  // does not wait out the day
    // The two are the 50 ms and the 20 ms shots; the cancelled one and both of 24 h add nothing.
    EXPECT_EQ(fired, 2);
}

// A reconnector whose calls, lines and posted work the test sees.
struct Rig {
    explicit Rig(bool enabled = true)
    {
        CReconnector::Hooks hooks;
        // Stands in for the control: it notes the method's name and answers as openSucceeds says
        // at that moment, so a test can let the server "come back" between two tries.
        hooks.call = [this](const Json& call) {
            calls.push_back(call["call"]);
            Json reply = {{"reply", call["call"]}, {"result", openSucceeds}, {"out", {{"pnError", openSucceeds ? 0 : 10061}}}};
            if (!openSucceeds)
                reply["out"]["pnErrorText"] = "connection refused";
            return reply;
        };
        // Keeps just the value under "reconnect", so the tests read its fields directly.
        hooks.publish = [this](const Json& line) { lines.push_back(line["reconnect"]); };
        // Called on the timer's thread, hence the lock; the task only waits here until the test
        // calls RunPosted.
        hooks.post = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(task));
            return true;
        };
        // The middle draw makes the jitter factor 1, so the pauses are exactly 1000, 2000 and 4000
        // ms.
        hooks.random = [] { return 0.5; };
        // A clock that stands still makes dueAt predictable: 1000000 + 1000 = 1001000.
        hooks.now = [] { return int64_t{1000000}; };
        reconnector = std::make_unique<CReconnector>(enabled, std::move(hooks));
    }
    // Runs what the timer posted, as the control's thread would.
    void RunPosted()
    {
        std::vector<std::function<void()>> tasks;
        {
            // The tasks are taken out under the lock but run without it: a try that fails arms the
            // timer again, and its post needs the same mutex. The swap also leaves posted empty,
            // so no task runs twice.
            std::lock_guard lock(mutex);
            tasks.swap(posted);
        }
        for (auto& task : tasks)
            task();
    }
    std::size_t PostedCount()
    {
        std::lock_guard lock(mutex);
        return posted.size();
    }
    // Only reports an Open that succeeded; it doesn't pass through the call hook, so calls holds
    // nothing but the reconnector's own tries.
    void UserOpens() { reconnector->OnUserCall("Open", {{"reply", "Open"}, {"result", true}}); }
    void Lost(int reason = 8)
    {
        reconnector->OnEvent({{"event", "TcpIpConnectionClosed"}, {"args", Json::array()}, {"reason", reason}});
    }

    bool openSucceeds = false;
    std::vector<Json> calls;
    std::vector<Json> lines;
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    // Declared last and so destroyed first, while the mutex and the vectors its hooks use still
    // exist.
    std::unique_ptr<CReconnector> reconnector;
};

TEST(Reconnector, TriesAfterALossWithGrowingPausesUntilTheServerAnswers)
{
    Rig rig;
    rig.UserOpens();
    rig.Lost();
    // Exactly one line: the user's Open published nothing, the loss did. It is an ASSERT because
    // back() needs an element.
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines.back()["waiting"], true);
    EXPECT_EQ(rig.lines.back()["delayMs"], 1000);
    EXPECT_EQ(rig.lines.back()["dueAt"], 1001000);
    // The first pause runs out on the timer's thread, which posts the try.
    ASSERT_TRUE(Eventually([&] { return rig.PostedCount() == 1; }));
    // The try happens here, on the test's thread, and is refused, which sets the next pause to 2
    // s.
    rig.RunPosted();
    ASSERT_EQ(rig.calls, std::vector<Json>{"Open"});
    EXPECT_EQ(rig.lines.back()["attempt"], 1);
    EXPECT_EQ(rig.lines.back()["delayMs"], 2000);
    EXPECT_EQ(rig.lines.back()["lastError"], "error 10061 (connection refused)");
    // "now" does not wait for the 2 s; the next pause is 4 s.
    EXPECT_TRUE(rig.reconnector->Now());
    EXPECT_EQ(rig.lines.back()["delayMs"], 4000);
    rig.openSucceeds = true;
    EXPECT_TRUE(rig.reconnector->Now());
    // One try from the timer and two from Now().
    EXPECT_EQ(rig.calls.size(), 3u);
    EXPECT_EQ(rig.lines.back()["waiting"], false);
    EXPECT_EQ(rig.lines.back()["regained"], true);
    EXPECT_EQ(rig.lines.back()["lastError"], "");
    EXPECT_FALSE(rig.reconnector->Now());
    // A second loss starts again at 1 s.
    rig.Lost(9);
    EXPECT_EQ(rig.lines.back()["delayMs"], 1000);
    // Counts tries already made since this loss, so it is 0 while the first pause runs.
    EXPECT_EQ(rig.lines.back()["attempt"], 0);
}

struct QuietCase {
    const char* what;
    bool enabled;
    bool userOpened;
    int reason;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.what; }

// Each case feeds in a connection's end after which no line may be published, Now() must refuse
// and no call may be made.
class ReconnectorStaysQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(ReconnectorStaysQuiet, NothingIsTried)
{
    Rig rig(GetParam().enabled);
    if (GetParam().userOpened)
        rig.UserOpens();
    rig.Lost(GetParam().reason);
    EXPECT_TRUE(rig.lines.empty()) << GetParam().what;
    EXPECT_FALSE(rig.reconnector->Now()) << GetParam().what;
    EXPECT_TRUE(rig.calls.empty()) << GetParam().what;
}

// Each row changes one thing from the setup that does reconnect (enabled, opened by the user,
// reason 8), so each condition is shown to be enough alone.
INSTANTIATE_TEST_SUITE_P(Cases, ReconnectorStaysQuiet,
                         ::testing::Values(QuietCase{"--no-reconnect", false, true, 8},
                                           QuietCase{"never opened", true, false, 8},
                                           QuietCase{"closed here", true, true, 3}));

TEST(Reconnector, TheUsersOpenOrCloseEndsTheWaiting)
{
    for (const char* method : {"Open", "Close"}) {
        Rig rig;
        rig.UserOpens();
        rig.Lost();
        // The result is null, not true: the user's call ends the waiting whether or not it
        // succeeded.
        rig.reconnector->OnUserCall(method, {{"reply", method}, {"result", nullptr}});
        EXPECT_EQ(rig.lines.back()["waiting"], false) << method;
        EXPECT_FALSE(rig.reconnector->Now()) << method;
        rig.RunPosted();  // a fire that came meanwhile tries nothing
        EXPECT_TRUE(rig.calls.empty()) << method;
    }
}

TEST(SentCalls, UnconfirmedTelegramsAreGroupedByTheCallThatSentThem)
{
    CSentCalls sent;
    const Json ok = {{"result", true}};
    auto reply = [&](const char* method) { Json r = ok; r["reply"] = method; return r; };
    const Json card = {{"call", "SendScreeningInfo2"}, {"args", {1, 0, "", "Stalled"}}};
    const Json command = {{"call", "SendCommand"}, {"args", {5, 1, "hi"}}};
    // The times are when each call was noted, after its telegrams went out. This first command has
    // no telegram left unconfirmed and so gets no group.
    sent.OnCall(command, reply("SendCommand"), 100.0);
    sent.OnCall(card, reply("SendScreeningInfo2"), 100.5);
    sent.OnCall(command, {{"reply", "SendCommand"}, {"result", false}}, 100.6);  // sent nothing
    sent.OnCall(command, reply("SendCommand"), 100.7);
    sent.OnCall({{"call", "RequestTimeInfo"}}, reply("RequestTimeInfo"), 100.8);

    const Json unconfirmed = Json::parse(R"([
        {"kind": "ScreeningInfo", "sent": 100.4, "telegram": "00"},
        {"kind": "ScreeningText", "sent": 100.45, "telegram": "00"},
        {"kind": "ScreeningText", "sent": 100.5, "telegram": "00"},
        {"kind": "TimeRequest", "sent": 100.55, "telegram": "00"},
        {"kind": "Command", "sent": 100.65, "telegram": "00"}])");
    const Json groups = sent.Group(unconfirmed);
    // The telegrams up to and including 100.5 belong to the card noted at 100.5. The one of 100.65
    // belongs to the command at 100.7, as the failed call at 100.6 doesn't count.
    ASSERT_EQ(groups.size(), 3u) << groups.dump();
    EXPECT_EQ(groups[0]["call"], card);
    EXPECT_EQ(groups[0]["telegrams"], 3);
    EXPECT_EQ(groups[0]["kind"], "ScreeningInfo");
    // The time request of 100.55 isn't put down to the command at 100.7, though that is the next
    // successful call; it stands in a group without a call.
    EXPECT_TRUE(groups[1]["call"].is_null());
    EXPECT_EQ(groups[1]["kind"], "TimeRequest");
    EXPECT_EQ(groups[2]["call"], command);

    // Resend only hands out the call; the group is marked in a separate step, so a call that could
    // not be made again stays open for another try.
    EXPECT_EQ(sent.Resend(0), card);
    EXPECT_EQ(sent.Groups()[0]["resent"], false) << "not before it went out";
    sent.MarkResent(0);
    EXPECT_EQ(sent.Groups()[0]["resent"], true);
    // Group 1 has no call to repeat and group 7 does not exist; both give nothing.
    EXPECT_EQ(sent.Resend(1), std::nullopt);
    EXPECT_EQ(sent.Resend(7), std::nullopt);
}

}  // namespace
