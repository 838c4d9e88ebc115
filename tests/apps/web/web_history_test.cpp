// The workstation's caller history: CWebHistory fed the host's lines as the
// workstation passes them on (a ring, a card sent, the line's course, commands), what
// it publishes and answers, a failing file and the daily retention; and `vexlo web`
// itself killed with SIGKILL during a burst of screenings, after which the file holds
// every screening whose call had been answered.
#include "apps/web/web_history.h"

#include "apps/demo/demo.h"
#include "apps/host/host.h"
#include "apps/sim/simulator.h"
#include "child_process.h"

#include "support/temp_config_home.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;

// A day in the milliseconds of the test clock: 24 * 3600 * 1000 = 86400000.
constexpr int64_t kDay = 86400000;

std::string Event(const std::string& name, Json args)
{
    return JsonLine(Json{{"event", name}, {"args", std::move(args)}});
}
// The number is at index 2 and the state at index 3. The tests use state 1 for ringing, 2 for a
// line with a screener, 4 for on air, 17 for ringing at a place, and 0 with an empty number for a
// free line.
std::string LineInfo(int line, const std::string& number, int state)
{
    return Event("SetLineInfo", Json::array({line, 77, number, state, ""}));
}
// The same array serves as the arguments of a sent card, as those of a card event from another
// desk, and as the expected stored card. The name is at index 3 and the rating at index 14, so a
// shifted element breaks the checks that read by index.
Json Card(int line, const std::string& number, const std::string& name, int rating)
{
    return Json::array({line, 77, number, name, "Anna", "Köln", 0, 0, "info", 0.0, "", "", "", "", rating, "", nullptr,
                        nullptr, nullptr, 0});
}
// An id of 0 is left out of the line, as for a call that wants no matching; any other id comes
// back in the reply.
std::string Call(const std::string& method, Json args, int id = 0)
{
    Json call{{"call", method}, {"args", std::move(args)}};
    if (id)
        call["id"] = id;
    return JsonLine(call);
}
// The tail of a successful reply. Sent puts the opening and the method before it, so SendCommand
// gives {"reply": "SendCommand", "result": true, "out": {}}.
const std::string kTrue = R"(, "result": true, "out": {}})";

class WebHistoryTest : public ::testing::Test {
protected:
    // Switches the history on whatever the options say, but keeps a path that is already set, so a
    // test can start twice on the same file.
    void Start(WebHistoryOptions options = {})
    {
        options.enabled = true;
        if (options.path.empty())
            options.path = home.DataPath() + "/vexlo/history.db";
        // Published lines are parsed as they come, so one that is not JSON fails the test by
        // throwing. The clock reads the fixture's now at each use; a test moves time by assigning
        // to it.
        history = std::make_unique<CWebHistory>(
            options, [this](const std::string& line) { published.push_back(Json::parse(line)); },
            [this] { return now; });
        std::string error;
        ASSERT_TRUE(history->Start(&error)) << error;
    }
    // The host's reply to the call, as the workstation hands both on.
    void Sent(const std::string& method, Json args)
    {
        history->OnCall(Call(method, std::move(args)), R"({"reply": ")" + method + "\"" + kTrue);
    }
    // For calls the history must answer itself. It returns a value, so it can't use ASSERT; a
    // missing reply is recorded as a failure and then read as an empty object instead of an empty
    // optional.
    Json Ask(const std::string& method, Json args)
    {
        const auto reply = history->Answer(Call(method, std::move(args), 9));
        EXPECT_TRUE(reply.has_value()) << method;
        return Json::parse(reply.value_or("{}"));
    }
    // The arguments of the events with this name, oldest first. They are copies, so clearing
    // published afterwards doesn't touch them.
    std::vector<Json> Published(const std::string& name)
    {
        std::vector<Json> found;
        for (const Json& j : published)
            if (j["event"] == name)
                found.push_back(j["args"]);
        return found;
    }

    // Members are destroyed from the last to the first: the history goes before the list and the
    // clock its callbacks use, and before the home its file lies in.
    vexlo_test::TempConfigHome home;
    int64_t now = 1'800'000'000'000;
    std::vector<Json> published;
    std::unique_ptr<CWebHistory> history;
};

