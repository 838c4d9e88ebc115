// The C++ examples of docs/integrating.md, compiled and run here against the simulator
// so they cannot rot: the page must show exactly the text between the [name] and
// [/name] markers below, and each example must work; README.md and the other pages
// show no other C++ block.
// [use]
#include "control/vexlo_ctrl.h"      // CVexloCtrl, CreateVexloControl, the type library
#include "platform/loop/message_queue.h"  // PumpMessagesUntil

#include <cstdio>
#include <string>

// The host's event sink: any IDispatch that takes the _DVexloEvents dispatch ids.
class PrintingSink final : public CDispatchImpl<> {
public:
    PrintingSink() : CDispatchImpl<>(DVexloEventsInterface()) {}

protected:
    HRESULT OnInvoke(const FuncDesc& event, const CDispArgs& args, CVariant&) override
    {
        std::printf("event %s\n", std::string(event.name).c_str());
        if (event.id == eventidKonstantenInfo)
            std::printf("  the server has %d B channels\n", args.Short(0));
        return S_OK;
    }
};

// Connects to the server at 127.0.0.1:port, sends a command and shows what happens
// within one second.
int TalkToServer(SHORT port)
{
    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();  // its window belongs to this thread
    CComPtr<IConnectionPoint> events;
    ctrl->FindConnectionPoint(DIID__DVexloEvents, events.Put());
    CComPtr<PrintingSink> sink = MakeComObject<PrintingSink>();
    DWORD cookie = 0;
    events->Advise(static_cast<IDispatch*>(sink.get()), &cookie);

    ctrl->SetConnectData2("127.0.0.1", port, "S1", 255, 1, 0);  // kept in VEXLO.ini
    LONG error = 0;
    if (!ctrl->Open(&error)) {
        std::printf("Open failed: error %ld\n", static_cast<long>(error));
        return 1;
    }
    ctrl->SendCommand(5, 0, "hello");
    PumpMessagesUntil(nullptr, 1000);  // events are raised from inside the pump
    ctrl->Close();                     // raises TcpIpConnectionClosed
    events->Unadvise(cookie);
    return 0;
}
// [/use]

// [loop]
#include "platform/loop/message_queue.h"  // GetMessageQueueFd, DispatchPendingMessages

#include <poll.h>

// A loop of the host's own (plain poll here): the thread that owns the control has
// work whenever GetMessageQueueFd() is readable; DispatchPendingMessages() does it
// without blocking (arrived telegrams, the keep-alive timer, events).
void RunOwnLoop(int stopFd)
{
    pollfd fds[2] = {{GetMessageQueueFd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    while ((fds[1].revents & POLLIN) == 0) {
        if (poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN) != 0)
            DispatchPendingMessages();
    }
}
// [/loop]

#include "apps/demo/demo.h"
#include "apps/sim/simulator.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path SourceRoot() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text between "// [name]\n" and "// [/name]" of this file.
std::string Block(const std::string& name)
{
    const std::string source = ReadFile(__FILE__);
    const std::string open = "// [" + name + "]\n", close = "// [/" + name + "]";
    const auto begin = source.find(open);
    const auto end = source.find(close);
    if (begin == std::string::npos || end == std::string::npos)
        return "";
    return source.substr(begin + open.size(), end - begin - open.size());
}

class ReadmeExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_config.emplace();
        m_dir = m_config->Path();
        std::string error;
        m_sim = StartSimulatorForControls(SimConfig{}, &error);
        ASSERT_TRUE(m_sim) << error;
    }
    void TearDown() override
    {
        m_sim.reset();
        m_config.reset();
    }

    std::string m_dir;
    std::optional<vexlo_test::TempConfigHome> m_config;
    std::unique_ptr<SimServer> m_sim;
};

// The pages a reader copies C++ from: the README and docs/*.md.
std::vector<fs::path> DocumentationPages()
{
    std::vector<fs::path> pages{SourceRoot() / "README.md"};
    for (const auto& entry : fs::directory_iterator(SourceRoot() / "docs"))
        if (entry.path().extension() == ".md")
            pages.push_back(entry.path());
    return pages;
}

