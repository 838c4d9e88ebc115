// The web workstation's HTTP interface without a browser, against the real control and
// the simulator on loopback: who gets in (token, Host, Origin, cookie) and that a
// refused request reaches nothing; that calls are checked and answered exactly as the
// JSON host answers them; the event stream with its snapshot, a client that vanishes
// mid-stream, and a client that stops reading, which is dropped and told so while the
// control and the other clients go on.
#include "apps/web/web.h"

#include "apps/demo/demo.h"
#include "apps/host/host.h"
#include "apps/sim/simulator.h"
#include "apps/web/web_access.h"
#include "apps/web/web_assets.h"
#include "apps/web/web_dropped.h"
#include "apps/web/web_events.h"
#include "apps/web/web_state.h"
#include "control/typelib.h"

#include "support/temp_config_home.h"
#include "web/raw_stream.h"

#include <gtest/gtest.h>
#include <httplib.h>


#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vexlo_test::RawStream;

class WebTest : public ::testing::Test {
protected:
    void StartWeb(WebOptions options = {})
    {
        web = std::make_unique<CWebWorkstation>(std::move(options));
        std::string error;
        ASSERT_TRUE(web->Start(&error)) << error;
        port = web->Port();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(60, 0);
    }
    void StartSim()
    {
        std::string error;
        sim = StartSimulatorForControls(SimConfig{}, &error);
        ASSERT_TRUE(sim) << error;
    }

    httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + web->Token()}}; }
    std::string HostHeader() const { return "127.0.0.1:" + std::to_string(port); }

    // A call as a script makes it; the status and the body.
    std::pair<int, std::string> Post(const std::string& body, httplib::Headers headers)
    {
        auto res = client->Post("/api/call", headers, body, "application/json");
        if (!res)
            return {0, ""};
        return {res->status, res->body};
    }
    Json CallOk(const std::string& body)
    {
        auto [status, reply] = Post(body, Bearer());
        EXPECT_EQ(status, 200) << body << " -> " << reply;
        return Json::parse(reply, nullptr, false);
    }
    Json State()
    {
        auto res = client->Get("/api/state", Bearer());
        EXPECT_TRUE(res && res->status == 200);
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }
    std::string EventsRequest() const
    {
        return "GET /api/events HTTP/1.1\r\nHost: " + HostHeader() + "\r\nAuthorization: Bearer " + web->Token() +
               "\r\n\r\n";
    }
    void OpenOnSim()
    {
        CallOk(JsonLine(Json{{"call", "SetConnectData2"}, {"args", {"127.0.0.1", sim->Port(), "S1", 255, 1, 0}}}));
        Json open = CallOk(R"({"call": "Open"})");
        ASSERT_EQ(open["result"], true) << open.dump();
    }
    bool WaitForEventClients(std::size_t count)
    {
        const auto deadline = Clock::now() + 20s;
        while (web->EventClientCount() != count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::string SettingsText() const
    {
        std::ifstream in(std::filesystem::path(config.Path()) / "QMX" / "VEXLO.ini");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    vexlo_test::TempConfigHome config;
    std::unique_ptr<SimServer> sim;
    std::unique_ptr<CWebWorkstation> web;
    std::unique_ptr<httplib::Client> client;
    uint16_t port = 0;
};

// ---- Who gets in ---------------------------------------------------------------------

struct AccessCase {
    const char* name;
    // Header values; "{token}" and "{host}" are filled in, "-" leaves the header out.
    const char* authorization;
    const char* cookie;
    const char* origin;
    const char* host;
    int status;
};

TEST_F(WebTest, RefusedCallsReachNothing)
{
    StartWeb();
    const std::vector<AccessCase> cases = {
        {"no token", "-", "-", "-", "{host}", 401},
        {"wrong token", "Bearer 0123456789abcdef0123456789abcdef", "-", "-", "{host}", 401},
        {"token without Bearer", "{token}", "-", "-", "{host}", 401},
        {"foreign Origin", "Bearer {token}", "-", "http://evil.example", "{host}", 403},
        {"Origin of another port", "Bearer {token}", "-", "http://127.0.0.1:1", "{host}", 403},
        {"rebound DNS name", "Bearer {token}", "-", "-", "evil.example:{port}", 403},
        {"no Host", "Bearer {token}", "-", "-", "-", 403},
        {"cookie without Origin", "-", "{cookie}", "-", "{host}", 403},
        {"cookie with foreign Origin", "-", "{cookie}", "http://evil.example", "{host}", 403},
        {"wrong cookie", "-", "vexlo_token_{port}=nope", "http://{host}", "{host}", 401},
        {"cookie of another port", "-", "vexlo_token_1={token}", "http://{host}", "{host}", 401},
    };
    auto fill = [&](std::string text) {
        auto replace = [&text](const std::string& key, const std::string& value) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        };
        replace("{cookie}", "vexlo_token_{port}={token}");
        replace("{token}", web->Token());
        replace("{host}", HostHeader());
        replace("{port}", std::to_string(port));
        return text;
    };
    // A call that would change the stored settings if it got through.
    const std::string call = R"({"call": "SetConnectData2", "args": ["10.99.99.99", 4242, "INTRUDER", 255, 1, 0]})";
    RawStream events(port, EventsRequest());
    ASSERT_TRUE(events.ReadUntil("event: snapshot", 20s));
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = "POST /api/call HTTP/1.1\r\n";
        for (auto [name, value] : {std::pair{"Authorization", c.authorization}, {"Cookie", c.cookie},
                                   {"Origin", c.origin}, {"Host", c.host}})
            if (std::string(value) != "-")
                request += std::string(name) + ": " + fill(value) + "\r\n";
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
                   "\r\nConnection: close\r\n\r\n" + call;
        RawStream raw(port, request);
        ASSERT_TRUE(raw.ReadToEnd(20s));
        EXPECT_TRUE(raw.Data().starts_with("HTTP/1.1 " + std::to_string(c.status))) << raw.Data();
        EXPECT_NE(raw.Data().find("\"error\""), std::string::npos) << raw.Data();
    }
    // Nothing reached the control: no settings written, no event raised, no state.
    EXPECT_EQ(SettingsText().find("10.99.99.99"), std::string::npos);
    EXPECT_EQ(State()["connectData"], Json());
    EXPECT_FALSE(events.ReadUntil("{\"event\"", 300ms)) << events.Data();
}