// One call runs through ringing, screener, on air and free, a second apart; a day later the same
// number rings on another line, and the checks read back what the first call left.
TEST_F(WebHistoryTest, ARingingNumberIsLookedUpAndItsCourseAndCardsAreKept)
{
    Start();
    // "S1" and the 2 at index 4 come back below as the screener and place of the call, so this has
    // to precede the ring.
    Sent("SetConnectData2", Json::array({"127.0.0.1", 7000, "S1", 255, 2, 0}));
    history->OnEvent(LineInfo(2, "0301555", 1));
    // A number not seen before is published too, with null for its summary, and exactly once.
    ASSERT_EQ(Published("HistoryKnown"), std::vector<Json>{Json::array({2, nullptr})});
    now += 1000;
    history->OnEvent(LineInfo(2, "0301555", 2));  // with a screener
    Sent("SendScreeningInfo2", Card(2, "0301555", "Meier", 2));
    now += 1000;
    history->OnEvent(LineInfo(2, "0301555", 4));  // on air
    history->OnEvent(Event("NewCommand", Json::array({"S2", 5, 1, "text"})));
    Sent("SendCommand", Json::array({6, 2, "back"}));
    now += 1000;
    history->OnEvent(LineInfo(2, "", 0));
    // A card refused by the control is not kept.
    history->OnCall(Call("SendScreeningInfo2", Card(2, "0301555", "Refused", 9)),
                    R"({"reply": "SendScreeningInfo2", "result": false, "out": {}})");

    published.clear();
    now += kDay;
    history->OnEvent(LineInfo(5, "0301555", 17));  // rings at a place
    const auto known = Published("HistoryKnown");
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0][0], 5);
    const Json& summary = known[0][1];
    EXPECT_EQ(summary["calls"], 1);  // the earlier ones
    // Rating 2 and the name Meier also show that the refused card, with rating 9, has not replaced
    // the accepted one.
    EXPECT_EQ(summary["lastRating"], 2);
    EXPECT_EQ(summary["name"], "Meier");
    EXPECT_EQ(summary["lastCard"], Card(2, "0301555", "Meier", 2));
    // The snapshot keys its summaries by the line as text, hence "5" and not 5.
    EXPECT_EQ(history->Snapshot()["known"]["5"], summary);

    // A screening from another desk for the line that rings belongs to its call.
    history->OnEvent(Event("NewScreeningInfo2", Card(5, "0301555", "Meier-Schulz", 3)));
    const Json caller = Ask("HistoryCaller", Json::array({"0301555"}));
    EXPECT_EQ(caller["reply"], "HistoryCaller");
    EXPECT_EQ(caller["id"], 9);
    const Json& calls = caller["result"]["calls"];
    ASSERT_EQ(calls.size(), 2u) << caller.dump();
    EXPECT_EQ(calls[0]["line"], 5);
    EXPECT_EQ(calls[0]["card"][3], "Meier-Schulz");
    EXPECT_EQ(calls[1]["line"], 2);
    EXPECT_EQ(calls[1]["screener"], "S1");
    EXPECT_EQ(calls[1]["place"], 2);
    // The four times are the clock at states 1, 2, 4 and 0: the start value, then 1000, 2000 and
    // 3000 ms later.
    EXPECT_EQ(calls[1]["rang"], 1'800'000'000'000);
    EXPECT_EQ(calls[1]["screened"], 1'800'000'001'000);
    EXPECT_EQ(calls[1]["onAir"], 1'800'000'002'000);
    EXPECT_EQ(calls[1]["ended"], 1'800'000'003'000);
    EXPECT_EQ(calls[1]["card"][3], "Meier");

    // A free line takes its summary away again.
    published.clear();
    history->OnEvent(LineInfo(5, "", 0));
    EXPECT_EQ(Published("HistoryKnown"), std::vector<Json>{Json::array({5, nullptr})});
    EXPECT_TRUE(history->Snapshot()["known"].empty());
}

