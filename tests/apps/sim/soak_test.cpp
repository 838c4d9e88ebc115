// A soak of the whole road: one control opens and closes its link against the
// simulator a thousand times in one process. Every cycle goes all the way (the real
// echo, the connect, the six requests, the server's answers raised as events, the
// close); afterwards the process holds the same descriptors and threads as after the
// first ten cycles, and its resident memory has not grown beyond a generous margin.
#include "apps/sim/simulator.h"

#include "control/vexlo_ctrl.h"
#include "platform/loop/message_queue.h"
#include "support/process_figures.h"
#include "support/temp_config_home.h"
#include "support/vexlo_ctrl_fakes.h"

#include <gtest/gtest.h>

#include <string>

using namespace vexlo_test;

namespace {

constexpr int kCycles = 1000;
constexpr int kWarmUpCycles = 10;
constexpr DWORD kEventWait = 10000;   // ms for the server's first answer
constexpr unsigned kSettleWait = 10000;  // ms for ended threads and closed descriptors

// Resident memory may move a little with allocator caches; a leak of 4 KiB a cycle (one
// socket stream's buffer) shows above this. Sanitizer builds keep freed memory in
// quarantine and their own per-thread state, so their RSS says nothing about leaks
// (LeakSanitizer checks those builds instead).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif
constexpr std::uint64_t kRssMargin = 4u * 1024 * 1024;

class OpenCloseSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimConfig config;
        config.address = "127.0.0.1";
        config.port = 0;
        sim = std::make_unique<SimServer>(config);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;

        ctrl = CreateVexloControl();
        sink = MakeComObject<CEventRecorder>();
        events = std::make_unique<CEventConnection>(static_cast<IDispatch*>(ctrl.get()), sink.get());
        // The host hands the port over as a short; a port above 32767 goes negative.
        ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(sim->Port()), "S1", 255, 1, 0);
    }

    void TearDown() override
    {
        events.reset();
        ctrl = nullptr;
        sim.reset();
    }

    // Open, the server's constants raised as an event, Close with its one closed event.
    void Cycle(int n)
    {
        sink->Clear();
        LONG error = -1;
        ASSERT_TRUE(ctrl->Open(&error)) << "cycle " << n << ": error " << error;
        ASSERT_TRUE(PumpMessagesUntil([&] { return Count(eventidKonstantenInfo) > 0; }, kEventWait))
            << "cycle " << n << ": no answer from the server";
        ctrl->Close();
        ASSERT_EQ(Count(eventidTcpIpConnectionClosed), 1u) << "cycle " << n;
    }

    std::size_t Count(DISPID id) const
    {
        std::size_t n = 0;
        for (const RecordedEvent& e : sink->events)
            n += e.id == id ? 1 : 0;
        return n;
    }

    TempConfigHome home;
    std::unique_ptr<SimServer> sim;
    CComPtr<CVexloCtrl> ctrl;
    CComPtr<CEventRecorder> sink;
    std::unique_ptr<CEventConnection> events;
};

TEST_F(OpenCloseSoak, AThousandCyclesLeaveNoDescriptorThreadOrMemoryBehind)
{
    const ProcessFigures initial = ReadProcessFigures();
    for (int n = 0; n < kWarmUpCycles; ++n)
        ASSERT_NO_FATAL_FAILURE(Cycle(n));
    // The connection threads of the warm-up have ended once the server has seen every
    // connection go (it counts the ends it noticed).
    auto settled = [&](std::size_t cycles) -> ::testing::AssertionResult {
        if (sim->WaitFor([&](const SimSnapshot& s) { return s.closed >= cycles; },
                         std::chrono::milliseconds(kSettleWait)))
            return ::testing::AssertionSuccess();
        const SimSnapshot s = sim->Snapshot();
        return ::testing::AssertionFailure() << "the server saw " << s.accepted << " connections and " << s.closed
                                             << " ends; " << ReadProcessFigures().ToString();
    };
    ASSERT_TRUE(settled(kWarmUpCycles));
    // The last connection thread may still be on its way out; anything the first
    // cycles set up for good stays (the wait then just runs out).
    const ProcessFigures before =
        WaitForProcessFigures([&](const ProcessFigures& f) { return f.threads <= initial.threads; }, 2000);

    for (int n = kWarmUpCycles; n < kCycles; ++n)
        ASSERT_NO_FATAL_FAILURE(Cycle(n));
    ASSERT_TRUE(settled(kCycles));
    const ProcessFigures after = WaitForProcessFigures(
        [&](const ProcessFigures& f) { return f.descriptors <= before.descriptors && f.threads <= before.threads; },
        kSettleWait);

    RecordProperty("after_warm_up", before.ToString());
    RecordProperty("after_soak", after.ToString());
    std::printf("after %d cycles: %s\nafter %d cycles: %s\n", kWarmUpCycles, before.ToString().c_str(), kCycles,
                after.ToString().c_str());
    // Fewer is no leak: the simulator counts a connection as ended a moment before it
    // closes its descriptor, so the reading after the warm-up may still hold one.
    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_LE(after.threads, before.threads);
    if (kCheckRss) {
        EXPECT_LE(after.rssBytes, before.rssBytes + kRssMargin)
            << "resident memory grew by " << (after.rssBytes - before.rssBytes) << " bytes";
    }
}

}  // namespace
