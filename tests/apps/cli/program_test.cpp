// The vexlo program itself, run as a child process with bounded waits: its help, the
// decoder on a file and on standard input, the simulator serving a workstation and
// stopping on SIGTERM, and the reachability check on loopback.
#include "apps/cli/ping_command.h"
#include "child_process.h"
#include "support/echo_socket.h"
#include "record_client.h"

#include "apps/cli/decode.h"
#include "control/messages.h"
#include "ping/ping.h"
#include "platform/net/icmp.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <fstream>
#include <ostream>
#include <sstream>

#ifndef VEXLO_BINARY
#error "VEXLO_BINARY names the vexlo program"
#endif

namespace {

// Runs the vexlo binary with RunProgram when a single result is enough, and with ChildProcess when
// the test has to talk to it while it runs, as with the simulator. Tables of command lines cover
// the usage errors, and the manual page is compared with the option table that the program prints.
// The PingCommand tests stay in this process and call RunPing directly, because they swap the ICMP
// library for fakes through RegisterIcmpLibrary. That registration is shared by the whole process,
// so the tests that add a fake also clear it at the end.
const std::string kVexlo = VEXLO_BINARY;

// A temporary file that removes itself.
class TempFile {
public:
    // mkstemp replaces the six X in name with the characters it chose, so the path may be copied
    // only after the call.
    explicit TempFile(const std::string& contents)
    {
        char name[] = "/tmp/vexlo-test-XXXXXX";
        const int fd = ::mkstemp(name);
        m_path = name;
        if (fd >= 0) {
            // The result is taken into a variable because write may be declared so that ignoring
            // it gives a warning.
            [[maybe_unused]] const auto n = ::write(fd, contents.data(), contents.size());
            ::close(fd);
        }
    }
    // The file goes with the object, so a TempFile must live until the program that reads it has
    // ended.
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(Program, HelpListsTheCommands)
{
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "--help"});
    ASSERT_EQ(r.exitCode, std::optional<int>(0)) << r.err;
    // Printing the whole help on failure shows which command is missing and what stands there
    // instead.
    for (const char* command : {"sim", "decode", "ping"})
        EXPECT_NE(r.out.find(command), std::string::npos) << r.out;
    const ProgramResult sim = RunProgram(kVexlo, {kVexlo, "sim", "--help"});
    ASSERT_EQ(sim.exitCode, std::optional<int>(0));
    EXPECT_NE(sim.out.find("at 1.5s call line 2 from 0301-555"), std::string::npos) << "documents the scenario format";
    EXPECT_NE(sim.out.find("--listen"), std::string::npos);
}

// Usage errors exit 2 and point at the help that fits.
struct UsageCase {
    std::vector<std::string> args;
    std::string says;
    std::string hint;
};

// Lets gtest print the arguments of a failing case in place of the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os)
{
    for (const auto& arg : c.args)
        *os << arg << ' ';
}

class ProgramUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ProgramUsage, ExitsTwoWithTheReasonAndAHint)
{
    // The first argument is the program's own name, as in any argv; the case supplies the rest.
    std::vector<std::string> args{kVexlo};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramResult r = RunProgram(kVexlo, args);
    EXPECT_EQ(r.exitCode, std::optional<int>(2)) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    // The hint must name the help of the subcommand at fault: a bad --timeout points to 'vexlo
    // ping --help', an unknown subcommand to 'vexlo --help'.
    EXPECT_NE(r.err.find("Run '" + GetParam().hint + "' for usage."), std::string::npos) << r.err;
    // Standard output stays empty, so a script that reads it does not take an error for a result.
    EXPECT_EQ(r.out, "");
}

