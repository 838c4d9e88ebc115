// `vexlo host` against `vexlo sim`, both real processes on loopback: a command sent
// right before Close reaches the simulator every time; the closed line says how the
// connection ended (this side's Close, the simulator's stop, its death); and a
// simulator that stops reading leaves a tail of telegrams unconfirmed, while every
// telegram left out of that list did reach it.
#include "child_process.h"

#include "apps/sim/simulator.h"
#include "control/messages.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifdef VEXLO_BINARY

namespace {

using Json = nlohmann::json;

// `vexlo sim` on a free port, its log on standard output.
class SimProcess {
public:
    SimProcess() : m_child(VEXLO_BINARY, {VEXLO_BINARY, "sim", "--listen", "127.0.0.1:0"}, ChildProcess::KeepInput{})
    {
        const std::optional<std::string> first = m_child.ReadLine(10s);
        const std::string prefix = "vexlo sim listening on 127.0.0.1:";
        if (first && first->starts_with(prefix))
            m_port = static_cast<uint16_t>(std::stoi(first->substr(prefix.size())));
    }

    uint16_t Port() const { return m_port; }
    ChildProcess& Child() { return m_child; }

    // Log lines up to the first one that holds part; false at the deadline.
    bool WaitForLine(const std::string& part, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::optional<std::string> line = m_child.ReadLine(left);
            if (!line)
                return false;
            if (line->find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    // Stops it and gives its whole log.
    std::string Stop()
    {
        m_child.Signal(SIGTERM);
        m_child.Wait(10s);
        return m_child.Out();
    }

private:
    ChildProcess m_child;
    uint16_t m_port = 0;
};

std::string CallLine(const std::string& method, const Json& args, std::optional<int> id = std::nullopt)
{
    Json call = {{"call", method}, {"args", args}};
    if (id)
        call["id"] = *id;
    return call.dump() + "\n";
}

std::string ConnectLine(uint16_t port) { return CallLine("SetConnectData2", {"127.0.0.1", port, "S1", 255, 1, 0}); }

// The host's output lines as JSON (a line that is not JSON: null).
std::vector<Json> JsonLines(const std::string& out)
{
    std::vector<Json> lines;
    std::size_t start = 0;
    for (std::size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start))
        lines.push_back(Json::parse(out.substr(start, nl - start), nullptr, false));
    return lines;
}

const Json* FindEvent(const std::vector<Json>& lines, const std::string& name)
{
    for (const Json& j : lines)
        if (j.is_object() && j.value("event", "") == name)
            return &j;
    return nullptr;
}

// `vexlo host` with its standard input kept open; output lines as JSON.
class HostProcess {
public:
    HostProcess() : m_child(VEXLO_BINARY, {VEXLO_BINARY, "host"}, ChildProcess::KeepInput{}) {}

    bool Write(const std::string& text) { return m_child.Write(text, 30s); }

    // The next line that matches, reading on to the deadline; null when none came.
    std::optional<Json> Until(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            const std::optional<std::string> line = m_child.ReadLine(left);
            if (!line)
                return std::nullopt;
            Json j = Json::parse(*line, nullptr, false);
            if (j.is_object() && match(j))
                return j;
        }
    }
    std::optional<Json> Event(const std::string& name, std::chrono::milliseconds timeout = 10s)
    {
        return Until([&](const Json& j) { return j.value("event", "") == name; }, timeout);
    }
    std::optional<Json> Reply(int id) { return Until([id](const Json& j) { return j.value("id", Json()) == id; }); }

    // Opens the link and waits until the simulator has answered the opening.
    bool Open(uint16_t port)
    {
        if (!Write(ConnectLine(port) + CallLine("Open", Json::array(), 1)))
            return false;
        const auto opened = Reply(1);
        return opened && (*opened)["result"] == true && Event("KonstantenInfo");
    }

    // Ends the input and waits for the exit code.
    std::optional<int> Finish()
    {
        m_child.CloseInput();
        return m_child.Wait(20s);
    }

    ChildProcess& Child() { return m_child; }
    std::string Transcript() const { return m_child.Out().substr(0, 4000); }

private:
    ChildProcess m_child;
};

// Every run of the shortest session: open, one command, close, end of input. The
// program exits right after its Close; the connection still delivers the command and
// the close notice, and waits for the simulator to close its side.
TEST(HostAndSimulator, ACommandSentRightBeforeCloseReachesTheSimulatorInEveryRun)
{
    vexlo_test::TempConfigHome config;
    constexpr int kRuns = 50;
    std::vector<int> lost;
    for (int run = 0; run < kRuns; ++run) {
        SimProcess sim;
        ASSERT_NE(sim.Port(), 0) << sim.Child().Out() << sim.Child().Err();
        const std::string input = ConnectLine(sim.Port()) + CallLine("Open", Json::array(), 1) +
                                  CallLine("SendCommand", {5, 77, "before close"}, 2) +
                                  CallLine("Close", Json::array(), 3);
        const ProgramResult host = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, "host"}, input);
        ASSERT_EQ(host.exitCode, 0) << host.out << host.err;
        const std::vector<Json> lines = JsonLines(host.out);
        ASSERT_TRUE(std::count(lines.begin(), lines.end(),
                               Json::parse(R"({"reply": "SendCommand", "id": 2, "result": true, "out": {}})")) == 1)
            << host.out;
        const Json* closed = FindEvent(lines, "TcpIpConnectionClosed");
        ASSERT_NE(closed, nullptr) << host.out;
        EXPECT_EQ((*closed)["reason"], 3) << host.out;

