// The host thread's share of receiving, on one thread: Command telegrams queued
// beforehand are taken by the control's pump and raised as NewCommand through
// IDispatch to one sink; next to building the same telegrams and reading them
// without raising anything. The difference is what the host pays per event.
#include "counting_sink.h"

#include "control/messages.h"
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com_dispatch.h"
#include "telegram/telegram_kinds.h"
#include "tests/support/queue_only_interface.h"

#include <benchmark/benchmark.h>

#include <memory>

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

void BuildAndRead(benchmark::State& state)
{
    long long sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::unique_ptr<CPc2PcTelegram> tg = Command();
            sum += ReadCommand(*tg).command;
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

BENCHMARK(BuildAndRead);
BENCHMARK(PumpAndRaise);

}  // namespace

BENCHMARK_MAIN();
