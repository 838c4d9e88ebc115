// Record stream speed: storing and loading Command-sized records through the archive
// on an in-memory file, next to a plain memcpy of the same bytes, rounds interleaved,
// on free cores and with the CPU hog. Ends with the medians of the per-round ratios
// to memcpy's time.
#include "bench_ratios.h"

#include "platform/store/archive.h"
#include "platform/store/memfile.h"
#include "telegram/tcpip_telegram.h"
#include "telegram/telegram_kinds.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Records per timed iteration: the loops, the item counts and the per-record times printed at the
// end all use this one number.
constexpr int kRecords = 1000;

// The exchange calls share one cursor that starts at 7, so their order is part of the record's
// layout.
std::unique_ptr<CPc2PcTelegram> CommandTelegram()
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    SetIfeData(*tg, 0, 15);
    tg->SetType(110);
    int cursor = 7;
    std::string screener = "Screener 01", text(180, 't');
    BYTE command = 3;
    int32_t parameter = 123456;
    tg->ExchangeString(cursor, screener, true, 30, true, false);
    tg->ExchangeByte(cursor, command, true, true);
    tg->ExchangeInt(cursor, parameter, true, 4, false, true);
    tg->ExchangeString(cursor, text, true, 200, true, false);
    return tg;
}

// The bytes of kRecords Command records.
const std::vector<BYTE>& StoredStream()
{
    // Built once, on the first call, and kept for the whole run, so loading and memcpy read the
    // very same bytes. No caller asks for it inside a timed loop.
    static const std::vector<BYTE> bytes = [] {
        CMemFile file;
        CArchive ar(&file, CArchive::store);
        CTcpIpTelegram record;
        record.SetTelegram(CommandTelegram());
        for (int i = 0; i < kRecords; ++i)
            record.Serialize(ar);
        // The archive is still alive when the file's bytes are taken, so what it has buffered must
        // be written out first.
        ar.Flush();
        return file.Data();
    }();
    return bytes;
}

// Call it after the timing loop, when state.iterations() is the number of passes really made.
void Count(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(StoredStream().size()));
}

void BM_StoreRecords(benchmark::State& state)
{
    // Made once outside the loop, so building the telegram is not timed.
    CTcpIpTelegram record;
    record.SetTelegram(CommandTelegram());
    CMemFile file;
    for (auto _ : state) {
        // Each pass starts with an empty file; otherwise the stream would grow with every
        // iteration.
        file.Clear();
        CArchive ar(&file, CArchive::store);
        for (int i = 0; i < kRecords; ++i) {
            record.Serialize(ar);
            ar.Flush();   // the connection flushes after every record
        }
        benchmark::DoNotOptimize(file.Bytes().data());
    }
    Count(state);
}

void BM_LoadRecords(benchmark::State& state)
{
    CMemFile file(StoredStream());
    for (auto _ : state) {
        // The pass before left the position at the end of the stream.
        file.SeekToBegin();
        CArchive ar(&file, CArchive::load);
        for (int i = 0; i < kRecords; ++i) {
            // A new record each time, so its construction and destruction count towards the load
            // time, unlike in the store benchmark.
            CTcpIpTelegram record;
            record.Serialize(ar);
            benchmark::DoNotOptimize(record.m_pTelegram);
        }
    }
    Count(state);
}

void BM_MemcpySameBytes(benchmark::State& state)
{
    const auto& in = StoredStream();
    std::vector<BYTE> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    Count(state);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vexlo_bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The names here must match those given to PrintFreeAndBusy below, which prints nothing for a
    // name it cannot find. Three benchmarks, free and busy, five rounds each: 30 runs.
    RegisterInterleaved(FreeAndBusy({{"Memcpy", BM_MemcpySameBytes, nullptr},
                                     {"Store", BM_StoreRecords, nullptr},
                                     {"Load", BM_LoadRecords, nullptr}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // An iteration of 0.0002 s becomes 200 ns per record. The ratio needs no such division, as
    // both sides handle the same 1000 records.
    const auto perRecord = [](double seconds) { return Nanos(seconds / kRecords); };
    PrintFreeAndBusy(reporter, "record store per record (archive, flushed)", "Store", "Memcpy", " memcpy", perRecord,
                     "<= 4 x");
    PrintFreeAndBusy(reporter, "record load per record (archive, typed telegram)", "Load", "Memcpy", " memcpy",
                     perRecord, "<= 8 x");
    benchmark::Shutdown();
    return 0;
}