// A path is taken with its %XX escapes decoded, in either case of the hex digits; a
// "%" that does not begin two hex digits stays as it is.
TEST_F(WebTest, PathEscapesAreDecodedAndBrokenOnesKept)
{
    StartWeb();
    const std::vector<std::pair<const char*, int>> cases = {
        {"/api/st%61te", 200}, {"/api/st%61%74e", 200}, {"/%61pi/state", 200}, {"/api/stat%65", 200},
        {"/api/st%6", 404},    {"/api/st%zzate", 404},  {"/api/state%", 404},
    };
    for (const auto& [path, status] : cases) {
        auto res = client->Get(path, Bearer());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, status) << path;
    }
}

TEST_F(WebTest, TheTokenOpensThePageOnceAndTheCookieTheRest)
{
    StartWeb();
    // A page of another site cannot even load the page with a guessed token.
    auto wrong = client->Get("/?token=guess");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    EXPECT_EQ(client->Get("/")->status, 401);
    EXPECT_EQ(client->Get("/app.js")->status, 401);
    // The query token is only for the page: it does not open the API.
    EXPECT_EQ(client->Get(("/api/state?token=" + web->Token()).c_str())->status, 401);

    auto first = client->Get(("/?token=" + web->Token()).c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    const std::string cookie = first->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie, "vexlo_token_" + std::to_string(port) + "=" + web->Token() + "; Path=/; HttpOnly; SameSite=Strict");

    const httplib::Headers withCookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    auto page = client->Get("/", withCookie);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Vexlo workstation</title>"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    for (const WebAsset& asset : WebAssets()) {
        auto res = client->Get(std::string(asset.path).c_str(), withCookie);
        ASSERT_TRUE(res) << asset.path;
        EXPECT_EQ(res->status, 200) << asset.path;
        EXPECT_EQ(res->body, asset.body) << asset.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), asset.contentType);
    }
    // The page's own call: the cookie and its own Origin; localhost is the same server.
    httplib::Headers pageCall = withCookie;
    pageCall.emplace("Origin", "http://" + HostHeader());
    EXPECT_EQ(Post(R"({"call": "SetScreenerNumber", "args": ["S2"]})", pageCall).first, 200);
    httplib::Headers viaLocalhost = Bearer();
    viaLocalhost.emplace("Host", "localhost:" + std::to_string(port));
    viaLocalhost.emplace("Origin", "http://localhost:" + std::to_string(port));
    EXPECT_EQ(Post(R"({"call": "SetScreenerNumber", "args": ["S3"]})", viaLocalhost).first, 200);
}

TEST(WebAccess, TokensAndAddresses)
{
    const std::string a = MakeAccessToken(), b = MakeAccessToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(IsUsableAccessToken(a));
    EXPECT_TRUE(TokensEqual(a, a));
    EXPECT_FALSE(TokensEqual(a.substr(0, 63), a));
    EXPECT_FALSE(TokensEqual(a + "0", a));
    EXPECT_FALSE(TokensEqual("", a));
    EXPECT_FALSE(TokensEqual(b, a));
    for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"})
        EXPECT_TRUE(IsLoopbackHost(loopback)) << loopback;
    for (const char* other : {"0.0.0.0", "10.0.0.1", "::", "localhost.evil.example", "128.0.0.1"})
        EXPECT_FALSE(IsLoopbackHost(other)) << other;
    for (const char* bad : {"short", "has space in it....", "quote\"inside-token-x", "semi;colon-token-xxx"})
        EXPECT_FALSE(IsUsableAccessToken(bad)) << bad;
}

TEST(WebAccess, TokenFile)
{
    vexlo_test::TempConfigHome home;
    std::filesystem::create_directories(home.Path());
    const std::string path = home.Path() + "/token";
    std::ofstream(path) << "  s3cret-token-of-mine_1234\n";
    std::string token, error;
    ASSERT_TRUE(ReadAccessTokenFile(path, token, error)) << error;
    EXPECT_EQ(token, "s3cret-token-of-mine_1234");
    std::ofstream(path) << "too short\n";
    EXPECT_FALSE(ReadAccessTokenFile(path, token, error));
    EXPECT_FALSE(ReadAccessTokenFile(path + ".missing", token, error));
}

// ---- Calls ---------------------------------------------------------------------------

