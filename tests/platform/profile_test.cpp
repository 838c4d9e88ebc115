// Settings profile: defaults, round trips, what a write keeps, damaged and
// unreadable files, permissions, writers in several threads and processes, and the
// temporary files of writers that were killed.
// Every test runs on a temporary XDG_CONFIG_HOME.
#include "platform/store/ini_file.h"
#include "platform/app/profile.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An entry or section name such as "T3_7". Not "T" + std::to_string(t): GCC 12 at -O3
// reports a -Wrestrict overlap inside operator+(const char*, std::string&&) that cannot
// happen.
std::string Label(const char* format, int a, int b = 0)
{
    char text[32];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kTcpIp = "Interfaces\\TcpIp";

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vexlo-profile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        Remember("XDG_CONFIG_HOME");
        Remember("HOME");
        m_config = m_root + "/config";
        ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    }
    void TearDown() override
    {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    std::string Folder() const { return m_config + "/QMX"; }
    std::string File() const { return Folder() + "/VEXLO.ini"; }

    void Put(const std::string& content)
    {
        fs::create_directories(Folder());
        std::ofstream(File(), std::ios::binary) << content;
    }
    std::string Content() const
    {
        std::ifstream in(File(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_root;
    std::string m_config;

private:
    void Remember(const char* name)
    {
        const char* v = std::getenv(name);
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(ProfileTest, EmptyProfileGivesTheDefaults)
{
    EXPECT_EQ(ProfilePath(), File());
    EXPECT_EQ(GetProfileInt(kTcpIp, "Server", 1), 1);
    EXPECT_EQ(GetProfileInt(kTcpIp, "BasePort", 700), 700);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 0);
    EXPECT_EQ(GetProfileString(kTcpIp, "Address", ""), "");
    EXPECT_EQ(GetProfileString(kTcpIp, "Address", "fallback"), "fallback");
    EXPECT_FALSE(fs::exists(Folder())); // reading creates nothing
}

TEST_F(ProfileTest, WrittenValuesReadBack)
{
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Server", 0));
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "BasePort", 0));
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", -7));
    ASSERT_TRUE(WriteProfileString(kTcpIp, "Address", "192.168.1.-1"));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Server", 1), 0);
    EXPECT_EQ(GetProfileInt(kTcpIp, "BasePort", 700), 0);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), -7);
    EXPECT_EQ(GetProfileString(kTcpIp, "Address"), "192.168.1.-1");
    // Names compare without regard to case, as registry keys do.
    EXPECT_EQ(GetProfileInt("interfaces\\TCPIP", "port", 0), -7);
    EXPECT_EQ(Content(), "[Interfaces\\TcpIp]\nServer=0\nBasePort=0\nPort=-7\nAddress=192.168.1.-1\n");

    ASSERT_TRUE(WriteProfileInt(kTcpIp, "PORT", 7000)); // replaces, keeps the spelling
    EXPECT_EQ(Content(), "[Interfaces\\TcpIp]\nServer=0\nBasePort=0\nPort=7000\nAddress=192.168.1.-1\n");
}

class ProfileStrings : public ProfileTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProfileStrings, SurviveARoundTrip)
{
    ASSERT_TRUE(WriteProfileString(kTcpIp, "Address", GetParam()));
    ASSERT_TRUE(WriteProfileString(kTcpIp, "After", "x"));
    EXPECT_EQ(GetProfileString(kTcpIp, "Address", "default"), GetParam());
    EXPECT_EQ(GetProfileString(kTcpIp, "After"), "x");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileStrings,
                         ::testing::Values(std::string(""), std::string("host.example"), std::string("  padded  "),
                                           std::string("\"quoted\""), std::string("a=b;c#d[e]"),
                                           std::string("line1\nline2\r\n"), std::string("tab\there\\back"),
                                           std::string("K\xC3\xB6ln"), std::string("\x01\x7F"),
                                           std::string("\\x41 stays"), std::string("\"")));

struct IntCase {
    const char* text;
    int expected; // with default 55
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text) << " -> " << c.expected; }

