// Telegram codec speed: building and reading back a Command-sized telegram, against
// hand-written code that puts the same fields into a byte array and reads them back
// (rounds interleaved, free cores and with the CPU hog, the ratio the median of the
// per-round pairs); and, without a baseline, splitting and
// joining a 450-byte text. Time per iteration is per telegram (per text for the
// long-text cases).
#include "bench_ratios.h"

#include "telegram/long_text.h"
#include "telegram/telegram_kinds.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

// The baseline: the same fields written into a plain byte array (the type and code,
// a count byte and the characters, the command, the parameter least significant byte
// first, the text) and read back into two strings and two numbers.
void BM_BuildAndReadCommandByHand(benchmark::State& state)
{
    BYTE data[256] = {};
    std::string screener, text;
    auto putText = [&](int& at, const std::string& value) {
        data[at] = static_cast<BYTE>(value.size());
        std::memcpy(data + at + 1, value.data(), value.size());
        at += 1 + static_cast<int>(value.size());
    };
    auto getText = [&](int& at, std::string& value) {
        value.assign(reinterpret_cast<const char*>(data + at + 1), data[at]);
        at += 1 + data[at];
    };
    for (auto _ : state) {
        const std::string screenerIn = "Screener 01";
        const std::string textIn = kText;
        data[5] = 110;
        data[6] = 15;
        int at = 7;
        putText(at, screenerIn);
        data[at++] = 3;
        const int32_t parameterIn = 123456;
        for (int i = 0; i < 4; ++i)
            data[at++] = static_cast<BYTE>(static_cast<uint32_t>(parameterIn) >> (8 * i));
        putText(at, textIn);
        data[0] = static_cast<BYTE>(at);
        benchmark::DoNotOptimize(data);
        at = 7;
        getText(at, screener);
        const BYTE command = data[at++];
        uint32_t parameter = 0;
        for (int i = 0; i < 4; ++i)
            parameter |= static_cast<uint32_t>(data[at++]) << (8 * i);
        getText(at, text);
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(parameter);
        benchmark::DoNotOptimize(command);
    }
    state.SetItemsProcessed(state.iterations());
}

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
    RegisterInterleaved(FreeAndBusy({{"Command/byHand", BM_BuildAndReadCommandByHand, {}},
                                     {"Command/telegram", BM_BuildAndReadCommand, {}}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintFreeAndBusy(reporter, "build + read a Command telegram", "Command/telegram", "Command/byHand", " by hand",
                     Nanos, "<= 3 x");
    benchmark::Shutdown();
    return 0;
}