TEST_F(WebTest, BadCallsGetTheJsonHostsErrorAndChangeNothing)
{
    StartWeb();
    // The JSON host itself, on this thread, with a control of its own: what it prints
    // for a line is what the web interface must answer.
    std::vector<std::string> printed;
    CScriptHost reference([&printed](const std::string& line) { printed.push_back(line); }, DVexloInterface(),
                          DVexloEventsInterface());
    CComPtr<IUnknown> control = CreateVexloControlObject();
    ASSERT_TRUE(reference.Embed(control.get()));
    const std::vector<std::string> badCalls = {
        "not json",
        "[1, 2]",
        R"({"call": "Nonsense", "id": 4})",
        R"({"call": "SetConnectData2", "args": ["10.99.99.99", 4242]})",
        R"({"call": "SetConnectData2", "args": ["10.99.99.99", "port", "S1", 255, 1, 0]})",
        R"({"call": "SetConnectData2", "args": ["10.99.99.99", 70000, "S1", 255, 1, 0]})",
        R"({"call": "SendCommand", "args": [5, 0.5, "x"]})",
        R"({"args": []})",
    };
    for (const std::string& line : badCalls) {
        SCOPED_TRACE(line);
        printed.clear();
        reference.HandleLine(line);
        ASSERT_EQ(printed.size(), 1u);
        ASSERT_TRUE(printed[0].starts_with("{\"error\": ")) << printed[0];
        auto [status, body] = Post(line, Bearer());
        EXPECT_EQ(status, 400);
        EXPECT_EQ(body, printed[0]);
    }
    EXPECT_EQ(SettingsText().find("10.99.99.99"), std::string::npos);
    EXPECT_EQ(Post("", Bearer()).first, 400);

    // A good call answers with the host's reply line, id included.
    printed.clear();
    const std::string good = R"({"call": "GetLineInfo", "args": [2], "id": "x1"})";
    reference.HandleLine(good);
    auto [status, body] = Post(good, Bearer());
    EXPECT_EQ(status, 200);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(body, printed[0]);
    reference.Release();
}

// ---- The event stream ----------------------------------------------------------------

TEST_F(WebTest, EventsFollowTheSnapshotAndALateClientSeesTheState)
{
    StartSim();
    StartWeb();
    RawStream early(port, EventsRequest());
    ASSERT_TRUE(early.ReadUntil("event: snapshot", 20s));
    EXPECT_NE(early.Data().find("text/event-stream"), std::string::npos);
    OpenOnSim();
    ASSERT_TRUE(early.ReadUntil("\"event\": \"KonstantenInfo\"", 20s)) << early.Data();

    sim->Call(2, "0301-555", 77);
    ASSERT_TRUE(early.ReadUntil(R"({"event": "SetLineInfo", "args": [2, 77, "0301-555", 1, ""]})", 20s))
        << early.Data();

    // A client that comes later starts from the state, not from nothing.
    RawStream late(port, EventsRequest());
    ASSERT_TRUE(late.ReadUntil("event: snapshot", 20s));
    ASSERT_TRUE(late.ReadUntil("\n\n", 20s));
    const auto start = late.Data().find("event: snapshot\ndata: ") + std::string("event: snapshot\ndata: ").size();
    const Json snapshot = Json::parse(late.Data().substr(start, late.Data().find('\n', start) - start), nullptr, false);
    ASSERT_TRUE(snapshot.is_object()) << late.Data();
    EXPECT_EQ(snapshot["link"]["open"], true);
    EXPECT_EQ(snapshot["lines"]["2"], Json::parse(R"([2, 77, "0301-555", 1, ""])"));
    EXPECT_EQ(snapshot["constants"], Json::parse("[30, 2, 4]"));
    EXPECT_EQ(snapshot["connectData"]["args"][0], "127.0.0.1");

    // Both go on with the live events; the loss of the link reaches them too.
    sim->OnAir(2);
    for (RawStream* stream : {&early, &late})
        EXPECT_TRUE(stream->ReadUntil(R"("args": [2, 77, "0301-555", 4, ""])", 20s)) << stream->Data();
    // The simulator's stop: its close notice, nothing left unconfirmed.
    sim->Stop();
    for (RawStream* stream : {&early, &late})
        EXPECT_TRUE(stream->ReadUntil(R"({"event": "TcpIpConnectionClosed", "args": [], "reason": 8, "error": 0, )"
                                      R"("errorText": "", "unconfirmed": []})",
                                      20s))
            << stream->Data();
    const Json link = State()["link"];
    EXPECT_EQ(link["lost"], true);
    EXPECT_EQ(link["lastEnd"], Json::parse(R"({"reason": 8, "error": 0, "errorText": "", "unconfirmed": [],
                                               "unconfirmedCount": 0})"));
}