// Numbers that no machine type holds still have to be reported as out of range, not as malformed:
// 99999999999999999999 is above the largest 64-bit integer and 1e999 above the largest double. nan
// needs its own case because it compares false with both limits, so a check for "below 0.1 or
// above 1000" alone would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Program, ProgramUsage,
    ::testing::Values(UsageCase{{"bogus"}, "vexlo: unknown subcommand 'bogus'", "vexlo --help"},
                      UsageCase{{"--plain", "demo"}, "vexlo: unknown option '--plain'", "vexlo --help"},
                      UsageCase{{}, "A subcommand is required", "vexlo --help"},
                      UsageCase{{"--frobnicate=1"}, "unknown option '--frobnicate=1'", "vexlo --help"},
                      UsageCase{{"ping"}, "HOST is required", "vexlo ping --help"},
                      UsageCase{{"ping", "--timeout", "0", "127.0.0.1"}, "vexlo: --timeout: must be from 1 to 60000, not 0",
                                "vexlo ping --help"},
                      UsageCase{{"ping", "--timeout", "abc", "127.0.0.1"}, "vexlo: --timeout: abc is not a whole number",
                                "vexlo ping --help"},
                      UsageCase{{"ping", "--timeout", "2.5", "127.0.0.1"}, "--timeout: 2.5 is not a whole number",
                                "vexlo ping --help"},
                      UsageCase{{"ping", "--timeout", "99999999999999999999", "127.0.0.1"},
                                "--timeout: must be from 1 to 60000, not 99999999999999999999", "vexlo ping --help"},
                      UsageCase{{"sim", "--listen", "127.0.0.1:70000"}, "port must be 0 to 65535", "vexlo sim --help"},
                      UsageCase{{"sim", "--bogus"}, "--bogus", "vexlo sim --help"},
                      UsageCase{{"demo", "--speed", "abc"}, "vexlo: --speed: abc is not a number", "vexlo demo --help"},
                      UsageCase{{"demo", "--speed", "1.5x"}, "--speed: 1.5x is not a number", "vexlo demo --help"},
                      UsageCase{{"demo", "--speed", "5000"}, "--speed: must be from 0.1 to 1000, not 5000",
                                "vexlo demo --help"},
                      UsageCase{{"demo", "--speed", "nan"}, "--speed: must be from 0.1 to 1000, not nan",
                                "vexlo demo --help"},
                      UsageCase{{"demo", "--speed", "1e999"}, "--speed: must be from 0.1 to 1000, not 1e999",
                                "vexlo demo --help"},
                      UsageCase{{"web", "--listen", "foo"}, "vexlo: --listen: expected ADDR:PORT", "vexlo web --help"},
                      UsageCase{{"web", "--listen", "127.0.0.1:70000"}, "--listen: port must be 0 to 65535",
                                "vexlo web --help"}));

// A --speed from 0.1 to 1000, however written, is taken (--help then shows the help:
// a value it refuses would fail first, as above).
class DemoSpeed : public ::testing::TestWithParam<std::string> {};

TEST_P(DemoSpeed, ANumberInRangeIsTaken)
{
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "demo", "--speed", GetParam(), "--help"});
    EXPECT_EQ(r.exitCode, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.err, "");
}

// 0.1 and 1000 are the limits themselves, which belong to the range. A plus sign and an exponent
// are accepted spellings: +10 and 1e1 both mean 10.
INSTANTIATE_TEST_SUITE_P(Program, DemoSpeed, ::testing::Values("0.1", "1000", "10", "+10", "1e1", "2.5"));

TEST(Program, VersionIsTheProjectVersion)
{
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "--version"});
    EXPECT_EQ(r.exitCode, std::optional<int>(0));
    EXPECT_EQ(r.out, std::string("vexlo ") + VEXLO_VERSION + "\n");
}

// The manual page, docs/vexlo.1, as roff text.
std::string ManPageSource()
{
    // Found from the path of this source file, three folders up from tests/apps/cli, so the test
    // needs the source tree where it was compiled. A missing page gives an empty string.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "docs" / "vexlo.1");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The options a section of the page names: every "\-\-name" (roff's "-"), and "-h".
std::set<std::string> OptionsNamed(std::string_view section)
{
    std::set<std::string> names;
    // The first group demands the start of the text or a character that is neither a letter,
    // digit, underscore nor hyphen, so dashes inside a word do not count as an option. The second
    // group is the option as roff writes it, with a backslash before every hyphen.
    static const std::regex option(R"((^|[^\w-])(\\-\\-[a-z][a-z\\-]*|\\-h\b))");
    // A copy, because the iterators below work on a std::string and refer into it for as long as
    // they run.
    const std::string text(section);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        // Group 2 leaves out the character before the option, which is part of the whole match.
        std::string name = (*it)[2];
        // Turns roff's hyphens into plain ones: \-\-option\-table becomes --option-table. Each
        // replacement removes a backslash, so the loop comes to an end.
        for (auto at = name.find("\\-"); at != std::string::npos; at = name.find("\\-"))
            name.replace(at, 2, "-");
        // The pattern also takes a hyphen that follows the name, which does not belong to the
        // option.
        if (name.ends_with("-"))
            name.pop_back();
        names.insert(name);
    }
    return names;
}

