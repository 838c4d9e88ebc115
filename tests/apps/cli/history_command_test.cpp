// `vexlo history export --csv` and `vexlo history forget NUMBER`, run as the program
// on a history file that the store wrote, and how they fail.
#include "child_process.h"
#include "history/history_store.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Starts from a history database that the fixture fills in this process through CHistoryStore,
// then runs the vexlo binary as a child and judges it by exit code, stdout and stderr. The two
// sides share only the database file, which the program has to find by its own default path or by
// --file. HistoryCommandFails derives from the same fixture and runs a table of wrong command
// lines.
const std::string kVexlo = VEXLO_BINARY;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class HistoryCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default file, under the test's own XDG_DATA_HOME.
        HistoryOptions options;
        options.path = DefaultHistoryPath();
        // Stops here unless the default path lies under the temporary home, so Open below cannot
        // write into the history of the user who runs the tests.
        ASSERT_EQ(options.path, home.DataPath() + "/vexlo/history.db");
        // Local to SetUp, so the store is destroyed before a test body starts the program on the
        // same file.
        CHistoryStore store;
        ASSERT_TRUE(store.Open(options, NowMs())) << store.LastError();
        for (const std::string number : {"0301555", "0402666"}) {
            const int64_t call = store.RecordRing(2, 7, number, {"S1", 255, 1}, NowMs());
            ScreeningEntry e;
            e.atMs = NowMs();
            e.line = 2;
            e.number = number;
            e.name = "Name, \"quoted\"";
            e.card = "[2]";
            ASSERT_TRUE(store.RecordScreening(call, e)) << store.LastError();
        }
    }

    vexlo_test::TempConfigHome home;
};

TEST_F(HistoryCommand, ExportsCsvAndForgetsANumber)
{
    ProgramResult r = RunProgram(kVexlo, {kVexlo, "history", "export", "--csv"});
    ASSERT_EQ(r.exitCode, std::optional<int>(0)) << r.err;
    EXPECT_TRUE(r.out.starts_with("record,number,line,")) << r.out;
    EXPECT_NE(r.out.find("call,0301555,2,7,"), std::string::npos) << r.out;
    // A name with a comma and quotes must come out as one CSV field: the whole is wrapped in
    // quotes and each inner quote is doubled.
    EXPECT_NE(r.out.find(",\"Name, \"\"quoted\"\"\","), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0402666"), std::string::npos);

    r = RunProgram(kVexlo, {kVexlo, "history", "forget", "0301555"});
    ASSERT_EQ(r.exitCode, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out, "removed 3 records\n");  // the call, its screening, the summary
    EXPECT_EQ(r.out.find("0301555"), std::string::npos);

    r = RunProgram(kVexlo, {kVexlo, "history", "export", "--csv", "--file", DefaultHistoryPath()});
    ASSERT_EQ(r.exitCode, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out.find("0301555"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0402666"), std::string::npos) << r.out;
}

struct FailCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* err;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// Inherits the filled default history, so a case that ends in "no caller history at" does so
// because of the path given to --file, not for want of a history.
class HistoryCommandFails : public HistoryCommand, public ::testing::WithParamInterface<FailCase> {};

TEST_P(HistoryCommandFails, WithItsExitCodeAndReason)
{
    std::vector<std::string> args = {kVexlo, "history"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramResult r = RunProgram(kVexlo, args);
    EXPECT_EQ(r.exitCode, std::optional<int>(GetParam().exitCode)) << r.err;
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Exit code 1 goes with a history file that is not there, 2 with a command line that lacks a part.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryCommandFails,
    ::testing::Values(FailCase{"NoFile", {"export", "--csv", "--file", "/nonexistent/h.db"}, 1, "no caller history at"},
                      FailCase{"ForgetWithoutFile", {"forget", "0301", "--file", "/nonexistent/h.db"}, 1,
                               "no caller history at"},
                      FailCase{"ExportWithoutFormat", {"export"}, 2, "--csv"},
                      FailCase{"ForgetWithoutNumber", {"forget"}, 2, "NUMBER"},
                      FailCase{"NoSubcommand", {}, 2, "subcommand"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

}  // namespace