class ProfileInts : public ProfileTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(ProfileInts, JunkAndOutOfRangeReadAsTheDefault)
{
    Put(std::string("[Interfaces\\TcpIp]\nPort=") + GetParam().text + "\n");
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 55), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileInts,
                         ::testing::Values(IntCase{"700", 700}, IntCase{"-1", -1}, IntCase{"  12  ", 12},
                                           IntCase{"+5", 5}, IntCase{"2147483647", 2147483647},
                                           IntCase{"-2147483648", -2147483647 - 1}, IntCase{"2147483648", 55},
                                           IntCase{"-2147483649", 55}, IntCase{"99999999999999999999", 55},
                                           IntCase{"", 55}, IntCase{"abc", 55}, IntCase{"12abc", 55},
                                           IntCase{"0x10", 55}, IntCase{"1 2", 55}, IntCase{"+-1", 55},
                                           IntCase{"+", 55}, IntCase{"\"7\"", 7}));

TEST_F(ProfileTest, WriteKeepsEverythingElseByteForByte)
{
    const std::string before =
        "; written by hand\r\n"
        "[Other]\n"
        "Key = spaced value  \n"
        "garbage line without equals\n"
        "\n"
        "[Interfaces\\TcpIp]\n"
        "Server=1\n"
        "# a comment\n"
        "\n"
        "[Interfaces\\Serial]\n"
        "Port=3\n";
    Put(before);
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", 9));
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Server", 0));
    EXPECT_EQ(Content(),
              "; written by hand\r\n"
              "[Other]\n"
              "Key=spaced value\n"
              "garbage line without equals\n"
              "\n"
              "[Interfaces\\TcpIp]\n"
              "Server=0\n"
              "Port=9\n"
              "# a comment\n"
              "\n"
              "[Interfaces\\Serial]\n"
              "Port=3\n");
    EXPECT_EQ(GetProfileString("Other", "Key"), "spaced value");
    EXPECT_EQ(GetProfileInt("Interfaces\\Serial", "Port", 0), 3);
}

// A section read at once answers from that one reading, as the single reads would
// have then: a write afterwards does not reach it, and a missing file, junk and an
// unreadable file give the defaults just the same.
TEST_F(ProfileTest, ASectionReadAtOnceAnswersFromThatReading)
{
    {
        const CProfileSection none(kTcpIp);
        EXPECT_EQ(none.GetInt("Port", 5), 5);
        EXPECT_EQ(none.GetString("Address", "d"), "d");
    }
    Put("[Interfaces\\TcpIp]\nServer=0\nPort=+7000\nBasePort=junk\nAddress=host.example\n[Other]\nPort=1\n");
    const CProfileSection section("interfaces\\TCPIP");
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", 9));
    ASSERT_TRUE(WriteProfileString(kTcpIp, "Address", "other"));
    EXPECT_EQ(section.GetInt("Server", 1), 0);
    EXPECT_EQ(section.GetInt("port", 0), 7000);
    EXPECT_EQ(section.GetInt("BasePort", 700), 700);
    EXPECT_EQ(section.GetString("Address"), "host.example");
    EXPECT_EQ(section.GetString("Missing", "d"), "d");
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 9);
    EXPECT_EQ(GetProfileString(kTcpIp, "Address"), "other");
}

// A reading kept between Opens gives way to every change of the file: each row
// changes the file after it was read (and kept, where the row lets it settle) and
// expects the next reading to see the change.
struct KeptReadingCase {
    const char* name;
    bool settled;  // read once the file has settled, so that the reading is kept
    void (*change)(const std::string& file);
    int port;  // what the next reading gives
};

void PrintTo(const KeptReadingCase& c, std::ostream* os) { *os << c.name; }

const std::string kKeptBefore = "[Interfaces\\TcpIp]\nPort=1111\n";

void WriteInPlace(const std::string& file, const std::string& content)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

timespec ChangeTimeOf(const std::string& file)
{
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_ctim;
}