TEST_F(WebHistoryTest, AnswersThePagesCallsAndLeavesTheRestToTheHost)
{
    Start();
    history->OnEvent(LineInfo(1, "0301555", 1));
    Sent("SendScreeningInfo2", Card(1, "0301555", "Meier", 2));
    history->OnEvent(LineInfo(1, "0301555", 1));  // still the same call

    // The method decides, not the text: a history name among the arguments still leaves the call
    // to the host, which an empty optional stands for.
    EXPECT_FALSE(history->Answer(Call("SendCommand", Json::array({1, 2, "HistoryLookup"}))).has_value());
    EXPECT_FALSE(history->Answer(R"({"call": "Open"})").has_value());

    const Json note = Ask("HistorySetNote", Json::array({"0301555", "prank caller", true}));
    EXPECT_EQ(note["result"], true) << note.dump();
    // The ringing line's summary follows, for every page.
    const auto known = Published("HistoryKnown");
    ASSERT_FALSE(known.empty());
    EXPECT_EQ(known.back()[1]["note"], "prank caller");
    EXPECT_EQ(known.back()[1]["marked"], true);
    EXPECT_EQ(known.back()[1]["calls"], 0);  // a first caller: no earlier call

    // The expected part includes the spacing of the reply line. The comma after "calls": 1 keeps a
    // count such as 10 from matching.
    struct Case {
        std::string call;
        std::string expect;  // a part of the reply line
    };
    // These rest on the card and note stored above. The lookup counts the call now ringing, so it
    // says 1 where the published summary said 0; the repeated ringing event has added none. An
    // unknown number gives null, a search without hits an empty list. An unknown name beginning
    // with History gets an error here and does not go to the host.
    const std::vector<Case> cases = {
        {Call("HistoryLookup", Json::array({"0301555"})), R"("calls": 1,)"},
        {Call("HistoryLookup", Json::array({"0999"})), R"("result": null)"},
        {Call("HistorySearch", Json::array({"mei"})), R"("note": "prank caller", "marked": true})"},
        {Call("HistorySearch", Json::array({"0301"})), R"("number": "0301555")"},
        {Call("HistorySearch", Json::array({"zz"})), R"("result": [])"},
        {Call("HistoryStatus", Json::array()), R"("enabled": true, "open": true, "ok": true)"},
        {Call("HistoryLookup", Json::array()), R"({"error": "HistoryLookup: the first argument is a text"})"},
        {Call("HistoryLookup", Json::array({5})), R"("error")"},
        {Call("HistoryNothing", Json::array()), R"({"error": "unknown method HistoryNothing"})"},
        {R"({"call": "HistoryLookup", "args": 5})", R"({"error": "args must be an array"})"},
    };
    for (const Case& c : cases) {
        const auto reply = history->Answer(c.call);
        ASSERT_TRUE(reply.has_value()) << c.call;
        EXPECT_NE(reply->find(c.expect), std::string::npos) << c.call << " -> " << *reply;
    }
}

TEST_F(WebHistoryTest, OffItKeepsNothingAndSaysSo)
{
    history = std::make_unique<CWebHistory>(WebHistoryOptions{}, [this](const std::string& line) {
        published.push_back(Json::parse(line));
    });
    // Being off is no failure, so Start succeeds without opening a file.
    ASSERT_TRUE(history->Start());
    history->OnEvent(LineInfo(1, "0301555", 1));
    EXPECT_TRUE(published.empty());
    // The history's own calls are still answered, with an error, and not left to the host.
    EXPECT_EQ(history->Answer(Call("HistoryLookup", Json::array({"0301555"}))),
              std::optional<std::string>(R"({"error": "the caller history is off"})"));
    EXPECT_FALSE(std::filesystem::exists(home.DataPath()));
}