// Every C++ block of the documentation is one of the examples here, so each is
// compiled and run by these tests (and compiled on its own by the DocsCheck test).
TEST(Readme, EveryCppBlockIsAnExampleOfThisFile)
{
    std::size_t blocks = 0;
    for (const fs::path& page : DocumentationPages()) {
        const std::string text = ReadFile(page);
        for (auto at = text.find("```cpp\n"); at != std::string::npos; at = text.find("```cpp\n", at + 1)) {
            const auto begin = at + 7;
            const auto end = text.find("```\n", begin);
            ASSERT_NE(end, std::string::npos) << page << ": an open ```cpp block";
            const std::string block = text.substr(begin, end - begin);
            EXPECT_TRUE(block == Block("use") || block == Block("loop"))
                << page << " shows a C++ block that no test compiles:\n" << block;
            ++blocks;
        }
    }
    EXPECT_EQ(blocks, 2u) << "a block was added: give it a [name] here and in the list below";
}

TEST(Readme, ShowsTheExamplesAsTheyAreCompiledHere)
{
    const std::string page = ReadFile(SourceRoot() / "docs" / "integrating.md");
    for (const char* name : {"use", "loop"}) {
        const std::string block = Block(name);
        ASSERT_FALSE(block.empty()) << name;
        EXPECT_NE(page.find("```cpp\n" + block + "```\n"), std::string::npos)
            << "docs/integrating.md must show the example [" << name << "] exactly as in " << __FILE__;
    }
}

TEST_F(ReadmeExample, TalkToServerConnectsAndSendsTheCommand)
{
    testing::internal::CaptureStdout();
    const int code = TalkToServer(static_cast<SHORT>(m_sim->Port()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("the server has 30 B channels"), std::string::npos) << out;
    EXPECT_NE(out.find("event TcpIpConnectionClosed"), std::string::npos) << out;
    EXPECT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.Received("Command") == 1; }, 5s));
    EXPECT_TRUE(fs::exists(fs::path(m_dir) / "QMX" / "VEXLO.ini"));
}

// A sink that stops the loop once the server's command has arrived.
class StopOnCommand final : public CDispatchImpl<> {
public:
    explicit StopOnCommand(int stopFd) : CDispatchImpl<>(DVexloEventsInterface()), m_stopFd(stopFd) {}

protected:
    HRESULT OnInvoke(const FuncDesc& event, const CDispArgs&, CVariant&) override
    {
        if (event.id == eventidNewCommand) {
            got = true;
            EXPECT_EQ(::write(m_stopFd, "x", 1), 1);
        }
        return S_OK;
    }

public:
    bool got = false;

private:
    int m_stopFd;
};

TEST_F(ReadmeExample, OwnLoopDeliversTheEvents)
{
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    {
        CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
        CComPtr<IConnectionPoint> events;
        ASSERT_EQ(ctrl->FindConnectionPoint(DIID__DVexloEvents, events.Put()), S_OK);
        auto sink = MakeComObject<StopOnCommand>(stop[1]);
        DWORD cookie = 0;
        ASSERT_EQ(events->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
        ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(m_sim->Port()), "S1", 255, 1, 0);
        LONG error = 0;
        ASSERT_TRUE(ctrl->Open(&error)) << error;
        ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.Received("TimeRequest") == 1; }, 5s));
        m_sim->SendCommand("", 7, 1, "from the server");
        // A watchdog ends the loop if the event never comes.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!done.wait_for(lock, 10s, [&] { return finished; })) {
                EXPECT_EQ(::write(stop[1], "x", 1), 1);
            }
        });
        RunOwnLoop(stop[0]);  // returns once the event came through the host's loop
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_one();
        watchdog.join();
        EXPECT_TRUE(sink->got) << "the loop ended by the watchdog, not by the event";
        ctrl->Close();
        events->Unadvise(cookie);
    }
    ::close(stop[0]);
    ::close(stop[1]);
}

} // namespace