// The snapshot keeps how the last connection ended and the oldest of its unconfirmed
// telegrams, as the later word on it gave them; an end without that word clears it.
TEST(WebState, TheLastEndKeepsItsCauseAndTheOldestUnconfirmedTelegrams)
{
    auto list = [](std::size_t n, const std::string& kind) {
        Json items = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            items.push_back(Json{{"kind", kind}, {"sent", 46000.5 + static_cast<double>(i)}, {"telegram", "01ff"}});
        return items;
    };
    auto closedLine = [](const Json& unconfirmed) {
        return JsonLine(Json{{"event", "TcpIpConnectionClosed"}, {"args", Json::array()}, {"reason", 7},
                             {"error", 10060}, {"errorText", "connection timed out"}, {"unconfirmed", unconfirmed}});
    };
    const std::size_t many = CWorkstationState::kKeptUnconfirmed + 50;
    CWorkstationState state;
    EXPECT_EQ(state.Snapshot()["link"]["lastEnd"], Json());

    state.OnEvent(closedLine(list(many, "Command")));
    Json end = state.Snapshot()["link"]["lastEnd"];
    EXPECT_EQ(end["reason"], 7);
    EXPECT_EQ(end["error"], 10060);
    EXPECT_EQ(end["errorText"], "connection timed out");
    EXPECT_EQ(end["unconfirmedCount"], many);
    EXPECT_EQ(end["unconfirmed"], list(CWorkstationState::kKeptUnconfirmed, "Command")) << "the oldest, in order";

    state.OnEvent(JsonLine(Json{{"event", "TelegramsUnconfirmed"}, {"args", {2}}, {"unconfirmed", list(2, "Alive")}}));
    end = state.Snapshot()["link"]["lastEnd"];
    EXPECT_EQ(end["reason"], 7);
    EXPECT_EQ(end["unconfirmed"], list(2, "Alive"));
    EXPECT_EQ(end["unconfirmedCount"], 2);

    state.OnEvent(R"({"event": "TcpIpConnectionClosed", "args": []})");
    EXPECT_EQ(state.Snapshot()["link"]["lastEnd"], Json()) << "a control that does not say how";
    EXPECT_EQ(state.Snapshot()["link"]["lost"], true);
}

TEST(WebState, ALossClearsTheLinesAndMarksTheScreeningsStale)
{
    auto screening = [](int line, const char* name) {
        return JsonLine(Json{{"event", "NewScreeningInfo2"},
                             {"args", {line, 7, "0301", name, "", "", 0, 0, "", 0, "", "", "", "", 0, "", nullptr,
                                       nullptr, nullptr, 0}}});
    };
    auto lineInfo = [](int line, int state) {
        return JsonLine(Json{{"event", "SetLineInfo"}, {"args", {line, 7, "0301", state, ""}}});
    };
    CWorkstationState state;
    state.OnCall(R"({"call": "Open"})", R"({"reply": "Open", "result": true, "out": {"pnError": 0}})");
    state.OnEvent(lineInfo(2, 4));
    state.OnEvent(lineInfo(3, 1));
    state.OnEvent(screening(2, "Meier"));
    state.OnEvent(screening(3, "Huber"));
    state.OnEvent(R"({"event": "ServerNotAnswering", "args": [5]})");
    EXPECT_EQ(state.Snapshot()["link"]["notAnswering"], 5);
    state.OnEvent(R"({"event": "SetTimeInfo", "args": [46000.5]})");
    EXPECT_EQ(state.Snapshot()["link"]["notAnswering"], 0) << "the server answers again";
    EXPECT_EQ(state.Snapshot()["staleScreening"], Json::array());

    // A close here loses nothing.
    state.OnEvent(R"({"event": "TcpIpConnectionClosed", "args": [], "reason": 3, "unconfirmed": []})");
    EXPECT_EQ(state.Snapshot()["lines"].size(), 2u);
    EXPECT_EQ(state.Snapshot()["link"]["lostAt"], 0);

    state.OnCall(R"({"call": "Open"})", R"({"reply": "Open", "result": true, "out": {"pnError": 0}})");
    state.OnEvent(lineInfo(2, 4));
    state.OnEvent(R"({"event": "TcpIpConnectionClosed", "args": [], "reason": 8, "unconfirmed": []})");
    Json snapshot = state.Snapshot();
    EXPECT_EQ(snapshot["lines"], Json::object()) << "not known until the server says it again";
    EXPECT_GT(snapshot["link"]["lostAt"].get<int64_t>(), 0);
    EXPECT_EQ(snapshot["staleScreening"], Json::parse("[2, 3]"));
    EXPECT_EQ(snapshot["screening"].size(), 2u) << "kept, marked";

    // Back: a new screening is fresh, a line gone free lets go of its old one.
    state.OnCall(R"({"call": "Open"})", R"({"reply": "Open", "result": true, "out": {"pnError": 0}})");
    EXPECT_EQ(state.Snapshot()["link"]["lostAt"], 0);
    state.OnEvent(screening(2, "Meier"));
    state.OnEvent(lineInfo(3, 0));
    snapshot = state.Snapshot();
    EXPECT_EQ(snapshot["staleScreening"], Json::array());
    EXPECT_EQ(snapshot["screening"].size(), 1u);
    EXPECT_TRUE(snapshot["screening"].contains("2"));

    // The workstation's own lines.
    state.SetProfile(Json{{"mood", {{"1", "happy"}}}});
    state.OnEvent(R"({"reconnect": {"waiting": true, "attempt": 2}})");
    state.OnEvent(R"({"unconfirmedCalls": [{"kind": "Command", "telegrams": 1}]})");
    state.OnEvent(R"({"event": "NewCommand", "args": ["S2", 6, 3, "Taking line 3"]})");
    snapshot = state.Snapshot();
    EXPECT_EQ(snapshot["commands"].size(), 1u);
    ASSERT_EQ(snapshot["commandTimes"].size(), 1u);
    EXPECT_GT(snapshot["commandTimes"][0].get<int64_t>(), 0);
    EXPECT_EQ(snapshot["profile"]["mood"]["1"], "happy");
    EXPECT_EQ(snapshot["reconnect"]["attempt"], 2);
    EXPECT_EQ(snapshot["unconfirmedCalls"][0]["kind"], "Command");
}