bool After(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Until the file system's clock has moved on from the file's change time, so that a
// change now gets another one.
bool WaitForTheNextTick(const std::string& file)
{
    const timespec changed = ChangeTimeOf(file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    timespec now{};
    do {
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (After(now, changed))
            return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

const KeptReadingCase kKeptReadingCases[] = {
    {"RewrittenInPlaceWithAnotherSize", true,
     [](const std::string& f) { WriteInPlace(f, "[Interfaces\\TcpIp]\nPort=22\n"); }, 22},
    {"RewrittenInPlaceWithTheSameSizeAfterATick", true,
     [](const std::string& f) {
         ASSERT_TRUE(WaitForTheNextTick(f));
         WriteInPlace(f, "[Interfaces\\TcpIp]\nPort=2222\n");
     },
     2222},
    {"RewrittenInPlaceWithTheSameSizeAtOnce", false,
     [](const std::string& f) { WriteInPlace(f, "[Interfaces\\TcpIp]\nPort=3333\n"); }, 3333},
    {"ReplacedByAnotherWriter", true,
     [](const std::string& f) {
         WriteInPlace(f + ".new", "[Interfaces\\TcpIp]\nPort=4444\n");
         fs::rename(f + ".new", f);
     },
     4444},
    {"WrittenThroughTheProfile", true, [](const std::string&) { ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", 55)); },
     55},
    {"Removed", true, [](const std::string& f) { fs::remove(f); }, 7},
    {"BecameAFolder", true,
     [](const std::string& f) {
         fs::remove(f);
         fs::create_directory(f);
     },
     7},
    {"BecameALinkToAnotherFile", true,
     [](const std::string& f) {
         WriteInPlace(f + ".other", "[Interfaces\\TcpIp]\nPort=6666\n");
         fs::remove(f);
         fs::create_symlink(f + ".other", f);
     },
     6666},
};

class KeptReading : public ProfileTest, public ::testing::WithParamInterface<KeptReadingCase> {
protected:
    void TearDown() override
    {
        SetProfileSettleTime(std::chrono::seconds(5));
        ProfileTest::TearDown();
    }
};

TEST_P(KeptReading, GivesWayToAChangeOfTheFile)
{
    const KeptReadingCase& c = GetParam();
    Put(kKeptBefore);
    if (c.settled) {
        SetProfileSettleTime(std::chrono::milliseconds(0));
        ASSERT_TRUE(WaitForTheNextTick(File()));
    }
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 7), 1111);
    EXPECT_EQ(CProfileSection(kTcpIp).GetInt("Port", 7), 1111);  // kept, where settled
    c.change(File());
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 7), c.port);
    EXPECT_EQ(CProfileSection(kTcpIp).GetInt("Port", 7), c.port);
}

INSTANTIATE_TEST_SUITE_P(, KeptReading, ::testing::ValuesIn(kKeptReadingCases),
                         [](const ::testing::TestParamInfo<KeptReadingCase>& info) { return info.param.name; });

// Another folder is another file: a reading kept for one is not given for the other.
TEST_F(ProfileTest, AKeptReadingBelongsToItsPath)
{
    SetProfileSettleTime(std::chrono::milliseconds(0));
    Put(kKeptBefore);
    ASSERT_TRUE(WaitForTheNextTick(File()));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 7), 1111);
    const std::string other = m_root + "/other";
    ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 7), 7);
    ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 7), 1111);
    SetProfileSettleTime(std::chrono::seconds(5));
}

TEST_F(ProfileTest, DamagedFileNeverCrashesAndKeepsWhatItCouldNotParse)
{
    std::mt19937 rng(7);
    std::string junk;
    for (int i = 0; i < 4000; ++i)
        junk += static_cast<char>(rng() % 256);
    const std::string damaged = junk + "\n[Interfaces\\TcpIp\nPort=5\n[\n=\n"s + "\0Port=1\n"s;
    Put(damaged);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 0);
    EXPECT_EQ(GetProfileString(kTcpIp, "Address", "d"), "d");
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", 8));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 8);
    const std::string after = Content();
    ASSERT_GE(after.size(), damaged.size());
    // Every damaged line is still there, in order, before the new section.
    EXPECT_EQ(after.substr(0, damaged.size()), damaged);
}

