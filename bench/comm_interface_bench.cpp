// Receive-queue throughput: telegrams put by a producer thread (as a connection
// thread does) and taken by the consumer's window thread on the arrival notices,
// as the control's pump does; and the same queue without the notices.
#include "comm/comm_interface.h"
#include "tests/support/queue_only_interface.h"
#include "telegram/telegram_kinds.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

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
    const long long batch = state.range(0);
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
BENCHMARK(BM_PutReceivedToGetNextReceivedAcrossThreads)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_QueueAloneOneThread);

}  // namespace

BENCHMARK_MAIN();