// Every option the program defines stands in its subcommand's section of the manual
// page, and the page names no option the program lacks. Help stands once, under
// OPTIONS, for all of them.
TEST(Program, ManPageNamesEveryOptionAndNoOther)
{
    // The program prints its own table of options, one per line, so the test compares the page
    // with what is really defined and not with a list kept here.
    const ProgramResult table = RunProgram(kVexlo, {kVexlo, "--option-table"});
    ASSERT_EQ(table.exitCode, std::optional<int>(0)) << table.err;
    std::map<std::string, std::set<std::string>> program;  // subcommand ("" for the program) -> options
    std::istringstream lines(table.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        ASSERT_GE(w.size(), 2u) << line;
        // "vexlo OPTION", "vexlo SUB OPTION", "vexlo SUB SUBSUB OPTION": the words between.
        std::string sub;
        // Joins the words between the program's name and the option: "vexlo history forget --file"
        // gives "history forget", and "vexlo --version" gives the empty key of the program itself.
        for (std::size_t i = 1; i + 1 < w.size(); ++i)
            sub += (i > 1 ? " " : "") + w[i];
        auto& options = program[sub];  // every subcommand has its --help line at least
        // Positional arguments do not begin with a hyphen and are left out. Help is kept only for
        // the program itself, since the page describes it once.
        if (w.back().starts_with("-") && (sub.empty() || (w.back() != "--help" && w.back() != "-h")))
            options.insert(w.back());
    }
    // Guards against an empty or cut table, with which the loops below would have little or
    // nothing to compare.
    ASSERT_GE(program.size(), 5u) << table.out;

    const std::string page = ManPageSource();
    ASSERT_FALSE(page.empty());
    std::map<std::string, std::set<std::string>> documented;
    // A section runs to the next line that begins with .S, which is either a .SH or a .SS heading,
    // or else to the end of the page. The search starts one character on, so that it does not find
    // the section's own heading.
    const auto sectionAt = [&](std::size_t at) {
        const auto end = page.find("\n.S", at + 1);
        return std::string_view(page).substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    for (auto at = page.find("\n.SS vexlo "); at != std::string::npos; at = page.find("\n.SS vexlo ", at + 1)) {
        const auto nameEnd = page.find('\n', at + 1);
        // The 11 is the length of the search text, newline and last space included, so "\n.SS
        // vexlo ping" gives the key "ping".
        documented[page.substr(at + 11, nameEnd - at - 11)] = OptionsNamed(sectionAt(at));
    }
    documented[""] = OptionsNamed(sectionAt(page.find("\n.SH OPTIONS")));
    // Goes through the program's table and compares in both directions. The check for the section
    // has to come first, because documented[sub] would otherwise create an empty one and hide that
    // it is missing.
    for (const auto& [sub, options] : program) {
        ASSERT_TRUE(documented.contains(sub)) << "the manual page has no section .SS vexlo " << sub;
        for (const std::string& option : options)
            EXPECT_TRUE(documented[sub].contains(option)) << "vexlo " << sub << " " << option << " is not in the page";
        for (const std::string& option : documented[sub])
            EXPECT_TRUE(options.contains(option)) << "the page names vexlo " << sub << " " << option << ", which the program lacks";
    }
    // Catches what the loop above cannot see: a section for a subcommand that is not in the
    // program's table.
    for (const auto& [sub, options] : documented)
        EXPECT_TRUE(program.contains(sub)) << "the page has a section for vexlo " << sub << ", which the program lacks";
}

TEST(Program, ManPageCarriesTheProjectVersion)
{
    const std::string page = ManPageSource();
    // The version stands in the page's title line, so raising the project version without changing
    // the page fails here.
    EXPECT_NE(page.find("\n.TH VEXLO 1 \"\" \"vexlo " + std::string(VEXLO_VERSION) + "\""), std::string::npos)
        << "docs/vexlo.1 must name the version " << VEXLO_VERSION;
}

TEST(Program, DecodesTheRecordExamplesFromAFile)
{
    // The input is hex text in which spaces, bars and line ends only separate. The three records
    // have 26, 9 and 23 bytes, which is where the 58 in the last check comes from. The lower-case
    // b1 b2 b3 must come out in capitals.
    const TempFile file("00 00 00 00 | 00 | 02 00 00 00 | FE | 08 00 00 00 | 00 00 03 00 08 80 AF 01 | 00 00 00 00\n"
                        "01 00 00 00 | 03 | 01 00 00 00\n"
                        "00 00 00 00 | 00 | 02 00 00 00 | F9 | 05 00 00 00 | 05 00 00 00 | 05 00 b1 b2 b3\n");
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "decode", file.Path()});
    ASSERT_EQ(r.exitCode, std::optional<int>(kDecodeOk)) << r.out << r.err;
    EXPECT_NE(r.out.find("CMD_LEVEL_METER_SWITCH value=1 (levels off)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("close notice reason 3 (CLOSE_LOCAL)"), std::string::npos);
    EXPECT_NE(r.out.find("RawData length=5 data=05 00 B1 B2 B3"), std::string::npos);
    EXPECT_NE(r.out.find("3 records in 58 of 58 bytes"), std::string::npos);
}

TEST(Program, DecodeReportsGarbageOnStandardInputWithExitCodeOne)
{
    // A close notice, then a record head with a start byte that no record has.
    const std::string garbage = std::string("\x01\x00\x00\x00\x03\x01\x00\x00\x00", 9) +
                                std::string("\x00\x00\x00\x00\x00\x02\x00\x00\x00\x7F\x01", 11);
    // The bytes hold zeros, so both strings above are built with explicit lengths, 9 and 11. The
    // close notice fills offsets 0 to 8; the error names offset 9, where the bad record begins,
    // and not offset 18, where the byte 0x7F itself stands.
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "decode", "-"}, garbage);
    ASSERT_EQ(r.exitCode, std::optional<int>(kDecodeGarbage)) << r.out << r.err;
    EXPECT_NE(r.out.find("garbage at offset 9: start byte 0x7F is neither 0xFE nor 0xF9"), std::string::npos)
        << r.out;
    // An input that cannot be read has its own exit code, apart from one that was read and found
    // bad.
    const ProgramResult missing = RunProgram(kVexlo, {kVexlo, "decode", "/nonexistent/input"});
    EXPECT_EQ(missing.exitCode, std::optional<int>(kDecodeUnreadable));
}