// A full file: each failed write is counted and told to the pages; the workstation
// goes on, and a write that works again says so.
TEST_F(WebHistoryTest, FailedWritesAreToldAndTheRestGoesOn)
{
    WebHistoryOptions options;
    options.path = home.DataPath() + "/h.db";
    // The first start only creates the file with its tables. It is closed again before the pages
    // are counted, and the second start gets that count as its limit, so the file can't grow.
    Start(options);
    history.reset();
    CSqliteDb db;
    ASSERT_TRUE(db.Open(options.path));
    const int64_t pages = *db.QueryInt("PRAGMA page_count");
    db.Close();
    options.maxPages = pages;
    Start(options);
    // Twenty cards with 3000 letters each need about 60000 bytes, more than the free room in the
    // existing pages.
    const std::string big(3000, 'x');
    for (int i = 0; i < 20; ++i) {
        history->OnEvent(LineInfo(1 + i % 16, "0301" + std::to_string(i), 1));
        Sent("SendScreeningInfo2", Card(1 + i % 16, "0301" + std::to_string(i), big, 1));
    }
    const auto status = Published("HistoryStatus");
    ASSERT_FALSE(status.empty());
    // The first status published is already the failure: a start that goes well publishes none.
    EXPECT_EQ(status[0][0]["ok"], false);
    EXPECT_NE(status[0][0]["error"].get<std::string>().find("full"), std::string::npos) << status[0].dump();
    // Hides the fixture's clock of the same name for the rest of this test.
    const Json now = history->Status();
    EXPECT_EQ(now["ok"], false);
    EXPECT_GT(now["failedWrites"].get<int>(), 0);
    EXPECT_EQ(history->Snapshot()["status"], now);
    // Reading still works.
    EXPECT_EQ(Ask("HistoryLookup", Json::array({"0301999"}))["result"], nullptr);
    // Nothing of the numbers or names in the reason.
    EXPECT_EQ(now["error"].get<std::string>().find("0301"), std::string::npos);
}

TEST_F(WebHistoryTest, AFileThatCannotBeOpenedLeavesTheHistoryOffWithTheReason)
{
    std::filesystem::create_directories(home.DataPath());
    std::ofstream(home.DataPath() + "/file") << "x";
    WebHistoryOptions options;
    options.enabled = true;
    // The parent of this path is a regular file, so the database can't be created whatever rights
    // the test runs with.
    options.path = home.DataPath() + "/file/h.db";
    history = std::make_unique<CWebHistory>(options, [this](const std::string& line) {
        published.push_back(Json::parse(line));
    });
    std::string error;
    EXPECT_FALSE(history->Start(&error));
    EXPECT_NE(error.find("cannot open the history file"), std::string::npos) << error;
    // Events must be bearable after a failed start, and the reason from Start must still stand in
    // the status afterwards.
    history->OnEvent(LineInfo(1, "0301555", 1));
    EXPECT_EQ(history->Status()["ok"], false);
    EXPECT_EQ(history->Status()["error"], error);
    EXPECT_NE(history->Answer(Call("HistorySearch", Json::array({"0"})))->find("cannot be opened"), std::string::npos);
}

// Old calls go once a day while the workstation runs, not only at its start.
TEST_F(WebHistoryTest, RetentionRunsDaily)
{
    WebHistoryOptions options;
    // With t as the first ring, the purges come at t + 1 day, t + 3 days and t + 6 days, each a
    // millisecond later. The first call is one day old, then three, and goes. The second, which
    // rang at t + 1 day and ended at t + 3, stays at the second purge and goes at the third.
    options.retentionDays = 2;
    Start(options);
    history->OnEvent(LineInfo(1, "0301555", 1));
    history->OnEvent(LineInfo(1, "", 0));
    now += kDay + 1;
    history->OnEvent(LineInfo(1, "0402", 1));  // a day on: purged, the call is young
    EXPECT_EQ(Ask("HistoryLookup", Json::array({"0301555"}))["result"]["calls"], 1);
    now += 2 * kDay;
    history->OnEvent(LineInfo(1, "", 0));  // the day's purge comes with the next event
    EXPECT_EQ(Ask("HistoryLookup", Json::array({"0301555"}))["result"], nullptr);
    EXPECT_EQ(Ask("HistoryLookup", Json::array({"0402"}))["result"]["calls"], 1);
    // An idle workstation: nothing happens but the hourly upkeep, which keeps to the day.
    now += 3 * kDay;
    history->Upkeep();
    EXPECT_EQ(Ask("HistoryLookup", Json::array({"0402"}))["result"], nullptr);
}

