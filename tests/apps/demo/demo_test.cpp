// The demo runs to its end with exit code 0: in-process at a high speed (checking that
// every step showed up in its output and that the user's settings were not touched),
// and once as `vexlo demo` at its normal pace, bounded in time.
#include "apps/demo/demo.h"

#include "support/temp_config_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#ifdef VEXLO_BINARY
#include "apps/child_process.h"
#endif

namespace {

namespace fs = std::filesystem;

// A settings folder of the test's own; the demo must leave it untouched.
class DemoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_config.emplace();
        m_dir = m_config->Path();
    }
    void TearDown() override
    {
        m_config.reset();
    }

    std::string m_dir;
    std::optional<vexlo_test::TempConfigHome> m_config;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DemoTest, RunsEveryStepAndLeavesTheUsersSettingsAlone)
{
    std::ostringstream out;
    DemoOptions options;
    options.speed = 50;
    options.terminal = false;
    EXPECT_EQ(RunDemo(options, out), 0) << out.str();
    const std::string text = out.str();
    for (const char* step : {"TALMO Touch simulator listening on 127.0.0.1:", "server constants: 30 B channels",
                             "line 1 ringing: 0301 555 123 (caller id 1001)", "line 1 being screened",
                             "screening for line 1: Anna Meier, Köln, born 1980-05-17, rating 4, keyword \"Brücke\"",
                             "line 1 ON AIR", "line 2 ringing: 089 1234 567", "received command 5 (parameter 2)",
                             "\"Line 2 is ringing: can you take it?\"", "received command 6 (parameter 2)",
                             "line 1 free", "connection closed", "== Done"})
        EXPECT_TRUE(Contains(text, step)) << "missing: " << step << "\n" << text;
    EXPECT_FALSE(Contains(text, "FAILED")) << text;
    EXPECT_FALSE(Contains(text, "\x1b[")) << "no terminal control codes in plain output";
    // The demo pointed the controls at a folder of its own and put ours back.
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), m_dir);
    EXPECT_TRUE(!fs::exists(m_dir) || fs::is_empty(m_dir)) << "the demo wrote into the user's settings folder";
}

TEST_F(DemoTest, TerminalModeRedrawsTheMeterInPlace)
{
    std::ostringstream out;
    DemoOptions options;
    options.speed = 50;
    options.terminal = true;
    EXPECT_EQ(RunDemo(options, out), 0) << out.str();
    const std::string text = out.str();
    EXPECT_TRUE(Contains(text, "\r\x1b[K")) << "the status line is cleared before it is redrawn";
    EXPECT_TRUE(Contains(text, "desk A levels")) << text;
}

#ifdef VEXLO_BINARY
// The full demo as `make demo` runs it: about 15 seconds.
TEST_F(DemoTest, ProgramRunsTheFullScenarioAndExitsZero)
{
    ProgramResult result = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, "demo"}, "", 60s);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "== Done")) << result.out;
    EXPECT_TRUE(Contains(result.out, "settings go to XDG_CONFIG_HOME=")) << result.out;
    EXPECT_TRUE(!fs::exists(m_dir) || fs::is_empty(m_dir));
}

// However the program is stopped, its temporary settings folder goes.
struct Stop {
    const char* name;
    int signal;        // sent to the program; 0: its reader closes the pipe instead
    int endedBy;       // the signal the program ends with
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.name; }

class DemoStopped : public DemoTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(DemoStopped, RemovesItsSettingsFolder)
{
    ChildProcess demo(VEXLO_BINARY, {VEXLO_BINARY, "demo", "--plain"});
    ASSERT_TRUE(demo.Started());
    const std::string marker = "settings go to XDG_CONFIG_HOME=";
    std::string folder;
    while (folder.empty()) {
        const auto line = demo.ReadLine(20s);
        ASSERT_TRUE(line) << demo.Out() << demo.Err();
        if (const auto at = line->find(marker); at != std::string::npos)
            folder = line->substr(at + marker.size(), line->find(' ', at + marker.size()) - at - marker.size());
    }
    // Once the desks have written their settings into it.
    while (!fs::exists(fs::path(folder) / "QMX" / "VEXLO.ini")) {
        const auto line = demo.ReadLine(20s);
        ASSERT_TRUE(line) << demo.Out() << demo.Err();
    }
    if (GetParam().signal != 0)
        demo.Signal(GetParam().signal);
    else
        demo.CloseOutput();
    EXPECT_EQ(demo.Wait(30s), std::nullopt) << "ends by a signal";
    EXPECT_EQ(demo.TermSignal(), std::optional<int>(GetParam().endedBy)) << demo.Err();
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

INSTANTIATE_TEST_SUITE_P(Program, DemoStopped,
                         ::testing::Values(Stop{"SIGINT", SIGINT, SIGINT}, Stop{"SIGTERM", SIGTERM, SIGTERM},
                                           Stop{"ClosedPipe", 0, SIGPIPE}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