TEST(Program, SimServesAWorkstationAndStopsOnSigterm)
{
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The duration
    // ends the simulator by itself if the test stops before it sends the signal.
    ChildProcess sim(kVexlo, {kVexlo, "sim", "--listen", "127.0.0.1:0", "--duration", "60"});
    ASSERT_TRUE(sim.Started());
    const auto first = sim.ReadLine();
    ASSERT_TRUE(first) << sim.Err();
    const std::string prefix = "vexlo sim listening on 127.0.0.1:";
    ASSERT_EQ(first->rfind(prefix, 0), 0u) << *first;
    // The port is known only from this first line, so it has to be read before the client can
    // connect. stoi stops at the first character that is not a digit.
    const int port = std::stoi(first->substr(prefix.size()));
    ASSERT_GT(port, 0);

    RecordClient client(static_cast<uint16_t>(port));
    ASSERT_TRUE(client.Connected());
    client.SendOpening("S1");
    auto konstanten = client.WaitFor("KonstantenReply", 10s);
    ASSERT_NE(konstanten, nullptr);
    EXPECT_EQ(ReadKonstantenReply(*konstanten).screenerNumber, "S1");
    ASSERT_NE(client.WaitFor("TimeInfo", 10s), nullptr);

    // The log shows the request with its fields.
    bool logged = false;
    // Other lines may come before the request. The loop ends when one line holds both the client's
    // address and the request, or when ReadLine gives no line and the assertion leaves the test.
    while (!logged) {
        const auto line = sim.ReadLine();
        ASSERT_TRUE(line) << sim.Out();
        logged = line->find("<- #1 127.0.0.1:") != std::string::npos &&
                 line->find("KonstantenRequest screener=\"S1\"") != std::string::npos;
    }

    // Sent while the client is still connected, so the test covers an orderly stop with an open
    // connection: exit code 0, a last line in the log and something for the client to read.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), std::optional<int>(0)) << sim.Err();
    EXPECT_NE(sim.Out().find("vexlo sim stopped"), std::string::npos);
    auto notice = client.Next();
    ASSERT_NE(notice, nullptr);
    // Telegrams sent before the stop may still be waiting, so the next record may be the close
    // notice or any telegram with a name.
    EXPECT_TRUE(notice->closeNotice || !notice->name.empty());
}

TEST(Program, SimRefusesABadScenarioWithItsLine)
{
    const TempFile scenario("at 1s call line 2\nat 2s explode\n");
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "sim", "--listen", "127.0.0.1:0", "--scenario", scenario.Path()});
    // Without a value the program did not exit normally, and the next line could not read the
    // code.
    ASSERT_TRUE(r.exitCode);
    EXPECT_NE(*r.exitCode, 0);
    EXPECT_NE(r.err.find("line 2: unknown step \"explode\""), std::string::npos) << r.err;
}