// ---- vexlo web killed in a burst ----------------------------------------------------------

int PortOf(const std::string& line)
{
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=.+)")))
        return 0;
    return std::stoi(m[1]);
}

TEST(WebHistoryProgram, KilledInABurstOfScreeningsKeepsEveryOneThatWasAnswered)
{
    vexlo_test::TempConfigHome home;
    std::filesystem::create_directories(home.Path());
    const std::string token = "fixed-token-for-the-crash-test-0123";
    // The temporary stream closes at the end of the statement, so the token is on disk before the
    // program starts.
    std::ofstream(home.Path() + "/token") << token << "\n";
    std::string error;
    std::unique_ptr<SimServer> sim = StartSimulatorForControls(SimConfig{}, &error);
    ASSERT_TRUE(sim) << error;
    const std::string file = home.DataPath() + "/crash.db";

    ChildProcess web(VEXLO_BINARY, {VEXLO_BINARY, "web", "--no-liveness", "--token-file", home.Path() + "/token",
                                    "--history-file", file});
    ASSERT_TRUE(web.Started());
    // The address line doubles as the sign that the program is up; no request is sent before it.
    const auto first = web.ReadLine(20s);
    ASSERT_TRUE(first) << web.Err();
    const int port = PortOf(*first);
    ASSERT_GT(port, 0) << *first;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    // Null when there is no response or its status is not 200, so the asserts below fail instead
    // of reading a body that isn't there.
    auto post = [&](const std::string& body) {
        auto res = client.Post("/api/call", bearer, body, "application/json");
        return res && res->status == 200 ? Json::parse(res->body, nullptr, false) : Json();
    };
    ASSERT_FALSE(post(Call("SetConnectData2", Json::array({"127.0.0.1", sim->Port(), "S1", 255, 1, 0}))).is_null());
    ASSERT_EQ(post(Call("Open", Json::array()))["result"], true);

    // The burst: one screening after the other, each for a number of its own; a
    // screening that was answered is one the workstation had committed.
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    // From here to the join no ASSERT may return early: destroying a thread that is still joinable
    // ends the whole test process.
    std::thread burst([&] {
        httplib::Client sender("127.0.0.1", port);
        sender.set_read_timeout(5, 0);
        for (int i = 0; !stop; ++i) {
            auto res = sender.Post("/api/call", bearer,
                                   Call("SendScreeningInfo2", Card(1 + i % 16, "0301" + std::to_string(i), "N", 1)),
                                   "application/json");
            // The first call without a good answer ends the burst, normally the one the kill cuts
            // off. So the answered numbers run from 0 without a gap.
            if (!res || res->body.find(R"("result": true)") == std::string::npos)
                return;
            // Raised only after the answer has been checked: a value of 200 means that numbers 0
            // to 199 were answered.
            answered = i + 1;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answered < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The kill comes before stop, so that it strikes while the sender is still at work.
    web.Signal(SIGKILL);
    stop = true;
    burst.join();
    web.Wait(10s);
    // Shows that the program died by the kill and had not ended by itself before.
    ASSERT_EQ(web.TermSignal(), std::optional<int>(SIGKILL)) << web.Err();
    // Read after the join, because answers may still have come between the end of the wait and the
    // kill.
    const int kept = answered;
    ASSERT_GE(kept, 200) << "the burst was too slow";

    CHistoryStore store;
    HistoryOptions options;
    options.path = file;
    ASSERT_TRUE(store.Open(options, 0)) << store.LastError();
    auto check = store.Database().Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
    // At least, not exactly: a screening may have been committed when the kill cut off its answer.
    EXPECT_GE(store.Database().QueryInt("SELECT count(*) FROM screenings"), kept);
    for (int i = 0; i < kept; ++i) {
        const auto s = store.Lookup("0301" + std::to_string(i));
        ASSERT_TRUE(s.has_value()) << i;
        EXPECT_EQ(s->name, "N") << i;
    }
    // Callers' numbers must not turn up in the program's error output either.
    EXPECT_EQ(web.Err().find("0301"), std::string::npos) << web.Err();
}

}  // namespace
