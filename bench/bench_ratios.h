// Figures that the benchmarks compare with a baseline measured in the same run.
// Each benchmark is registered several times, rounds interleaved (baseline, figure,
// baseline, figure, ...), so that a noisy neighbour hurts both sides alike; the
// reporter keeps every round's time and the comparison uses the medians.
// A ratio is the median of the per-round ratios (round N of the figure against round N
// of its baseline), so that a slow moment of the machine meets both sides of a pair.
// A comparison is printed as one line starting with "ratio|", which `make bench`
// collects into the table it ends with. Single-threaded (the benchmark's main thread),
// apart from the CPU hog's own threads.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vexlo_bench {

// Registers body under "name/round:N" for N = 1..rounds, the rounds of all the
// benchmarks given interleaved in the order given.
struct Interleaved {
    std::string name;
    std::function<void(benchmark::State&)> body;
    std::function<void(benchmark::internal::Benchmark*)> configure;
};

inline void RegisterInterleaved(const std::vector<Interleaved>& benchmarks, int rounds)
{
    for (int round = 1; round <= rounds; ++round)
        for (const Interleaved& b : benchmarks) {
            auto* registered = benchmark::RegisterBenchmark((b.name + "/round:" + std::to_string(round)).c_str(),
                                                            [body = b.body](benchmark::State& s) { body(s); });
            if (b.configure)
                b.configure(registered);
        }
}

// Console output as usual; remembers the real time per iteration of every round.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            std::string name = run.run_name.function_name;
            const auto at = name.rfind("/round:");
            if (at != std::string::npos)
                name.resize(at);
            // Seconds per iteration, whatever unit the benchmark prints in.
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            m_seconds[name].push_back(seconds);
            for (const auto& [counter, value] : run.counters)
                m_counters[name + "." + counter].push_back(value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median seconds per iteration of a benchmark; 0 when it did not run.
    double Median(const std::string& name) const { return MedianOf(m_seconds, name); }
    // Median of a user counter over the rounds; 0 when absent.
    double MedianCounter(const std::string& name, const std::string& counter) const
    {
        return MedianOf(m_counters, name + "." + counter);
    }
    int Rounds(const std::string& name) const
    {
        auto it = m_seconds.find(name);
        return it == m_seconds.end() ? 0 : static_cast<int>(it->second.size());
    }

    // Median over the rounds of figure / baseline, round by round (0 when either is
    // missing). With a counter: that counter's values instead of the times.
    double PairedRatio(const std::string& figure, const std::string& baseline) const
    {
        return PairedOf(m_seconds, figure, baseline);
    }
    double PairedCounterRatio(const std::string& figure, const std::string& baseline, const std::string& counter) const
    {
        return PairedOf(m_counters, figure + "." + counter, baseline + "." + counter);
    }

private:
    static double MedianOfValues(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    static double PairedOf(const std::map<std::string, std::vector<double>>& values, const std::string& figure,
                           const std::string& baseline)
    {
        auto f = values.find(figure);
        auto b = values.find(baseline);
        if (f == values.end() || b == values.end())
            return 0;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < f->second.size() && i < b->second.size(); ++i)
            if (b->second[i] > 0)
                ratios.push_back(f->second[i] / b->second[i]);
        return MedianOfValues(std::move(ratios));
    }
    static double MedianOf(const std::map<std::string, std::vector<double>>& values, const std::string& name)
    {
        auto it = values.find(name);
        return it == values.end() ? 0 : MedianOfValues(it->second);
    }

    std::map<std::string, std::vector<double>> m_seconds;
    std::map<std::string, std::vector<double>> m_counters;
};

// Every core busy, as on a workstation that runs audio software next to the control:
// two spinning threads per hardware thread, started by the benchmark itself. Bounded:
// the threads stop when the hog is destroyed, and each after kMaxSeconds at the latest.
class CpuHog {
public:
    static constexpr int kMaxSeconds = 30;

    CpuHog()
    {
        const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxSeconds);
        for (unsigned i = 0; i < n; ++i)
            m_threads.emplace_back([this, until] {
                unsigned long spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    if (++spins % 4096 == 0 && std::chrono::steady_clock::now() >= until)
                        return;
            });
    }
    ~CpuHog()
    {
        m_stop = true;
        for (std::thread& t : m_threads)
            t.join();
    }
    CpuHog(const CpuHog&) = delete;
    CpuHog& operator=(const CpuHog&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The body once as it is ("free/" + name) and once with the hog running ("busy/" + name).
inline std::vector<Interleaved> FreeAndBusy(const std::vector<Interleaved>& benchmarks)
{
    std::vector<Interleaved> both;
    for (const Interleaved& b : benchmarks)
        both.push_back({"free/" + b.name, b.body, b.configure});
    for (const Interleaved& b : benchmarks)
        both.push_back({"busy/" + b.name,
                        [body = b.body](benchmark::State& s) {
                            const CpuHog hog;
                            body(s);
                        },
                        b.configure});
    return both;
}

// One comparison line: figure, the baseline as text, the figure as text, the ratio
// and the target as text. `make bench` turns these lines into its closing table.
inline void PrintRatio(const std::string& figure, const std::string& baseline, const std::string& measured,
                       double ratio, const std::string& target)
{
    std::printf("ratio|%s|%s|%s|%.2f x|%s\n", figure.c_str(), baseline.c_str(), measured.c_str(), ratio,
                target.c_str());
    std::fflush(stdout);
}

// Which way a figure is good: a time per iteration (lower) or a rate shown as one
// (higher, the ratio turned round so that above 1 is faster than the baseline).
enum class Better { lower, higher };

// One comparison for free and one for busy cores, of benchmarks registered through
// FreeAndBusy: "label, free cores" and "label, busy cores". text turns a median
// time per iteration into the table's text; the baseline's gets baselineNote after it.
inline void PrintFreeAndBusy(const RatioReporter& r, const std::string& label, const std::string& figure,
                             const std::string& baseline, const std::string& baselineNote,
                             const std::function<std::string(double)>& text, const std::string& target,
                             Better better = Better::lower)
{
    for (const std::string mode : {"free", "busy"}) {
        const std::string f = mode + "/" + figure;
        const std::string b = mode + "/" + baseline;
        const double measured = r.Median(f);
        const double base = r.Median(b);
        const double ratio = r.PairedRatio(f, b);
        if (measured <= 0 || base <= 0 || ratio <= 0)
            continue;
        PrintRatio(label + ", " + mode + " cores", text(base) + baselineNote, text(measured),
                   better == Better::lower ? ratio : 1 / ratio, target);
    }
}

// "12.3 us", "153 k/s" and the like: one value in one printf format.
inline std::string Formatted(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
inline std::string Micros(double seconds) { return Formatted("%.1f us", seconds * 1e6); }
inline std::string Nanos(double seconds) { return Formatted("%.0f ns", seconds * 1e9); }
inline std::string Millis(double seconds) { return Formatted("%.2f ms", seconds * 1e3); }
inline std::string PerSecond(double perSecond) { return Formatted("%.0f k/s", perSecond / 1000); }

}  // namespace vexlo_bench