TEST_F(ProfileTest, UnreadableFileGivesDefaultsAndIsNotReplaced)
{
    fs::create_directories(File()); // a folder where the file should be
    EXPECT_EQ(GetProfileInt(kTcpIp, "BasePort", 700), 700);
    EXPECT_FALSE(WriteProfileInt(kTcpIp, "Port", 1));
    EXPECT_TRUE(fs::is_directory(File()));

    fs::remove(File());
    Put("[Interfaces\\TcpIp]\nPort=4\n" + std::string((1 << 20) + 10, ';'));
    const std::string big = Content();
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 0); // too large to be a profile
    EXPECT_FALSE(WriteProfileInt(kTcpIp, "Port", 1));
    EXPECT_EQ(Content(), big);
}

// Collects what the profile says about writes that did not happen.
class WarningCatcher {
public:
    WarningCatcher()
    {
        SetProfileWarningHook([this](const std::string& text) { m_texts.push_back(text); });
    }
    ~WarningCatcher() { SetProfileWarningHook(nullptr); }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    std::vector<std::string> m_texts;
};

// The writer never makes a file its own reader refuses: a write that would pass the
// limit is refused, the file stays as it was, and the warning says why. What the
// writer does write is always read back.
TEST_F(ProfileTest, AWriteBeyondWhatCanBeReadBackIsRefusedAndSaysWhy)
{
    WarningCatcher warnings;
    const std::string header = "[Interfaces\\TcpIp]\nPort=4\n";
    Put(header + std::string((1 << 20) - header.size() - 300, ';') + "\n");
    const std::string before = Content();
    ASSERT_LE(before.size(), INI_FILE_MAX_SIZE);
    EXPECT_TRUE(WriteProfileString(kTcpIp, "Address", std::string(200, 'h')));
    EXPECT_EQ(GetProfileString(kTcpIp, "Address"), std::string(200, 'h'));
    EXPECT_TRUE(warnings.Texts().empty());

    const std::string written = Content();
    EXPECT_FALSE(WriteProfileString(kTcpIp, "Address", std::string(200000, 'h')));
    EXPECT_EQ(Content(), written);
    EXPECT_EQ(GetProfileString(kTcpIp, "Address"), std::string(200, 'h'));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 4);
    ASSERT_EQ(warnings.Texts().size(), 1u);
    EXPECT_NE(warnings.Texts()[0].find("settings not saved"), std::string::npos) << warnings.Texts()[0];
    EXPECT_NE(warnings.Texts()[0].find("larger than 1 MiB"), std::string::npos) << warnings.Texts()[0];

    // Later writes that fit still work.
    EXPECT_TRUE(WriteProfileInt(kTcpIp, "Port", 5));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 5);
}

TEST_F(ProfileTest, AFileThatCannotBeReadIsLeftAndTheWarningSaysWhy)
{
    WarningCatcher warnings;
    fs::create_directories(File());  // a folder where the file should be
    EXPECT_FALSE(WriteProfileInt(kTcpIp, "Port", 1));
    ASSERT_EQ(warnings.Texts().size(), 1u);
    EXPECT_NE(warnings.Texts()[0].find("is not a regular file"), std::string::npos) << warnings.Texts()[0];
    EXPECT_TRUE(fs::is_directory(File()));
}

TEST_F(ProfileTest, SeveralEntriesAreWrittenAllOrNone)
{
    WarningCatcher warnings;
    EXPECT_TRUE(WriteProfileEntries(kTcpIp, {{"Port", "1"}, {"Address", "a"}}));
    const std::string before = Content();
    EXPECT_FALSE(WriteProfileEntries(kTcpIp, {{"Port", "2"}, {"bad=name", "x"}}));
    EXPECT_EQ(Content(), before);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 1);
    ASSERT_EQ(warnings.Texts().size(), 1u);
    EXPECT_NE(warnings.Texts()[0].find("bad=name"), std::string::npos) << warnings.Texts()[0];
}