TEST_F(WebTest, TheServerThatComesBackIsOpenedAgainByItself)
{
    StartSim();
    WebOptions options;
    options.reconnect = true;
    StartWeb(options);
    OpenOnSim();
    const uint16_t simPort = sim->Port();
    EXPECT_EQ(CallOk(R"({"call": "ReconnectNow"})")["result"], false) << "nothing to regain yet";

    sim->Stop();
    sim.reset();
    auto waitFor = [this](const char* what, const std::function<bool(const Json&)>& done) {
        const auto deadline = Clock::now() + 20s;
        Json state = State();
        while (!done(state)) {
            if (Clock::now() > deadline)
                return ::testing::AssertionFailure() << what << ": " << state.dump();
            std::this_thread::sleep_for(20ms);
            state = State();
        }
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(waitFor("waiting to try again", [](const Json& s) {
        // "reconnect" stays null until the workstation first says how it reconnects.
        return s["reconnect"].is_object() && s["reconnect"].value("waiting", false) &&
               !s["link"]["open"].get<bool>() &&
               s["link"]["lostAt"].get<int64_t>() > 0;
    }));

    // Back on the same port, as a restarted server is.
    SimConfig config;
    config.address = "127.0.0.1";
    config.port = simPort;
    std::string error;
    sim = std::make_unique<SimServer>(config);
    ASSERT_TRUE(sim->Start(&error)) << error;
    EXPECT_TRUE(waitFor("open again", [](const Json& s) {
        return s["link"]["open"].get<bool>() && s["reconnect"].is_object() && !s["reconnect"].value("waiting", true);
    }));
    EXPECT_EQ(CallOk(R"({"call": "ReconnectNow"})")["result"], false);
    auto [status, reply] = Post(R"({"call": "ResendUnconfirmed", "args": [0]})", Bearer());
    EXPECT_EQ(status, 400);
    EXPECT_NE(reply.find("no call to make again at 0"), std::string::npos) << reply;
}

TEST_F(WebTest, TheStreamSurvivesAClientThatVanishesMidStream)
{
    StartSim();
    StartWeb();
    RawStream stays(port, EventsRequest());
    ASSERT_TRUE(stays.ReadUntil("event: snapshot", 20s));
    OpenOnSim();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawStream goes(port, EventsRequest());
        ASSERT_TRUE(goes.ReadUntil("event: snapshot", 20s));
        ASSERT_TRUE(WaitForEventClients(2));
        sim->SendCommand("", 5, round, "before " + std::to_string(round));
        ASSERT_TRUE(goes.ReadUntil("before " + std::to_string(round), 20s));
        // Gone in the middle of the stream, with events still coming.
        goes.Abort();
        for (int i = 0; i < 20; ++i)
            sim->SendCommand("", 6, i, "after " + std::to_string(round) + "/" + std::to_string(i));
        ASSERT_TRUE(stays.ReadUntil("after " + std::to_string(round) + "/19", 20s));
        EXPECT_TRUE(WaitForEventClients(1)) << web->EventClientCount();
    }
    // Calls still work and new clients still get in.
    EXPECT_EQ(CallOk(R"({"call": "RequestTimeInfo"})")["result"], true);
    RawStream again(port, EventsRequest());
    EXPECT_TRUE(again.ReadUntil("event: snapshot", 20s));
}

TEST_F(WebTest, AClientThatStopsReadingIsDroppedAndToldWhileOthersGoOn)
{
    StartSim();
    WebOptions options;
    options.maxQueuedEvents = 200;
    options.sendBufferBytes = 4096;
    // The dropped notice waits for the client to read again; long enough for a loaded
    // machine, the test reads much sooner.
    options.writeTimeout = std::chrono::seconds(120);
    StartWeb(options);
    RawStream slow(port, EventsRequest(), 4096);
    RawStream fast(port, EventsRequest());
    ASSERT_TRUE(slow.ReadUntil("event: snapshot", 20s));
    ASSERT_TRUE(fast.ReadUntil("event: snapshot", 20s));
    OpenOnSim();

    // Far more than the slow client's socket buffers and queue hold, in batches that
    // the fast client takes in before the next one (so it never lags far, on any
    // machine); the control keeps answering calls meanwhile.
    constexpr int kBatches = 15, kBatch = 100;
    const std::string text(900, 'x');
    auto marker = [](int i) { return "\"args\": [\"\", 5, " + std::to_string(i) + ", \"x"; };
    for (int batch = 0; batch < kBatches; ++batch) {
        for (int i = batch * kBatch; i < (batch + 1) * kBatch; ++i)
            sim->SendCommand("", 5, i, text);
        ASSERT_TRUE(fast.ReadUntil(marker((batch + 1) * kBatch - 1), 60s)) << batch;
        EXPECT_EQ(CallOk(R"({"call": "GetLineInfo", "args": [1]})")["reply"], "GetLineInfo");
    }
    const std::string last = marker(kBatches * kBatch - 1);
    EXPECT_EQ(fast.Data().find("event: dropped"), std::string::npos);

    // The slow client finds the notice at the end of what it gets, and the stream ends.
    ASSERT_TRUE(slow.ReadToEnd(60s));
    EXPECT_NE(slow.Data().find("event: dropped\ndata: {\"dropped\": \"this client fell more than 200 events behind"),
              std::string::npos);
    EXPECT_EQ(slow.Data().find(last), std::string::npos);
    EXPECT_TRUE(WaitForEventClients(1));
}

