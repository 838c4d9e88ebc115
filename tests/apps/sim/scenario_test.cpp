// The scenario format: every kind of step with its options, times in their three
// spellings, ordering, and the errors a bad line gets.
#include "apps/sim/sim_scenario.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Wraps the text in a stream, which is what ParseScenario reads; an empty result means failure,
// with the reason left in error.
std::optional<std::vector<SimStep>> Parse(const std::string& text, std::string& error)
{
    std::istringstream in(text);
    return ParseScenario(in, error);
}

// The input is untidy on purpose: upper-case words, one CRLF ending, leading blanks, a comment, an
// empty line and steps out of time order.
TEST(Scenario, EveryStepWithItsOptions)
{
    std::string error;
    const auto steps = Parse("# demo\n"
                             "\n"
                             "AT 1.5s CALL line 2 from 0301-555 callerid 77 place 3\r\n"
                             "at 2 screen line 2 place 4\n"
                             "at 2500ms hold line 2\n"
                             "at 3s onair line 2\n"
                             "at 6s hangup line 2\n"
                             "  at 2s command SCREENER 5 -1 some  text here\n"
                             "at 4s command * 7 0\n"
                             "at 0.25s time\n",
                             error);
    ASSERT_TRUE(steps) << error;
    // Ten lines go in, but the comment and the empty line are no steps.
    ASSERT_EQ(steps->size(), 8u);
    const auto& s = *steps;
    // Sorted by time; equal times keep the file's order.
    EXPECT_EQ(s[0].kind, SimStep::Kind::Time);
    EXPECT_EQ(s[0].at, std::chrono::milliseconds(250));
    EXPECT_EQ(s[1].kind, SimStep::Kind::Call);
    EXPECT_EQ(s[1].at, std::chrono::milliseconds(1500));
    EXPECT_EQ(s[1].line, 2);
    EXPECT_EQ(s[1].number, "0301-555");
    EXPECT_EQ(s[1].callerId, std::optional<LONG>(77));
    EXPECT_EQ(s[1].place, 3);
    // The screen and the first command step are both due at 2s; screen stands earlier in the text,
    // so it takes index 2 and the command index 3.
    EXPECT_EQ(s[2].kind, SimStep::Kind::Screen);
    EXPECT_EQ(s[2].place, 4);
    EXPECT_EQ(s[3].kind, SimStep::Kind::Command);
    EXPECT_EQ(s[3].screener, "SCREENER");
    EXPECT_EQ(s[3].command, 5);
    EXPECT_EQ(s[3].parameter, -1);
    // The double blank survives, so the text is the rest of the line as written and not its words
    // joined again.
    EXPECT_EQ(s[3].text, "some  text here");
    EXPECT_EQ(s[4].kind, SimStep::Kind::Hold);
    EXPECT_EQ(s[4].at, std::chrono::milliseconds(2500));
    EXPECT_EQ(s[5].kind, SimStep::Kind::OnAir);
    EXPECT_EQ(s[6].kind, SimStep::Kind::Command);
    EXPECT_EQ(s[6].screener, "") << "* is every workstation";
    EXPECT_EQ(s[6].text, "");
    EXPECT_EQ(s[7].kind, SimStep::Kind::HangUp);
    // The description is normalised: the step was written in upper case with 1.5s and comes back
    // in lower case with three decimals.
    EXPECT_EQ(DescribeStep(s[1]), "at 1.500s call line 2 from 0301-555 callerid 77 place 3");
}

struct BadLine {
    const char* text;
    const char* error;
};
// GoogleTest finds this by argument-dependent lookup and shows the offending line when a case
// fails.
void PrintTo(const BadLine& b, std::ostream* os) { *os << '"' << b.text << '"'; }

class ScenarioErrorTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioErrorTest, NamesTheLineAndTheFault)
{
    std::string error;
    EXPECT_FALSE(Parse(std::string("# first\nat 1s time\n") + GetParam().text + "\n", error));
    EXPECT_EQ(error, std::string("line 3: ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScenarioErrorTest,
    ::testing::Values(BadLine{"call line 2", "a step starts with \"at TIME\""},
                      BadLine{"at soon call line 2", "bad time \"soon\" (write 1.5s, 1500ms or 1.5)"},
                      BadLine{"at -1s call line 2", "bad time \"-1s\" (write 1.5s, 1500ms or 1.5)"},
                      BadLine{"at 1s", "missing step after the time"},
                      BadLine{"at 1s dance line 2", "unknown step \"dance\""},
                      BadLine{"at 1s call 2", "expected \"line N\""},
                      BadLine{"at 1s call line 17", "line must be 1 to 16"},
                      BadLine{"at 1s call line 0", "line must be 1 to 16"},
                      BadLine{"at 1s call line 2 from", "\"from\" needs a value"},
                      BadLine{"at 1s call line 2 callerid x", "callerid must be a 32-bit number"},
                      BadLine{"at 1s screen line 2 place 11", "place must be 1 to 10"},
                      BadLine{"at 1s hold line 2 place 1", "unexpected \"place\""},
                      BadLine{"at 1s command S1 5", "command needs SCREENER COMMAND PARAMETER [TEXT]"},
                      BadLine{"at 1s command S1 256 0", "command must be 0 to 255"},
                      BadLine{"at 1s command S1 1 9999999999", "parameter must be a 32-bit number"},
                      BadLine{"at 1s time now", "unexpected \"now\""}));

}  // namespace
