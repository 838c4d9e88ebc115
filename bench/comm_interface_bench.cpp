// Receive-queue throughput, each next to a baseline doing the same hand-over
// without the queue (rounds interleaved, free cores and with the CPU hog, ratios the
// medians of the per-round pairs):
// - telegrams put by a producer thread (as a connection thread does) and taken by the
//   consumer's window thread on the arrival notices, as the control's pump does,
//   against a mutex-guarded deque of the same telegrams that the consumer waits on
//   with a condition variable;
// - the same queue on one thread without the notices, against a deque.
#include "bench_ratios.h"

#include "comm/comm_interface.h"
#include "tests/support/queue_only_interface.h"
#include "telegram/telegram_kinds.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace vexlo_bench;

constexpr long long kBatch = 10000;

// Drains the whole queue on every notice, as the control's pump does.
class DrainingWindow : public CWnd {
public:
    explicit DrainingWindow(CCommInterface& link) : m_link(link) {}
    long long taken = 0;

protected:
    BOOL OnCommand(WPARAM, LPARAM) override
    {
        CBasicTelegram* tg = nullptr;
        while (m_link.GetNextReceived(&tg)) {
            delete tg;
            ++taken;
        }
        return TRUE;
    }

private:
    CCommInterface& m_link;
};

std::unique_ptr<CBasicTelegram> CommandSized()
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    tg->SetPc2PcData(15, 0, 0, 0, 0, 0);
    tg->SetLength(60);
    return tg;
}

void BM_PutReceivedToGetNextReceivedAcrossThreads(benchmark::State& state)
{
    const long long batch = kBatch;
    QueueOnlyInterface link;
    DrainingWindow wnd(link);
    wnd.Create();
    link.SetNotifyTarget(wnd.GetSafeHwnd(), 0x8000);
    for (auto _ : state) {
        wnd.taken = 0;
        std::thread producer([&] {
            for (long long i = 0; i < batch; ++i)
                link.PutReceived(CommandSized());
        });
        PumpMessagesUntil([&] { return wnd.taken == batch; }, INFINITE);
        producer.join();
        PumpMessagesUntil(nullptr, 0);  // notices still queued find the queue empty
    }
    state.SetItemsProcessed(state.iterations() * batch);
    wnd.DestroyWindow();
}

// Baseline: the same telegrams from a producer thread through a mutex-guarded deque;
// the consumer drains it whenever the condition variable wakes it.
void BM_LockedDequeAcrossThreads(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<CBasicTelegram>> queue;
    for (auto _ : state) {
        long long taken = 0;
        std::thread producer([&] {
            for (long long i = 0; i < kBatch; ++i) {
                auto tg = CommandSized();
                {
                    std::lock_guard lock(mutex);
                    queue.push_back(std::move(tg));
                }
                ready.notify_one();
            }
        });
        while (taken < kBatch) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            while (!queue.empty()) {
                queue.pop_front();
                ++taken;
            }
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_QueueAloneOneThread(benchmark::State& state)
{
    QueueOnlyInterface link;
    for (auto _ : state) {
        link.PutReceived(CommandSized());
        CBasicTelegram* tg = nullptr;
        link.GetNextReceived(&tg);
        delete tg;
    }
    state.SetItemsProcessed(state.iterations());
}

// Baseline: the same telegram into a deque and out again.
void BM_DequeOneThread(benchmark::State& state)
{
    std::deque<std::unique_ptr<CBasicTelegram>> queue;
    for (auto _ : state) {
        queue.push_back(CommandSized());
        std::unique_ptr<CBasicTelegram> tg = std::move(queue.front());
        queue.pop_front();
        benchmark::DoNotOptimize(tg.get());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    auto millis = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); };
    RegisterInterleaved(FreeAndBusy({{"AcrossThreads/lockedDeque", BM_LockedDequeAcrossThreads, millis},
                                     {"AcrossThreads/receiveQueue", BM_PutReceivedToGetNextReceivedAcrossThreads, millis},
                                     {"OneThread/deque", BM_DequeOneThread, nullptr},
                                     {"OneThread/receiveQueue", BM_QueueAloneOneThread, nullptr}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintFreeAndBusy(reporter, "10000 telegrams to the host thread with notices", "AcrossThreads/receiveQueue",
                     "AcrossThreads/lockedDeque", " locked deque", Millis, "-");
    PrintFreeAndBusy(reporter, "receive queue put + take on one thread", "OneThread/receiveQueue", "OneThread/deque",
                     " deque", Nanos, "-");
    benchmark::Shutdown();
    return 0;
}