// A dotfiles setup: VEXLO.ini links to a file in another folder, maybe relatively, in
// one hop or two, or to a file that does not exist yet. The link stays, the target
// gets the write, and no temporary file is left in either folder.
struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path (from the root) -> what it holds
    std::string target;                                        // from the root
    bool targetExists;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ProfileLink : public ProfileTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ProfileLink, TheWriteGoesToTheTargetAndTheLinkStays)
{
    const LinkCase& c = GetParam();
    fs::create_directories(Folder());
    fs::create_directories(m_root + "/dotfiles");
    if (c.targetExists)
        std::ofstream(m_root + "/" + c.target) << "[Other]\nKeep=1\n";
    for (const auto& [link, to] : c.links)  // "TARGET": the target's absolute path
        fs::create_symlink(to == "TARGET" ? m_root + "/" + c.target : to, m_root + "/" + link);

    EXPECT_TRUE(WriteProfileInt(kTcpIp, "Port", 42));
    EXPECT_TRUE(fs::is_symlink(File()));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 42);
    std::ifstream in(m_root + "/" + c.target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Port=42"), std::string::npos) << text.str();
    if (c.targetExists) {
        EXPECT_NE(text.str().find("Keep=1"), std::string::npos) << text.str();
    }
    for (const std::string& folder : {Folder(), m_root + "/dotfiles"})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Links, ProfileLink,
    ::testing::Values(
        LinkCase{"Absolute", {{"config/QMX/VEXLO.ini", "TARGET"}}, "dotfiles/vexlo.ini", true},
        LinkCase{"Relative", {{"config/QMX/VEXLO.ini", "../../dotfiles/vexlo.ini"}}, "dotfiles/vexlo.ini", true},
        LinkCase{"TwoHops",
                 {{"dotfiles/middle.ini", "vexlo.ini"}, {"config/QMX/VEXLO.ini", "../../dotfiles/middle.ini"}},
                 "dotfiles/vexlo.ini", true},
        LinkCase{"ToAFileNotThereYet", {{"config/QMX/VEXLO.ini", "../../dotfiles/vexlo.ini"}}, "dotfiles/vexlo.ini",
                 false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST_F(ProfileTest, FileIsOwnerOnlyAndFolderIsMadePrivate)
{
    ::umask(022);
    ASSERT_TRUE(WriteProfileString(kTcpIp, "Address", "h"));
    struct stat st;
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file that was readable by others is replaced by an owner-only one.
    ::chmod(File().c_str(), 0644);
    ASSERT_TRUE(WriteProfileString(kTcpIp, "Address", "i"));
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the profile is left in the folder: no temporary files.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"VEXLO.ini"});
}

TEST_F(ProfileTest, NamesThatCannotBeStoredAreRefused)
{
    EXPECT_FALSE(WriteProfileInt("", "Port", 1));
    EXPECT_FALSE(WriteProfileInt("Bad]Section", "Port", 1));
    EXPECT_FALSE(WriteProfileInt(kTcpIp, "", 1));
    EXPECT_FALSE(WriteProfileInt(kTcpIp, "a=b", 1));
    EXPECT_FALSE(WriteProfileInt(kTcpIp, "line\nbreak", 1));
    EXPECT_FALSE(WriteProfileInt(kTcpIp, ";comment", 1));
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ProfileTest, PathFollowsTheEnvironment)
{
    ::setenv("HOME", m_root.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(ProfilePath(), m_root + "/.config/QMX/VEXLO.ini");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1); // not absolute: ignored
    EXPECT_EQ(ProfilePath(), m_root + "/.config/QMX/VEXLO.ini");
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", 3));
    EXPECT_TRUE(fs::exists(m_root + "/.config/QMX/VEXLO.ini"));
    ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 0); // another profile now
}

TEST_F(ProfileTest, ConcurrentWritersLoseNothing)
{
    constexpr int kThreads = 6, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                std::string entry = Label("T%d_%d", t, i);
                WriteProfileInt(kTcpIp, entry, t * 1000 + i);
                GetProfileInt(kTcpIp, entry, -1);
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(GetProfileInt(kTcpIp, Label("T%d_%d", t, i), -1), t * 1000 + i);
}

