// Telegram codec speed: building and reading back a Command-sized telegram, and
// splitting and joining a 450-byte text. Time per iteration is per telegram
// (per text for the long-text cases).
#include "bench_ratios.h"

#include "telegram/long_text.h"
#include "telegram/telegram_kinds.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// A Command message: type 110 code 15, str(30) screener number, byte command,
// long parameter, str(200) text.
void BuildCommand(CPc2PcTelegram& tg, std::string screener, BYTE command, int32_t parameter, std::string text)
{
    SetIfeData(tg, 0, 15);
    tg.SetType(110);
    int cursor = 7;
    tg.ExchangeString(cursor, screener, true, 30, true, false);
    tg.ExchangeByte(cursor, command, true, true);
    tg.ExchangeInt(cursor, parameter, true, 4, false, true);
    tg.ExchangeString(cursor, text, true, 200, true, false);
}

const std::string kText(180, 't');

void BM_BuildCommand(benchmark::State& state)
{
    CPc2PcTelegram tg;
    for (auto _ : state) {
        BuildCommand(tg, "Screener 01", 3, 123456, kText);
        benchmark::DoNotOptimize(tg.m_pData);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildCommand);

void BM_BuildAndReadCommand(benchmark::State& state)
{
    CPc2PcTelegram tg;
    std::string screener, text;
    for (auto _ : state) {
        BuildCommand(tg, "Screener 01", 3, 123456, kText);
        int cursor = 7;
        BYTE command = 0;
        int32_t parameter = 0;
        tg.ExchangeString(cursor, screener, false, 30, false, false);
        tg.ExchangeByte(cursor, command, false, false);
        tg.ExchangeInt(cursor, parameter, false, 4, false, false);
        tg.ExchangeString(cursor, text, false, 200, false, false);
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(parameter);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndReadCommand);

void BM_SplitLongText450(benchmark::State& state)
{
    std::string text(450, 'x');
    std::vector<CPc2PcTelegram> telegrams(3);
    for (auto _ : state) {
        int32_t sequence = 0, flag = 1;
        BYTE tag = 2;
        for (auto& tg : telegrams)
            if (ExchangeLongText(text, tag, tg, sequence, true, flag))
                break;
        benchmark::DoNotOptimize(telegrams.data());
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SplitLongText450);

void BM_JoinLongText450(benchmark::State& state)
{
    std::string text(450, 'x');
    std::vector<CPc2PcTelegram> telegrams(3);
    int32_t sequence = 0, flag = 1;
    BYTE tag = 2;
    for (auto& tg : telegrams)
        ExchangeLongText(text, tag, tg, sequence, true, flag);
    std::string joined;
    for (auto _ : state) {
        for (auto& tg : telegrams)
            ExchangeLongText(joined, tag, tg, sequence, false, flag);
        benchmark::DoNotOptimize(joined.data());
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_JoinLongText450);

} // namespace

int main(int argc, char** argv)
{
    using namespace vexlo_bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // No baseline of its own: the figure against the target time.
    constexpr double kTarget = 150e-9;
    if (const double t = reporter.Median("BM_BuildAndReadCommand"); t > 0)
        PrintRatio("build + read a Command telegram", Nanos(kTarget) + " (target)", Nanos(t), t / kTarget,
                   "<= 1.0 x");
    benchmark::Shutdown();
    return 0;
}