        const bool ended = sim.WaitForLine(" closed (", 10s);
        const std::string log = sim.Stop();
        const auto command = log.find("<- #1 127.0.0.1:");
        const auto text = log.find("Command screener=\"S1\" command=5 parameter=77 text=\"before close\"");
        const auto close = log.find("closed (close notice)");
        if (!ended || text == std::string::npos || close == std::string::npos || text > close ||
            command == std::string::npos) {
            lost.push_back(run);
            ADD_FAILURE() << "run " << run << ": the simulator's log\n" << log;
        }
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRuns << " runs lost the command";
}

// How the connection ended, on the closed line: the host's own Close, the simulator's
// stop (its close notice) and its death (the end of the stream, or a reset when it
// died with unread bytes).
struct EndCase {
    const char* name;
    int signal;  // to the simulator; 0: the host calls Close
    int reason;
    std::set<long> errors;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HostAndSimulatorEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(HostAndSimulatorEnd, TheClosedLineSaysHowTheConnectionEnded)
{
    vexlo_test::TempConfigHome config;
    SimProcess sim;
    ASSERT_NE(sim.Port(), 0);
    HostProcess host;
    ASSERT_TRUE(host.Open(sim.Port())) << host.Transcript();
    if (GetParam().signal == 0)
        ASSERT_TRUE(host.Write(CallLine("Close", Json::array(), 2)));
    else
        sim.Child().Signal(GetParam().signal);
    const std::optional<Json> closed = host.Event("TcpIpConnectionClosed");
    ASSERT_TRUE(closed) << host.Transcript();
    EXPECT_EQ((*closed)["args"], Json::array());
    EXPECT_EQ((*closed)["reason"], GetParam().reason) << closed->dump();
    ASSERT_TRUE((*closed)["error"].is_number_integer()) << closed->dump();
    const long error = (*closed)["error"].get<long>();
    EXPECT_EQ(GetParam().errors.count(error), 1u) << closed->dump();
    EXPECT_EQ((*closed)["errorText"].get<std::string>().empty(), error == 0) << closed->dump();
    EXPECT_EQ((*closed)["unconfirmed"], Json::array()) << "nothing was waiting for the server";
    EXPECT_EQ(host.Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, HostAndSimulatorEnd,
                         ::testing::Values(EndCase{"HostCloses", 0, 3, {0}},
                                           EndCase{"SimulatorStops", SIGTERM, 8, {0}},
                                           EndCase{"SimulatorDies", SIGKILL, 6, {0, 10054}}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<BYTE> FromHex(const std::string& hex)
{
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The simulator stops reading (SIGSTOP) while the host sends commands numbered 0, 1,
// 2, ...: its kernel takes what fits into its receive buffer, this side's kernel what
// fits into the send buffer, then the connection's write waits out its time-out (or
// its queue overruns) and the connection ends. The list of unconfirmed telegrams is
// then the tail of what was sent, from some number to the last one handed to the
// connection; every command before that number did reach the simulator (it logs
// them once it runs again), none after the list's last one did.
TEST(HostAndSimulator, AServerThatStopsReadingLeavesTheTailUnconfirmed)
{
    vexlo_test::TempConfigHome config;
    SimProcess sim;
    ASSERT_NE(sim.Port(), 0);
    HostProcess host;
    ASSERT_TRUE(host.Open(sim.Port())) << host.Transcript();
    sim.Child().Signal(SIGSTOP);

    // First a little more than the buffers of a loopback connection take here (about
    // 3.8 MB of these commands) and less than the send queue takes on top (4 MiB with
    // the records' own storage), so that the write waits out its time-out; then, if the
    // connection still stands (larger buffers), bursts until the queue overruns.
    const std::string text(200, 'x');
    constexpr int kBurst = 2000;
    constexpr int kFirstCommands = 20000;
    constexpr int kMostCommands = 200000;
    int sent = 0;
    std::optional<Json> closed;
    auto isClosed = [](const Json& j) { return j.value("event", "") == "TcpIpConnectionClosed"; };
    auto sendBurst = [&] {
        std::string burst;
        for (int i = 0; i < kBurst; ++i)
            burst += CallLine("SendCommand", {5, sent + i, text});
        sent += kBurst;
        return host.Write(burst);
    };
    while (sent < kFirstCommands)
        ASSERT_TRUE(sendBurst());
    closed = host.Until(isClosed, 8s);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!closed && sent < kMostCommands && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(sendBurst());
        closed = host.Until(isClosed, 100ms);
    }
    if (!closed)
        closed = host.Until(isClosed, 15s);
    ASSERT_TRUE(closed) << "after " << sent << " commands";
    RecordProperty("reason", (*closed)["reason"].dump());
    // The thread gave up on a write that waited 5 s (7), or the queue overran (5).
    EXPECT_TRUE((*closed)["reason"] == 7 || (*closed)["reason"] == 5) << (*closed)["reason"];
    EXPECT_FALSE((*closed)["errorText"].get<std::string>().empty());
    Json unconfirmed = (*closed)["unconfirmed"];
    if (unconfirmed.empty()) {
        // Ended from the host's side (the overrun): the account follows once the
        // connection's thread has finished with it.
        const std::optional<Json> late = host.Event("TelegramsUnconfirmed", 15s);
        ASSERT_TRUE(late) << "neither the closed line nor a later one lists unconfirmed telegrams";
        unconfirmed = (*late)["unconfirmed"];
        EXPECT_EQ((*late)["args"], Json::array({unconfirmed.size()}));
    }
    host.Write(CallLine("Close", Json::array(), 9));
    ASSERT_TRUE(host.Reply(9));
    // Every command accepted (result true) is numbered below accepted.
    const std::string all = host.Child().Out();
    int accepted = 0;
    for (std::size_t at = all.find("{\"reply\": \"SendCommand\", \"result\": true"); at != std::string::npos;
         at = all.find("{\"reply\": \"SendCommand\", \"result\": true", at + 1))
        ++accepted;

    ASSERT_FALSE(unconfirmed.empty());
    const DATE now = OleDateNow();
    // Entry i is command first + i: oldest first, none left out. Copies are kept up to
    // the control's bound (the ones handed over while it was reached come with their
    // kind and time only), so the numbers are read from those that have one.
    std::optional<LONG> first;
    std::size_t copies = 0;
    for (std::size_t i = 0; i < unconfirmed.size(); ++i) {
        const Json& t = unconfirmed[i];
        ASSERT_EQ(t["kind"], "Command") << t.dump();
        EXPECT_NEAR(t["sent"].get<double>(), now, 2.0 / 24 / 60) << "sent within the last two minutes";
        const std::vector<BYTE> bytes = FromHex(t["telegram"].get<std::string>());
        if (bytes.empty())
            continue;
        ++copies;
        CPc2PcTelegram tg(ReceivedBytes{bytes.data(), bytes.size()});
        const CommandMsg command = ReadCommand(tg);
        EXPECT_EQ(command.command, 5);
        EXPECT_EQ(command.text, text);
        if (!first)
            first = command.parameter - static_cast<LONG>(i);
        ASSERT_EQ(command.parameter, *first + static_cast<LONG>(i)) << "entry " << i;
    }
    ASSERT_TRUE(first) << "no entry came with its bytes";
    ASSERT_GE(*first, 0);
    RecordProperty("unconfirmed", std::to_string(unconfirmed.size()) + ", " + std::to_string(copies) + " with bytes");
    // The calls return TRUE until the control has taken in the end of its connection;
    // the last few may then not have reached the connection at all.
    const LONG last = *first + static_cast<LONG>(unconfirmed.size()) - 1;
    EXPECT_LT(last, accepted);

    // Confirmed means it reached the simulator: running again, it logs each of them.
    sim.Child().Signal(SIGCONT);
    ASSERT_TRUE(sim.WaitForLine("-- #1 127.0.0.1:", 30s))
        << "the simulator ends the connection; its exit: "
        << sim.Child().Wait(5s).value_or(-1) << ", signal " << sim.Child().TermSignal().value_or(0)
        << "; its log:\n"
        << sim.Child().Out() << "\nits errors:\n"
        << sim.Child().Err();
    const std::string log = sim.Stop();
    std::vector<bool> logged(static_cast<std::size_t>(accepted), false);
    const std::string mark = " Command screener=\"S1\" command=5 parameter=";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const long n = std::strtol(log.c_str() + at + mark.size(), nullptr, 10);
        if (n >= 0 && n < accepted)
            logged[static_cast<std::size_t>(n)] = true;
    }
    std::vector<LONG> missing, beyond;
    for (LONG n = 0; n < *first; ++n)
        if (!logged[static_cast<std::size_t>(n)])
            missing.push_back(n);
    for (LONG n = last + 1; n < accepted; ++n)
        if (logged[static_cast<std::size_t>(n)])
            beyond.push_back(n);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of the " << *first
                                 << " confirmed commands never reached the simulator";
    EXPECT_TRUE(beyond.empty()) << beyond.size() << " commands after the last unconfirmed one reached it";
    EXPECT_EQ(host.Finish(), 0);
}

}  // namespace

#endif