TEST_F(ProfileTest, WritersInSeveralProcessesLoseNothing)
{
    constexpr int kProcs = 3, kEach = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i)
                ok = WriteProfileInt(Label("P%d", p), Label("E%d", i), i) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(GetProfileInt(Label("P%d", p), Label("E%d", i), -1), i);
}

// ---- Temporary files of writers that were killed ---------------------------------------

// The names in a folder that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(prefix))
            names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Someone holds the advisory lock of the file: a writer at work.
bool IsLocked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// What a write finds beside the file: only the temporary files of this file that a
// killed writer left (the name and six letters or digits that mkstemp gives, a
// regular file, locked by nobody) go; everything else stays.
TEST_F(ProfileTest, AWriteRemovesTheTemporaryFilesOfKilledWritersAndNothingElse)
{
    enum class Kind { file, folder, link };
    struct Entry {
        std::string name;
        Kind kind;
        bool stays;
    };
    const std::vector<Entry> entries = {
        {"VEXLO.ini.tmpAb12Z9", Kind::file, false},
        {"VEXLO.ini.tmpzzzzzz", Kind::file, false},
        {"VEXLO.ini.tmp000000", Kind::file, false},
        {"VEXLO.ini.tmp", Kind::file, true},           // no random part
        {"VEXLO.ini.tmpAb12Z", Kind::file, true},      // five
        {"VEXLO.ini.tmpAb12Z9x", Kind::file, true},    // seven
        {"VEXLO.ini.tmpAb-2Z9", Kind::file, true},     // not a letter or digit
        {"VEXLO.ini.tmpAb12Z9.bak", Kind::file, true},
        {"vexlo.ini.tmpAb12Z9", Kind::file, true},     // another file's
        {"Classes.ini.tmpAb12Z9", Kind::file, true},   // another file's
        {"VEXLO.ini.bak", Kind::file, true},
        {"VEXLO.ini.tmpFOLDER", Kind::folder, true},
        {"VEXLO.ini.tmpLINK01", Kind::link, true},
    };
    Put("[Interfaces\\TcpIp]\nPort=4\n");
    const std::string elsewhere = m_root + "/elsewhere.ini";
    std::ofstream(elsewhere) << "keep";
    for (const Entry& e : entries) {
        const std::string path = Folder() + "/" + e.name;
        switch (e.kind) {
        case Kind::file: std::ofstream(path) << "[Interfaces\\TcpIp]\nPort="; break;  // cut short
        case Kind::folder: fs::create_directory(path); break;
        case Kind::link: fs::create_symlink(elsewhere, path); break;
        }
    }
    ASSERT_TRUE(WriteProfileInt(kTcpIp, "Port", 5));
    for (const Entry& e : entries)
        EXPECT_EQ(fs::exists(fs::symlink_status(Folder() + "/" + e.name)), e.stays) << e.name;
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 5);
}

// A temporary file that a live writer holds locked stays, whoever that writer is; once
// the writer is killed, the next write removes it.
TEST_F(ProfileTest, ALiveWritersTemporaryFileStaysUntilTheWriterIsGone)
{
    Put("[Interfaces\\TcpIp]\nPort=4\n");
    const std::string temp = File() + ".tmpLive01";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Holds the file locked as a writer does between its creation and the rename.
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        const char byte = ok ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, '1');

    EXPECT_TRUE(WriteProfileInt(kTcpIp, "Port", 5));
    EXPECT_TRUE(fs::exists(temp));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WriteProfileInt(kTcpIp, "Port", 6));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 6);
}

// A real writer in a child process, stopped in the middle of a write (its temporary
// file there and locked) and then killed: the file it was replacing is whole, and the
// next write removes what the writer left. A writer that reaches the same file through
// a link of another settings folder (so another folder lock) writes while the stopped
// one still holds its temporary file, and leaves that file alone.
struct KilledWriterCase {
    const char* name;
    bool otherFolder;  // the child writes through a link in a settings folder of its own
};

void PrintTo(const KilledWriterCase& c, std::ostream* os) { *os << c.name; }

