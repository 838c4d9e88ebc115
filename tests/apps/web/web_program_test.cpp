// `vexlo web` as a program: the first line is the address with the token (from
// --token-file when given), the API answers with that token only, a non-loopback
// address is warned about (tried inside a network namespace of the test's own, so
// nothing outside it is ever reachable), an unusable token file is refused, and SIGTERM
// ends it cleanly.
#include "apps/web/web_addresses.h"

#include "child_process.h"

#include "support/netns.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#ifndef VEXLO_BINARY
#error "VEXLO_BINARY names the vexlo program"
#endif

namespace {

const std::string kVexlo = VEXLO_BINARY;

// The port of "http://127.0.0.1:PORT/?token=TOKEN", or 0 when the line is not that.
int PortOf(const std::string& line, const std::string& token)
{
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(.+))")) || m[2] != token)
        return 0;
    return std::stoi(m[1]);
}

TEST(WebProgram, PrintsTheAddressWithTheTokenFromItsFileAndStopsAtSigterm)
{
    vexlo_test::TempConfigHome home;
    // The token file lies directly in this folder, and an ofstream would not create it.
    std::filesystem::create_directories(home.Path());
    const std::string tokenFile = home.Path() + "/token";
    const std::string token = "fixed-token-for-this-test-0123456789";
    // The line break is part of the file but not of the token: the address and the header below
    // are checked against the bare text.
    std::ofstream(tokenFile) << token << "\n";

    ChildProcess web(kVexlo, {kVexlo, "web", "--token-file", tokenFile});
    ASSERT_TRUE(web.Started());
    // Waits until the program has printed its address, which carries the port it listens on. If no
    // line comes, its error output explains the failure.
    const auto first = web.ReadLine(20s);
    ASSERT_TRUE(first) << web.Err();
    const int port = PortOf(*first, token);
    ASSERT_GT(port, 0) << *first;

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto ok = client.Post("/api/call", {{"Authorization", "Bearer " + token}}, R"({"call": "ReqLineInfo"})",
                          "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // There is no connection, so the call itself fails, yet the HTTP status is 200: the outcome of
    // a call is told in the body, and the status tells whether the request was accepted.
    EXPECT_EQ(ok->body, R"({"reply": "ReqLineInfo", "result": false, "out": {}})");
    // The right token with one more character: a comparison that stops at the token's own length
    // would let this pass.
    auto refused = client.Post("/api/call", {{"Authorization", "Bearer " + token + "x"}}, R"({"call": "ReqLineInfo"})",
                               "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    web.Signal(SIGTERM);
    EXPECT_EQ(web.Wait(20s), std::optional<int>(0)) << web.Err();
    // Read after the program has ended, so a late warning would be seen too. Without --listen the
    // address is a loopback one and calls for none.
    EXPECT_EQ(web.Err().find("WARNING"), std::string::npos) << web.Err();
}

TEST(WebProgram, AnAddressBeyondLoopbackIsWarnedAbout)
{
    vexlo_test::TempConfigHome home;
    RUN_IN_NETNS(NetnsSetup{}, [] {
        // Inside the namespace 0.0.0.0 reaches nothing but its own loopback.
        ChildProcess web(kVexlo, {kVexlo, "web", "--listen", "0.0.0.0:0"});
        ASSERT_TRUE(web.Started());
        const auto first = web.ReadLine(20s);
        ASSERT_TRUE(first) << web.Err();
        EXPECT_TRUE(first->starts_with("http://127.0.0.1:")) << *first;
        web.Signal(SIGTERM);
        EXPECT_EQ(web.Wait(20s), std::optional<int>(0));
        // The warning goes to standard error, which keeps the address the first line of standard
        // output for whoever reads it.
        EXPECT_NE(web.Err().find("WARNING: listening on 0.0.0.0:"), std::string::npos) << web.Err();
        EXPECT_NE(web.Err().find("anyone who can reach it and has the token controls this workstation"),
                  std::string::npos);
    });
}

TEST(WebProgram, AnUnusableTokenFileIsRefused)
{
    vexlo_test::TempConfigHome home;
    std::filesystem::create_directories(home.Path());
    const std::string tokenFile = home.Path() + "/token";
    // Five characters without the line break, below the minimum of 16.
    std::ofstream(tokenFile) << "short\n";
    const ProgramResult r = RunProgram(kVexlo, {kVexlo, "web", "--token-file", tokenFile});
    // A bad token file counts as wrong usage: exit code 2 and a pointer to the help, unlike a bad
    // profile, which ends with 1 and no such hint.
    EXPECT_EQ(r.exitCode, std::optional<int>(2));
    EXPECT_NE(r.err.find("the token must be 16 to 512 characters"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Run 'vexlo web --help' for usage."), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// The hosts are written as they stand in a URL, so IPv6 addresses have brackets.
struct NetworkUrlsCase {
    const char* listen;
    std::vector<std::string> hosts;  // the addresses the page is given at, in order
};

// On 0.0.0.0 the machine's IPv4 addresses, on :: all of them; never loopback, an
// interface that is down, or IPv6 link-local; each once; nothing on one address.
TEST(WebAddresses, TheNetworkAddressesOfAWildcardListenAddress)
{
    const std::vector<InterfaceAddress> machine = {
        {"lo", "127.0.0.1", true},      {"eth0", "192.168.1.20", true}, {"eth0", "fe80::1", true},
        {"lo", "::1", true},            {"wlan0", "10.0.0.7", false},   {"eth0", "2001:db8::5", true},
        {"eth1", "192.168.1.20", true}, {"tun0", "100.64.0.3", true},   {"odd", "not an address", true},
    };
    const std::vector<NetworkUrlsCase> cases = {
        {"0.0.0.0", {"192.168.1.20", "100.64.0.3"}},
        {"::", {"192.168.1.20", "[2001:db8::5]", "100.64.0.3"}},
        {"127.0.0.1", {}},
        {"192.168.1.20", {}},
    };
    for (const NetworkUrlsCase& c : cases) {
        SCOPED_TRACE(c.listen);
        std::vector<std::string> expected;
        for (const std::string& host : c.hosts)
            expected.push_back("http://" + host + ":8080/?token=tok-en");
        // Compares whole vectors, so the order and the number of addresses count as well as their
        // text.
        EXPECT_EQ(NetworkPageUrls(machine, c.listen, 8080, "tok-en"), expected);
    }
}

// In a network namespace of the test's own with one more address (on its loopback
// interface, the only one there): `vexlo web` on every address names that address too,
// with the token, the page answers there, and the warning says it is reachable.
TEST(WebProgram, OnEveryAddressItPrintsTheMachinesAddressesAndWarns)
{
    vexlo_test::TempConfigHome home;
    std::filesystem::create_directories(home.Path());
    const std::string tokenFile = home.Path() + "/token";
    const std::string token = "fixed-token-for-this-test-0123456789";
    std::ofstream(tokenFile) << token << "\n";
    RUN_IN_NETNS(NetnsSetup{}, [&] {
        // A /32 gives the loopback interface this one address more. It must succeed, since both
        // cases below expect the address and the client connects to it.
        const ProgramResult added = RunProgram("/usr/sbin/ip", {"ip", "addr", "add", "10.250.0.1/32", "dev", "lo"});
        ASSERT_EQ(added.exitCode, std::optional<int>(0)) << added.err;
        // IPv6 may be switched off where the test runs; the :: case is then left out instead of
        // failing.
        const bool v6 = RunProgram("/usr/sbin/ip", {"ip", "-6", "addr", "add", "2001:db8::1/128", "dev", "lo"})
                            .exitCode == std::optional<int>(0);
        // The hosts are in the order of the printed lines: loopback first, then the machine's
        // other addresses.
        struct Case {
            const char* listen;
            std::vector<std::string> hosts;
        };
        std::vector<Case> cases = {{"0.0.0.0:0", {"127.0.0.1", "10.250.0.1"}}};
        if (v6)
            cases.push_back({"[::]:0", {"[::1]", "10.250.0.1", "[2001:db8::1]"}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.listen);
            ChildProcess web(kVexlo, {kVexlo, "web", "--listen", c.listen, "--token-file", tokenFile});
            ASSERT_TRUE(web.Started());
            std::vector<std::string> lines;
            // Reads as many lines as there are hosts; a missing one fails here after the timeout,
            // and a surplus one shows in the comparison of the whole output below.
            for (std::size_t i = 0; i < c.hosts.size(); ++i) {
                const auto line = web.ReadLine(20s);
                ASSERT_TRUE(line) << web.Err();
                lines.push_back(*line);
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(http://.*:(\d+)/\?token=.*)"))) << lines[0];
            const std::string port = m[1];
            for (std::size_t i = 0; i < c.hosts.size(); ++i)
                EXPECT_EQ(lines[i], "http://" + c.hosts[i] + ":" + port + "/?token=" + token);

            // The IPv4 address is used in both cases, so a server listening on [::] has to take
            // IPv4 connections as well.
            httplib::Client client("10.250.0.1", std::stoi(port));
            client.set_read_timeout(20, 0);
            auto state = client.Get("/api/state", {{"Authorization", "Bearer " + token}});
            ASSERT_TRUE(state);
            EXPECT_EQ(state->status, 200);

            web.Signal(SIGTERM);
            EXPECT_EQ(web.Wait(20s), std::optional<int>(0)) << web.Err();
            // The whole output must be the lines already read. Each case has at least two hosts,
            // so lines[1] exists; the third is there only for [::].
            EXPECT_EQ(web.Out(), lines[0] + "\n" + lines[1] + "\n" + (lines.size() > 2 ? lines[2] + "\n" : ""));
            EXPECT_NE(web.Err().find("which is not a loopback address: the page is reachable from the network, "
                                     "and anyone who can reach it and has the token controls this workstation"),
                      std::string::npos)
                << web.Err();
        }
    });
}

TEST(WebProgram, AnUnusableProfileIsRefusedWithItsNameAndWhatIsWrong)
{
    vexlo_test::TempConfigHome home;
    std::filesystem::create_directories(home.Path() + "/vexlo");
    const std::string given = home.Path() + "/station.json";
    // The key has two letters where one is wanted.
    std::ofstream(given) << R"({"commands": [{"number": 5, "label": "Message", "key": "mm"}]})";
    // The profile in the default place is bad as well, in another way. An error about it in the
    // first two cases would show that --profile had not taken its place.
    std::ofstream(home.Path() + "/vexlo/profile.json") << "{\"mood\": [1]}";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // In turn: a named file with a bad key, a named file that does not exist, and no option at
    // all, where the default place is read. A missing file is an error here because it was asked
    // for by name.
    for (const Case& c : {Case{{"--profile", given}, "vexlo web: profile " + given +
                                                         ": commands[0].key: one letter or digit is wanted\n"},
                          Case{{"--profile", home.Path() + "/none.json"},
                               "vexlo web: profile " + home.Path() + "/none.json: cannot be read\n"},
                          Case{{}, "vexlo web: profile " + home.Path() +
                                       "/vexlo/profile.json: mood: an object of number -> label is wanted\n"}}) {
        std::vector<std::string> argv{kVexlo, "web", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(kVexlo, argv);
        EXPECT_EQ(r.exitCode, std::optional<int>(1)) << c.says;
        // The error output is compared whole, so the message must be the single line there, with
        // no warning or usage hint beside it.
        EXPECT_EQ(r.err, c.says);
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