TEST(WebEvents, AFollowerIsBoundedAndEndsWithTheNotice)
{
    CEventHub hub(2, 3);
    auto a = hub.NewFollower();
    auto b = hub.NewFollower();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hub.NewFollower(), nullptr);  // two at most
    hub.Add(a);
    hub.Add(b);
    for (int i = 0; i < 3; ++i)
        hub.Publish(SseFrame("{\"n\": " + std::to_string(i) + "}"));
    EXPECT_EQ(a->Next(0ms), "data: {\"n\": 0}\n\n");
    hub.Publish(SseFrame("{\"n\": 3}"));  // a has room again, b is full: dropped
    EXPECT_TRUE(b->Dropped());
    EXPECT_FALSE(a->Dropped());
    auto notice = b->Next(0ms);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with("event: dropped\n")) << *notice;
    EXPECT_EQ(b->Next(0ms), std::nullopt);  // the notice was the last frame
    EXPECT_EQ(hub.FollowerCount(), 1u);     // b is let go
    EXPECT_EQ(a->Next(0ms), "data: {\"n\": 1}\n\n");
    EXPECT_EQ(SseFrame("a\nb", "x"), "event: x\ndata: a\ndata: b\n\n");
    hub.Close();
    EXPECT_EQ(a->Next(1s), std::nullopt);
    EXPECT_EQ(hub.NewFollower(), nullptr);
}

// ---- Not to be locked out ------------------------------------------------------------

// The soft limit on open descriptors raised to at least want; false when the hard
// limit does not allow it.
bool RaiseOpenFileLimit(rlim_t want)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= want)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want)
        return false;
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class WebLockOutTest : public WebTest {
protected:
    std::string Request(const std::string& method, const std::string& path, const std::string& extra = "",
                        const std::string& body = "") const
    {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + HostHeader() + "\r\n" + extra;
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return request + "\r\n" + body;
    }
    std::string Authorised() const { return "Authorization: Bearer " + web->Token() + "\r\n"; }
    std::string PageCookie() const
    {
        return "Cookie: vexlo_token_" + std::to_string(port) + "=" + web->Token() + "\r\n";
    }
};