class KilledWriter : public ProfileTest, public ::testing::WithParamInterface<KilledWriterCase> {};

TEST_P(KilledWriter, LeavesAWholeFileAndItsTemporaryFileGoesWithTheNextWrite)
{
    Put("[Interfaces\\TcpIp]\nPort=4\n");
    std::string childConfig = m_config;
    if (GetParam().otherFolder) {
        childConfig = m_root + "/other";
        fs::create_directories(childConfig + "/QMX");
        fs::create_symlink(File(), childConfig + "/QMX/VEXLO.ini");
    }
    // Big values make each write last long enough to be caught in the middle.
    const std::size_t kValue = 512 * 1024;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);  // stopped below: not to be hung up with an orphaned group
        ::setenv("XDG_CONFIG_HOME", childConfig.c_str(), 1);
        for (char c = 'a';; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
            if (!WriteProfileString(kTcpIp, "Address", std::string(kValue, c)))
                ::_exit(1);
    }
    // Stopped while a temporary file of the file exists and is locked: in the middle of
    // a write, between creating that file and renaming it.
    std::vector<std::string> temps;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
        temps = NamesStartingWith(Folder(), "VEXLO.ini.tmp");
        if (temps.size() != 1 || !IsLocked(Folder() + "/" + temps[0]))
            continue;
        ::kill(pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        temps = NamesStartingWith(Folder(), "VEXLO.ini.tmp");
        stopped = temps.size() == 1 && IsLocked(Folder() + "/" + temps[0]);
        if (!stopped)
            ::kill(pid, SIGCONT);
    }
    if (!stopped)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(stopped) << "the writer was never caught in the middle of a write";
    if (GetParam().otherFolder) {
        EXPECT_TRUE(WriteProfileInt(kTcpIp, "Port", 5));
        EXPECT_EQ(NamesStartingWith(Folder(), "VEXLO.ini.tmp"), temps);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(NamesStartingWith(Folder(), "VEXLO.ini.tmp"), temps);

    // The file is one the writer wrote whole (or the first one).
    const std::string address = GetProfileString(kTcpIp, "Address", "");
    EXPECT_TRUE(address.empty() || address == std::string(kValue, address[0])) << address.size();
    EXPECT_TRUE(WriteProfileInt(kTcpIp, "Port", 6));
    EXPECT_TRUE(NamesStartingWith(Folder(), "VEXLO.ini.tmp").empty());
    EXPECT_EQ(GetProfileInt(kTcpIp, "Port", 0), 6);
    EXPECT_EQ(GetProfileString(kTcpIp, "Address", ""), address);
}

INSTANTIATE_TEST_SUITE_P(Writers, KilledWriter,
                         ::testing::Values(KilledWriterCase{"SameFolder", false},
                                           KilledWriterCase{"ThroughALinkOfAnotherFolder", true}),
                         [](const ::testing::TestParamInfo<KilledWriterCase>& info) { return info.param.name; });

TEST(IniDocument, RemoveTreeTakesTheKeyAndWhatIsBelowIt)
{
    CIniDocument doc = CIniDocument::Parse("[A]\nx=1\n[A\\B]\ny=2\n[AB]\nz=3\n[a\\b\\c]\n[B]\n");
    EXPECT_EQ(doc.RemoveTree("A"), 3u);
    EXPECT_EQ(doc.Serialize(), "[AB]\nz=3\n[B]\n");
    EXPECT_FALSE(doc.IsEmpty());
    doc.RemoveTree("AB");
    doc.RemoveTree("B");
    EXPECT_TRUE(doc.IsEmpty());
}

TEST(IniDocument, FirstOfDuplicateSectionsWinsAndByteOrderMarkStays)
{
    CIniDocument doc = CIniDocument::Parse("\xEF\xBB\xBF[S]\nk=1\n[S]\nk=2\n");
    EXPECT_EQ(doc.Get("S", "k"), "1");
    doc.Set("S", "k", "3");
    EXPECT_EQ(doc.Serialize(), "\xEF\xBB\xBF[S]\nk=3\n[S]\nk=2\n");
}

} // namespace
