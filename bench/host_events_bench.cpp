// The host thread's share of receiving, on one thread: Command telegrams queued
// beforehand are taken by the control's pump and raised as NewCommand through
// IDispatch to one sink; next to a baseline that takes the same telegrams from a
// deque, reads them and calls a std::function with the fields. Building the
// telegrams is outside the timing on both sides. For information, the same pass with
// the telegrams made on another thread (as a connection's are), and after the pump
// has slept 0.5 ms (as it does between bursts), each against the plain pass. Rounds
// interleaved, free cores and with the CPU hog, the ratio the median of the
// per-round pairs.
#include "bench_ratios.h"
#include "counting_sink.h"

#include "control/messages.h"
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com_dispatch.h"
#include "telegram/telegram_kinds.h"
#include "tests/support/queue_only_interface.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using vexlo_bench::CountingSink;

constexpr int kBatch = 1000;

std::unique_ptr<CPc2PcTelegram> Command()
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    BuildCommand(*tg, "S1", 1, 2, "hello");
    tg->m_pData[0] = 1;
    tg->m_pData[1] = 255;
    return tg;
}

void ReadAndCall(benchmark::State& state)
{
    std::deque<std::unique_ptr<CPc2PcTelegram>> queue;
    long long sum = 0;
    const std::function<void(const std::string&, BYTE, LONG, const std::string&)> onCommand =
        [&](const std::string& screener, BYTE command, LONG parameter, const std::string& text) {
            sum += command + parameter + static_cast<long long>(screener.size() + text.size());
        };
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i)
            queue.push_back(Command());
        state.ResumeTiming();
        while (!queue.empty()) {
            const std::unique_ptr<CPc2PcTelegram> tg = std::move(queue.front());
            queue.pop_front();
            const CommandMsg m = ReadCommand(*tg);
            onCommand(m.screenerNumber, m.command, m.parameter, m.text);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Where the telegrams of a pass come from before it is timed.
enum class Queued {
    here,             // made and queued by this thread just before
    onAnotherThread,  // made and queued by a thread of their own, which has ended
    beforeASleep,     // made here, then this thread sleeps 0.5 ms, as a pump does between bursts
};

void PumpAndRaiseQueued(benchmark::State& state, Queued queued)
{
    auto owned = std::make_unique<QueueOnlyInterface>();
    QueueOnlyInterface* link = owned.get();
    CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>(std::move(owned));
    ctrl->SetConnectData2("127.0.0.1", 9000, "S1", 255, 1, 0);
    CComPtr<CountingSink> sink = MakeComObject<CountingSink>();
    CComPtr<IConnectionPoint> point;
    ctrl->FindConnectionPoint(DIID__DVexloEvents, point.Put());
    DWORD cookie = 0;
    point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
    auto queue = [link] {
        for (int i = 0; i < kBatch; ++i)
            link->PutReceived(Command());
    };
    for (auto _ : state) {
        state.PauseTiming();
        if (queued == Queued::onAnotherThread)
            std::thread(queue).join();
        else
            queue();
        if (queued == Queued::beforeASleep)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        state.ResumeTiming();
        ctrl->ProcessReceived();
    }
    point->Unadvise(cookie);
    if (sink->commands != state.iterations() * kBatch)
        state.SkipWithError("events missing");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void PumpAndRaise(benchmark::State& state) { PumpAndRaiseQueued(state, Queued::here); }
void PumpAndRaiseMadeElsewhere(benchmark::State& state) { PumpAndRaiseQueued(state, Queued::onAnotherThread); }
void PumpAndRaiseAfterASleep(benchmark::State& state) { PumpAndRaiseQueued(state, Queued::beforeASleep); }

}  // namespace

int main(int argc, char** argv)
{
    using namespace vexlo_bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterInterleaved(FreeAndBusy({{"Events/readAndCall", ReadAndCall, nullptr},
                                     {"Events/pumpAndRaise", PumpAndRaise, nullptr},
                                     {"Events/madeElsewhere", PumpAndRaiseMadeElsewhere, nullptr},
                                     {"Events/afterASleep", PumpAndRaiseAfterASleep, nullptr}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto perEvent = [](double seconds) { return Nanos(seconds / kBatch); };
    PrintFreeAndBusy(reporter, "NewCommand raised by the host's pump, per event", "Events/pumpAndRaise",
                     "Events/readAndCall", " read + call", perEvent, "-");
    // What the two threads of a connection add to the same pass, for information.
    PrintFreeAndBusy(reporter, "the same, the telegrams made on another thread", "Events/madeElsewhere",
                     "Events/pumpAndRaise", " made here", perEvent, "information");
    PrintFreeAndBusy(reporter, "the same, the pump having slept 0.5 ms before", "Events/afterASleep",
                     "Events/pumpAndRaise", " no sleep", perEvent, "information");
    benchmark::Shutdown();
    return 0;
}
