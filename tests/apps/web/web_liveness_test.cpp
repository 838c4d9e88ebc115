// The web workstation's liveness check: set on its control as the options say, it ends
// the connection to a server that reads but no longer answers (reason 9); `vexlo web`
// turns it on with --liveness and refuses values that are not two numbers, or that
// the control does not take.
#include "apps/web/web.h"

#include "child_process.h"

#include "support/record_peer.h"
#include "support/temp_config_home.h"
#include "telegram/tcpip_telegram.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#ifndef VEXLO_BINARY
#error "VEXLO_BINARY names the vexlo program"
#endif

namespace {

using Json = nlohmann::ordered_json;
using vexlo_test::RecordListener;
using vexlo_test::RecordPeer;

// Milliseconds for an accept, for each wait for a record and for the polling below. It has to stay
// above the two-second give-up time the tests set, or CloseNoticeReason returns -1 before the
// notice can come.
constexpr DWORD kWait = 5000;

// The port goes in as a bare JSON number, so the listener must already be listening. The same text
// serves as an argument of Call and as the body of a POST.
std::string ConnectTo(const RecordListener& listener)
{
    return R"({"call": "SetConnectData2", "args": ["127.0.0.1", )" + std::to_string(listener.Port()) +
           R"(, "S1", 255, 1, 0]})";
}

// Accepts the control's connection and reads until its close notice: the reason, or
// -1 when the connection neither ended nor had a notice in time.
int CloseNoticeReason(RecordListener& listener)
{
    std::unique_ptr<RecordPeer> peer = listener.Accept(kWait);
    if (!peer)
        return -1;
    // Records without a notice are read and dropped unanswered: that silence is what the check has
    // to detect. The wait starts anew for each record, so kWait bounds the gap between records,
    // not the whole loop. A null record ends it with -1.
    while (std::unique_ptr<CTcpIpTelegram> record = peer->Receive(kWait))
        if (record->m_nNotice != 0)
            return record->m_byReason;
    return -1;
}

TEST(WebLiveness, TheOptionsCheckEndsTheConnectionToAServerThatStopsAnswering)
{
    vexlo_test::TempConfigHome home;
    RecordListener listener;  // reads everything, answers nothing
    ASSERT_TRUE(listener.IsListening());
    WebOptions options;
    // The give-up time must be greater than the quiet time: 1 and 2 are taken here, while 5 and 5
    // are refused in the next test.
    options.livenessQuietSeconds = 1;
    options.livenessGiveUpSeconds = 2;
    CWebWorkstation web(options);
    std::string error;
    ASSERT_TRUE(web.Start(&error)) << error;
    // This asserts only that Call gave a reply, not what the reply says; the check on Open below
    // compares the whole text.
    ASSERT_TRUE(web.Call(ConnectTo(listener)));
    // The test accepts the connection only in the next step, so Open has to report success without
    // an answer from the server.
    EXPECT_EQ(web.Call(R"({"call": "Open"})"), R"({"reply": "Open", "result": true, "out": {"pnError": 0}})");
    EXPECT_EQ(CloseNoticeReason(listener), 9);
    // The control's thread handles the end of the connection on its own time.
    Json info;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    // Polls every 20 ms until the result is true or the deadline has passed. A missing result
    // reads as null and counts as not yet; on a timeout the last reply is kept for the failure
    // messages below.
    for (;;) {
        info = Json::parse(web.Call(R"({"call": "GetCloseInfo"})").value_or(""), nullptr, false);
        if (info.value("result", Json()) == Json(true) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(info.value("result", Json()), Json(true)) << info;
    // The reason the control reports to its caller must be the one it sent to the server in the
    // notice.
    EXPECT_EQ(info["out"].value("pnReason", Json()), Json(9)) << info;
}

// The options are plain values until Start hands them on, so the refusal shows there and not in
// the constructor. No listener is needed, as no call is made.
TEST(WebLiveness, ValuesTheControlRefusesStopTheStart)
{
    vexlo_test::TempConfigHome home;
    WebOptions options;
    options.livenessQuietSeconds = 5;
    options.livenessGiveUpSeconds = 5;
    CWebWorkstation web(options);
    std::string error;
    EXPECT_FALSE(web.Start(&error));
    EXPECT_NE(error.find("the liveness check 5,5 was refused"), std::string::npos) << error;
}

const std::string kVexlo = VEXLO_BINARY;

TEST(WebLivenessProgram, LivenessOnTheCommandLineEndsTheConnectionToASilentServer)
{
    vexlo_test::TempConfigHome home;
    RecordListener listener;
    ASSERT_TRUE(listener.IsListening());
    // The path is given twice: as the program to run and as its argv[0].
    ChildProcess web(kVexlo, {kVexlo, "web", "--liveness", "1,2"});
    ASSERT_TRUE(web.Started());
    // The address line also tells that the program is up, so no request is sent before it.
    const auto first = web.ReadLine(20s);
    ASSERT_TRUE(first) << web.Err();
    // "http://127.0.0.1:PORT/?token=TOKEN"
    const std::string prefix = "http://127.0.0.1:", tokenMark = "/?token=";
    const std::size_t mark = first->find(tokenMark);
    ASSERT_TRUE(first->starts_with(prefix) && mark != std::string::npos) << *first;
    httplib::Client client("127.0.0.1", std::stoi(first->substr(prefix.size(), mark - prefix.size())));
    client.set_read_timeout(20, 0);
    const httplib::Headers bearer = {{"Authorization", "Bearer " + first->substr(mark + tokenMark.size())}};
    ASSERT_TRUE(client.Post("/api/call", bearer, ConnectTo(listener), "application/json"));
    auto opened = client.Post("/api/call", bearer, R"({"call": "Open"})", "application/json");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->body, R"({"reply": "Open", "result": true, "out": {"pnError": 0}})");
    EXPECT_EQ(CloseNoticeReason(listener), 9);
    web.Signal(SIGTERM);
    EXPECT_EQ(web.Wait(20s), std::optional<int>(0)) << web.Err();
}

// Exit code 2 stands for text the command line does not take, 1 for two well-formed numbers that
// the control refuses. The last field is a part of the expected error output.
struct BadLiveness {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

TEST(WebLivenessProgram, BadLivenessValuesAreRefused)
{
    vexlo_test::TempConfigHome home;
    const BadLiveness cases[] = {
        {{"--liveness", "5"}, 2, "--liveness: QUIET,GIVEUP in seconds"},
        {{"--liveness", "5,15,"}, 2, "--liveness: QUIET,GIVEUP in seconds"},
        {{"--liveness", "five,15"}, 2, "--liveness: QUIET,GIVEUP in seconds"},
        {{"--liveness", "5,5"}, 1, "the liveness check 5,5 was refused"},
        {{"--liveness", "5,15", "--no-liveness"}, 2, "excludes"},
    };
    // Standard output must stay empty, so that a caller reading the address from it never gets one
    // from a failed start.
    for (const BadLiveness& c : cases) {
        std::vector<std::string> args = {kVexlo, "web"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(kVexlo, args);
        EXPECT_EQ(r.exitCode, std::optional<int>(c.exitCode)) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