TEST(Program, PingOnLoopbackRepliesWithExitCodeZero)
{
    if (!vexlo_test::EchoSocketAvailable())
        GTEST_SKIP() << "no ICMP echo socket can be opened here";
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "ping", "127.0.0.1"});
    EXPECT_EQ(r.exitCode, std::optional<int>(0)) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Reply from 127.0.0.1: time=", 0), 0u) << r.out;
}

TEST(PingCommand, NoReplyNamesTheReasonInWordsAndExitsOne)
{
    // No library is registered under this name, so the echo functions cannot be found and nothing
    // is sent.
    CPing ping("vexlo-test-no-such-echo-library");
    std::ostringstream out;
    EXPECT_EQ(RunPing(ping, "127.0.0.1", out), 1);
    EXPECT_EQ(ping.GetLastErrorCode(), 487u);
    EXPECT_EQ(out.str(), "No reply from 127.0.0.1: the ICMP echo service is not available (error 487)\n");
}

// An echo service that cannot open a socket, as for a user without the right to.
IcmpHandle NoSocket() { return INVALID_ICMP_HANDLE; }
// Has the full parameter list of IcmpSendEcho because it is registered through a cast that hides
// its type: a list that does not match would still compile and go wrong only when called.
DWORD NeverSends(IcmpHandle, IPAddr, const void*, WORD, const IP_OPTION_INFORMATION*, void*, DWORD, DWORD)
{
    return 0;
}
BOOL CloseNothing(IcmpHandle) { return TRUE; }

TEST(PingCommand, NoEchoSocketSaysHowToAllowIt)
{
    // The fakes are found by name, so they are registered before the CPing that asks for
    // NOSOCKET.DLL is made.
    RegisterIcmpLibrary("NOSOCKET.DLL", {{"IcmpCreateFile", reinterpret_cast<IcmpProc>(&NoSocket)},
                                         {"IcmpCloseHandle", reinterpret_cast<IcmpProc>(&CloseNothing)},
                                         {"IcmpSendEcho", reinterpret_cast<IcmpProc>(&NeverSends)}});
    CPing ping("NOSOCKET.DLL");
    std::ostringstream out;
    EXPECT_EQ(RunPing(ping, "127.0.0.1", out), 1);
    EXPECT_EQ(ping.GetLastErrorCode(), 6u);
    // Only the beginning is compared, because advice on how to allow the socket follows the first
    // line.
    EXPECT_EQ(out.str().rfind("No reply from 127.0.0.1: no ICMP socket could be opened (error 6)\n", 0), 0u)
        << out.str();
    EXPECT_NE(out.str().find("ping_group_range"), std::string::npos) << out.str();
    // An empty table takes the fakes out again, so that later tests in this process do not find
    // them.
    RegisterIcmpLibrary("NOSOCKET.DLL", {});
}

// A global, because the fakes are plain function pointers and cannot carry state of their own.
int g_echoesSent = 0;
// A made-up handle, so that opening succeeds and the name lookup is what fails. The fakes take it
// as a number and never follow it as a pointer.
IcmpHandle SomeHandle() { return reinterpret_cast<IcmpHandle>(1); }
DWORD CountsSends(IcmpHandle, IPAddr, const void*, WORD, const IP_OPTION_INFORMATION*, void*, DWORD, DWORD)
{
    ++g_echoesSent;
    return 0;
}

// The resolver's number for a name is not an echo status: the text says what happened.
TEST(PingCommand, ANameThatCannotBeResolvedIsSaidSoAndNothingIsSent)
{
    RegisterIcmpLibrary("COUNTING.DLL", {{"IcmpCreateFile", reinterpret_cast<IcmpProc>(&SomeHandle)},
                                         {"IcmpCloseHandle", reinterpret_cast<IcmpProc>(&CloseNothing)},
                                         {"IcmpSendEcho", reinterpret_cast<IcmpProc>(&CountsSends)}});
    // Set back to zero here, so that the count at the end covers this test alone.
    g_echoesSent = 0;
    RUN_IN_NETNS(NetnsSetup{}, [] {  // the lookup never leaves this namespace
        CPing ping("COUNTING.DLL");
        std::ostringstream out;
        EXPECT_EQ(RunPing(ping, "name.invalid", out), 1);
        // The number comes from the resolver and may differ between systems, so the expected text
        // takes it from the CPing object; the words before it are fixed.
        EXPECT_EQ(out.str(), "No reply from name.invalid: the name could not be resolved (error " +
                                 std::to_string(ping.GetLastErrorCode()) + ")\n");
    });
    EXPECT_EQ(g_echoesSent, 0);
    RegisterIcmpLibrary("COUNTING.DLL", {});
}

}  // namespace
