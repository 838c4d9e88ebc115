// The host thread's share of receiving, on one thread: Command telegrams queued
// beforehand are taken by the control's pump and raised as NewCommand through
// IDispatch to one sink; next to a baseline that takes the same telegrams from a
// deque, reads them and calls a std::function with the fields. Building the
// telegrams is outside the timing on both sides. Rounds interleaved, free cores and
// with the CPU hog, the ratio the median of the per-round pairs.
#include "bench_ratios.h"
#include "counting_sink.h"

#include "control/messages.h"
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com_dispatch.h"
#include "telegram/telegram_kinds.h"
#include "tests/support/queue_only_interface.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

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

void PumpAndRaise(benchmark::State& state)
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
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i)
            link->PutReceived(Command());
        state.ResumeTiming();
        ctrl->ProcessReceived();
    }
    point->Unadvise(cookie);
    if (sink->commands != state.iterations() * kBatch)
        state.SkipWithError("events missing");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace vexlo_bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterInterleaved(FreeAndBusy({{"Events/readAndCall", ReadAndCall, nullptr},
                                     {"Events/pumpAndRaise", PumpAndRaise, nullptr}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto perEvent = [](double seconds) { return Nanos(seconds / kBatch); };
    PrintFreeAndBusy(reporter, "NewCommand raised by the host's pump, per event", "Events/pumpAndRaise",
                     "Events/readAndCall", " read + call", perEvent, "-");
    benchmark::Shutdown();
    return 0;
}
