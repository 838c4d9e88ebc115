// The caller history at scale: a database of 1,000,000 calls (each with its screening,
// 200,000 numbers), made once in a temporary folder, then the look-up a ringing line
// makes and a search by the beginning of a name, next to a plain query by primary key
// of the same database, rounds interleaved, free cores and with the CPU hog. Ends with
// the ratios (medians of the per-round pairs), for information the times against
// their targets (look-up <= 1 ms, search <= 50 ms), and the file's size per call.
#include "bench_ratios.h"

#include "history/history_store.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kCalls = 1'000'000;
constexpr int kNumbers = 200'000;
constexpr int kNames = 50'000;
constexpr int64_t kStart = 1'780'000'000'000;  // the first call; one every 20 s

std::string g_dir;
CHistoryStore* g_store = nullptr;

std::string NumberOf(int k)
{
    char text[16];
    std::snprintf(text, sizeof text, "0%09d", k);
    return text;
}

// The rows as the workstation writes them (a call, its screening with a card of the
// fields a screener fills, the number's summary), made inside SQLite in one
// transaction rather than one per event, so that making them takes seconds.
bool Fill(CHistoryStore& store)
{
    CSqliteDb& db = store.Database();
    const std::string sql = R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )" +
                            std::to_string(kCalls - 1) + R"()
INSERT INTO calls(id, number, line, caller_id, rang_ms, screened_ms, on_air_ms, ended_ms, screener, studio, place)
SELECT i + 1, printf('0%09d', (i * 7919) % )" + std::to_string(kNumbers) + R"(), 1 + i % 16, i,
       )" + std::to_string(kStart) + R"( + i * 20000, 0, 0, 0, 'S1', 255, 1 + i % 4 FROM n;
UPDATE calls SET screened_ms = rang_ms + 15000, on_air_ms = rang_ms + 90000, ended_ms = rang_ms + 300000;
INSERT INTO screenings(call_id, at_ms, sent, line, caller_id, number, name, first_name, town, rating, card,
                       screener, studio, place)
SELECT id, rang_ms + 20000, 1, line, caller_id, number,
       printf('Name%05d', CAST(substr(number, 2) AS INTEGER) % )" + std::to_string(kNames) + R"(),
       'Anna', 'Köln', 1 + id % 5, '', screener, studio, place FROM calls;
UPDATE screenings SET card = json_array(line, caller_id, number, name, first_name, town, 3, 2,
       'Wants to talk about the bridge and the traffic it brings', 29358.0, '50667', 'Ringstraße 1',
       'Altstadt', 'Brücke', rating, '', NULL, NULL, NULL, 0);
INSERT INTO callers(number, calls, last_call_ms) SELECT number, count(*), max(rang_ms) FROM calls GROUP BY number;
UPDATE callers SET (name, first_name, town, last_rating, last_card, last_screened_ms) =
    (SELECT name, first_name, town, rating, card, at_ms FROM screenings s
     WHERE s.number = callers.number ORDER BY at_ms DESC LIMIT 1);
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
ANALYZE;)";
    if (!db.Exec(sql)) {
        std::fprintf(stderr, "history_bench: cannot fill the database: %s\n", db.Error().c_str());
        return false;
    }
    return true;
}

void BM_PrimaryKey(benchmark::State& state)
{
    auto select = g_store->Database().Prepare("SELECT number, rang_ms FROM calls WHERE id = ?1");
    int64_t i = 0;
    for (auto _ : state) {
        select.Reset();
        select.Bind(1, 1 + (i++ * 104729) % kCalls);
        if (!select.Step())
            state.SkipWithError("no row");
        benchmark::DoNotOptimize(select.Int(1));
    }
}

void BM_RingLookup(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        auto summary = g_store->Lookup(NumberOf((i++ * 7919) % kNumbers));
        if (!summary)
            state.SkipWithError("not found");
        benchmark::DoNotOptimize(summary);
    }
}

// "Name1234": the ten names Name12340..Name12349 and Name1234 itself, four numbers each.
void BM_Search(benchmark::State& state)
{
    int i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "Name%04d", (i++ * 37) % (kNames / 10));
        auto callers = g_store->Search(prefix);
        found += callers.size();
        benchmark::DoNotOptimize(callers);
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace vexlo_bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    char dir[] = "/tmp/vexlo-history-bench-XXXXXX";
    if (!::mkdtemp(dir))
        return 1;
    g_dir = dir;
    CHistoryStore store;
    HistoryOptions options;
    options.path = g_dir + "/history.db";
    options.retentionDays = 0;
    if (!store.Open(options, kStart) || !Fill(store)) {
        std::filesystem::remove_all(g_dir);
        return 1;
    }
    g_store = &store;
    struct stat st{};
    ::stat(options.path.c_str(), &st);
    const double bytesPerCall = static_cast<double>(st.st_size) / kCalls;

    RegisterInterleaved(FreeAndBusy({{"PrimaryKey", BM_PrimaryKey, nullptr},
                                     {"RingLookup", BM_RingLookup, nullptr},
                                     {"Search", BM_Search, nullptr}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintFreeAndBusy(reporter, "history ring look-up, 1M calls", "RingLookup", "PrimaryKey", " by key", Micros,
                     "<= 10 x");
    PrintFreeAndBusy(reporter, "history search by name, 1M calls", "Search", "PrimaryKey", " by key", Micros,
                     "<= 1000 x");
    for (const std::string mode : {"free", "busy"}) {
        const double lookup = reporter.Median(mode + "/RingLookup");
        const double search = reporter.Median(mode + "/Search");
        std::printf("ratio|history ring look-up, %s cores, against its own target|-|%s|-|information, <= 1 ms: %s\n",
                    mode.c_str(), Micros(lookup).c_str(), lookup <= 1e-3 ? "met" : "MISSED");
        std::printf("ratio|history search by name, %s cores, against its own target|-|%s|-|information, <= 50 ms: %s\n",
                    mode.c_str(), Millis(search).c_str(), search <= 50e-3 ? "met" : "MISSED");
    }
    std::printf("history file: %.0f MB for %d calls, %.0f bytes per call (a screening each)\n",
                static_cast<double>(st.st_size) / 1e6, kCalls, bytesPerCall);
    benchmark::Shutdown();
    store.Close();
    std::filesystem::remove_all(g_dir);
    return 0;
}