struct FloodCase {
    const char* name;
    bool manySources;  // the connections come from 127.0.0.2 ... 127.0.0.201, not 127.0.0.1 alone
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class WebLockOut : public WebLockOutTest, public ::testing::WithParamInterface<FloodCase> {};

// 1000 connections that send nothing and 100 that send a request line and then a header
// line every 2 s: the token holder's page, state, calls and events are answered within
// 200 ms all the same, for as long as they keep it up.
TEST_P(WebLockOut, TheTokenHolderIsAnsweredWhileOthersHoldSilentAndSlowConnections)
{
    constexpr int kSilent = 1000, kSlow = 100;
    // Both ends of every connection are in this process, and the server's own.
    if (!RaiseOpenFileLimit(2 * (kSilent + kSlow) + 512))
        GTEST_SKIP() << "needs " << 2 * (kSilent + kSlow) + 512 << " open descriptors; the hard limit is lower";
    StartWeb();
    auto connect = [&](int i, const std::string& request) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 200);
        return std::make_unique<RawStream>(port, request, 0, GetParam().manySources ? from.c_str() : nullptr);
    };
    std::vector<std::unique_ptr<RawStream>> flood;
    for (int i = 0; i < kSilent; ++i) {
        flood.push_back(connect(i, ""));
        ASSERT_TRUE(flood.back()->Connected()) << i;
    }
    std::vector<std::unique_ptr<RawStream>> slow;
    for (int i = 0; i < kSlow; ++i)
        slow.push_back(connect(i, "GET /api/state HTTP/1.1\r\nX-Slow: 0\r\n"));
    // The attack is in place once the server has taken all of it in: connections are
    // taken in the order they came, so a refused request after them is answered then.
    RawStream probe(port, Request("GET", "/api/state", "Connection: close\r\n"));
    ASSERT_TRUE(probe.ReadUntil("HTTP/1.1 401", 60s)) << probe.Data();

    // The token holder, each of the workstation's requests, each with a deadline.
    const std::string call = R"({"call": "GetLineInfo", "args": [1]})";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"state", Request("GET", "/api/state", Authorised() + "Connection: close\r\n")},
        {"page", Request("GET", "/", PageCookie() + "Connection: close\r\n")},
        {"call", Request("POST", "/api/call", Authorised() + "Connection: close\r\n", call)},
        {"events", Request("GET", "/api/events", Authorised())},
    };
    auto answered = [&](int round) {
        for (const auto& [what, request] : requests) {
            SCOPED_TRACE(what + " in round " + std::to_string(round));
            const auto start = Clock::now();
            RawStream user(port, request);
            const std::string expect = what == "events" ? "event: snapshot" : "HTTP/1.1 200 OK";
            EXPECT_TRUE(user.ReadUntil(expect, 200ms))
                << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                << " ms: " << user.Data().substr(0, 200);
        }
    };
    answered(0);
    // Two more header lines on the slow ones, each followed by a round; the 2 s between
    // them are the slow connections' pace, not a wait for the server.
    for (int round = 1; round <= 2; ++round) {
        std::this_thread::sleep_for(2s);
        for (auto& connection : slow)
            connection->Send("X-Slow-" + std::to_string(round) + ": 1\r\n");
        answered(round);
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, WebLockOut,
                         ::testing::Values(FloodCase{"one_address", false}, FloodCase{"many_addresses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CapCase {
    const char* name;
    std::size_t perAddress, inAll;
    std::vector<const char*> sources;  // in the order they connect
    std::vector<std::size_t> closed;   // the ones the server closes to make room
};

// Connections that have not shown the token are capped per client address and in all;
// at a cap the oldest of them (of that address, or of all) is closed, and the others
// are served when they show it.
TEST_F(WebLockOutTest, WaitingConnectionsAreCappedAndTheOldestGivesWay)
{
    const std::vector<CapCase> cases = {
        {"per address", 3, 100, {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.1"}, {0}},
        {"in all", 100, 3, {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}, {0}},
        {"another address keeps its own", 2, 100, {"127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
         {1, 2}},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        WebOptions options;
        options.maxWaitingPerAddress = c.perAddress;
        options.maxWaiting = c.inAll;
        StartWeb(options);
        std::vector<std::unique_ptr<RawStream>> connections;
        for (const char* from : c.sources) {
            connections.push_back(std::make_unique<RawStream>(port, "", 0, from));
            ASSERT_TRUE(connections.back()->Connected());
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            SCOPED_TRACE(i);
            RawStream& connection = *connections[i];
            if (std::find(c.closed.begin(), c.closed.end(), i) != c.closed.end()) {
                EXPECT_TRUE(connection.ReadToEnd(20s));
                EXPECT_EQ(connection.Data(), "");
            } else {
                connection.Send(Request("GET", "/api/state", Authorised()));
                EXPECT_TRUE(connection.ReadUntil("HTTP/1.1 200 OK", 20s)) << connection.Data();
            }
        }
        web.reset();
    }
}

// A head (or a body) that does not come in within the time limit ends its connection,
// however it trickles; the token holder is served meanwhile and afterwards.
TEST_F(WebLockOutTest, AHeadOrBodyThatTakesTooLongEndsItsConnection)
{
    WebOptions options;
    options.headTimeout = 1s;
    StartWeb(options);
    struct Case {
        const char* name;
        std::string start;  // sent at once
        std::string trickle;  // then every 100 ms
    };
    const std::vector<Case> cases = {
        {"nothing at all", "", ""},
        {"a header line every 100 ms", "GET /api/state HTTP/1.1\r\n", "X-Slow: 1\r\n"},
        {"a byte every 100 ms", "GET /api/state HTTP/1.1\r\n", "X"},
        {"the token holder's body a byte every 100 ms",
         "POST /api/call HTTP/1.1\r\nHost: " + HostHeader() + "\r\n" + Authorised() + "Content-Length: 1000\r\n\r\n",
         " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawStream slow(port, c.start);
        const auto deadline = Clock::now() + 20s;
        while (!slow.ReadToEnd(100ms) && Clock::now() < deadline)
            if (!c.trickle.empty())
                slow.Send(c.trickle);
        EXPECT_TRUE(slow.Ended());
        EXPECT_EQ(slow.Data().find("200 OK"), std::string::npos) << slow.Data();
        RawStream user(port, Request("GET", "/api/state", Authorised()));
        EXPECT_TRUE(user.ReadUntil("HTTP/1.1 200 OK", 20s)) << user.Data();
    }
}

// The guard judges a request by its head before its body is read: too large a body
// is refused only for the token holder (the others get 401 first), a client that asks
// whether to send its body is told to, and HEAD gets the head alone.
TEST_F(WebLockOutTest, TheHeadIsJudgedBeforeTheBody)
{
    StartWeb();
    const std::string call = R"({"call": "GetLineInfo", "args": [1]})";
    const std::string close = "Connection: close\r\n";
    const std::string tooLarge = "Content-Length: " + std::to_string(kMaxHostLineBytes + 1) + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string first;  // what comes back at once
        std::string body;   // then sent
        std::string then;   // and what comes back after it
    };
    const std::vector<Case> cases = {
        {"too large, with the token", Request("POST", "/api/call", Authorised() + tooLarge + close), "HTTP/1.1 413 ",
         "", ""},
        {"too large, without it", Request("POST", "/api/call", tooLarge + close), "HTTP/1.1 401 ", "", ""},
        {"asks first", Request("POST", "/api/call", Authorised() + close + "Expect: 100-continue\r\nContent-Length: " +
                                                        std::to_string(call.size()) + "\r\n"),
         "HTTP/1.1 100 Continue\r\n\r\n", call, "\"reply\": \"GetLineInfo\""},
        {"HEAD", Request("HEAD", "/api/state", Authorised() + close), "HTTP/1.1 200 OK", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawStream raw(port, c.request);
        EXPECT_TRUE(raw.ReadUntil(c.first, 20s)) << raw.Data();
        if (!c.body.empty()) {
            raw.Send(c.body);
            EXPECT_TRUE(raw.ReadUntil(c.then, 20s)) << raw.Data();
        }
        EXPECT_TRUE(raw.ReadToEnd(20s));
        if (std::string(c.name) == "HEAD") {
            EXPECT_TRUE(raw.Data().ends_with("\r\n\r\n")) << raw.Data();
        }
    }
}

// Event streams beyond the maximum are refused with 503; the place of one whose client
// went away is free again at once, not only at its next event or comment.
TEST_F(WebLockOutTest, EventStreamsBeyondTheMaximumAreRefused)
{
    WebOptions options;
    options.maxEventClients = 2;
    options.keepAlive = 120s;  // no comment comes within the test's deadlines
    StartWeb(options);
    const std::string events = Request("GET", "/api/events", Authorised());
    auto first = std::make_unique<RawStream>(port, events);
    RawStream second(port, events);
    ASSERT_TRUE(first->ReadUntil("event: snapshot", 20s));
    ASSERT_TRUE(second.ReadUntil("event: snapshot", 20s));
    RawStream third(port, events);
    ASSERT_TRUE(third.ReadUntil("too many event streams", 20s)) << third.Data();
    EXPECT_TRUE(third.Data().starts_with("HTTP/1.1 503 ")) << third.Data();

    first->Abort();
    ASSERT_TRUE(WaitForEventClients(1));
    RawStream again(port, events);
    EXPECT_TRUE(again.ReadUntil("event: snapshot", 20s)) << again.Data();
}

struct DropCase {
    const char* name;
    std::size_t maxQueued;
    const char* why;
};

// A client that stops reading is dropped (for falling behind, or for taking nothing
// within the write time limit); when it comes back under its name, its first event
// says so, before the snapshot, once; another client is not told.
TEST_F(WebLockOutTest, AClientThatWasDroppedIsToldWhyWhenItComesBack)
{
    const std::vector<DropCase> cases = {
        {"fell behind", 20, "it fell more than 20 events behind"},
        {"took nothing", 4096, "it took nothing for 1 s"},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        WebOptions options;
        options.maxQueuedEvents = c.maxQueued;
        options.sendBufferBytes = 4096;
        options.writeTimeout = 1s;
        // The streams of the earlier tries that went away are noticed soon.
        options.keepAlive = 200ms;
        StartWeb(options);
        auto events = [&](const std::string& client) {
            return Request("GET", "/api/events?client=" + client, Authorised());
        };
        RawStream stopsReading(port, events("desk-1"), 4096);
        RawStream reads(port, Request("GET", "/api/events", Authorised()));
        ASSERT_TRUE(stopsReading.ReadUntil("event: snapshot", 20s));
        ASSERT_TRUE(reads.ReadUntil("event: snapshot", 20s));
        OpenOnSim();
        // More than the socket buffers hold (and than the queue, where it is short), in
        // batches that the reading client takes in before the next one.
        const std::string text(900, 'x');
        for (int i = 0; i < 300; ++i) {
            sim->SendCommand("", 5, i, text);
            if (i % 10 == 9) {
                ASSERT_TRUE(reads.ReadUntil("\"args\": [\"\", 5, " + std::to_string(i) + ", \"x", 20s)) << i;
            }
        }

        // Comes back until the drop has happened: its stream then starts with the notice.
        std::string first;
        const auto deadline = Clock::now() + 60s;
        while (first.empty() && Clock::now() < deadline) {
            RawStream back(port, events("desk-1"));
            ASSERT_TRUE(back.ReadUntil("event: snapshot", 20s)) << back.Data();
            if (back.Data().find("event: dropped-earlier") != std::string::npos)
                first = back.Data();
            else
                std::this_thread::sleep_for(50ms);
        }
        const auto notice = first.find("event: dropped-earlier\ndata: {\"droppedEarlier\": \"this client's last "
                                       "event stream was dropped at ");
        ASSERT_NE(notice, std::string::npos) << first;
        EXPECT_NE(first.find(std::string(" UTC: ") + c.why + "\", \"at\": \""), std::string::npos) << first;
        EXPECT_LT(notice, first.find("event: snapshot"));
        EXPECT_LT(first.find("retry: 2000"), notice);

        for (const char* client : {"desk-1", "desk-2"}) {
            SCOPED_TRACE(client);
            RawStream again(port, events(client));
            ASSERT_TRUE(again.ReadUntil("event: snapshot", 20s));
            EXPECT_EQ(again.Data().find("dropped-earlier"), std::string::npos) << again.Data();
        }
        web.reset();
    }
}

TEST(WebDropped, NamesAreCheckedAndOnlyTheLatestDropsAreKept)
{
    for (const std::string& usable : std::vector<std::string>{"desk-1", "a", "Tab_9f3k2", std::string(64, 'x')})
        EXPECT_EQ(CDroppedClients::UsableName(std::string_view(usable)), usable);
    for (const std::string& unusable : std::vector<std::string>{"", "has space", "semi;colon", "ümlaut", std::string(65, 'x')})
        EXPECT_EQ(CDroppedClients::UsableName(std::string_view(unusable)), "") << unusable;
    EXPECT_EQ(CDroppedClients::UsableName(std::nullopt), "");

    CDroppedClients dropped(2);
    const auto noon = std::chrono::system_clock::from_time_t(1798804800);  // 2027-01-01 12:00:00 UTC
    dropped.Remember("a", "fell more than 5 events behind", noon);
    dropped.Remember("b", "took nothing for 5 s", noon);
    dropped.Remember("a", "took nothing for 5 s", noon + 1s);  // the later drop of a stands
    dropped.Remember("c", "took nothing for 5 s", noon);       // b, the oldest, is forgotten
    EXPECT_EQ(dropped.Take("b"), std::nullopt);
    EXPECT_EQ(dropped.Take("a"), "event: dropped-earlier\ndata: {\"droppedEarlier\": \"this client's last event stream "
                                 "was dropped at 12:00:01 UTC: it took nothing for 5 s\", \"at\": "
                                 "\"2027-01-01T12:00:01Z\"}\n\n");
    EXPECT_EQ(dropped.Take("a"), std::nullopt);
    EXPECT_NE(dropped.Take("c"), std::nullopt);
}

}  // namespace
