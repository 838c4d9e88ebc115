// Message queue costs: latency of a message posted to another thread's window
// (ping-pong, so each iteration is two posts and two wake-ups), throughput of a
// burst from one thread to another, and posting to the own window.
#include "platform/loop/message_queue.h"
#include "platform/loop/window.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// A window whose messages run a function.
class FnWnd : public CWnd {
public:
    std::function<void(UINT, WPARAM)> onMessage;
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override
    {
        if (onMessage && m == WM_USER)
            onMessage(m, w);
        return CWnd::WindowProc(m, w, l);
    }
};

// A thread with a window; handler runs in that thread for every WM_USER.
class PeerThread {
public:
    explicit PeerThread(std::function<void(WPARAM)> handler)
    {
        std::promise<std::pair<HWND, DWORD>> made;
        m_thread = std::thread([&made, handler] {
            FnWnd wnd;
            wnd.onMessage = [handler](UINT, WPARAM w) { handler(w); };
            wnd.Create();
            made.set_value({wnd.m_hWnd, GetCurrentThreadId()});
            RunMessageLoop();
            wnd.DestroyWindow();
        });
        std::tie(m_hWnd, m_threadId) = made.get_future().get();
    }
    ~PeerThread()
    {
        PostThreadMessage(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    HWND hwnd() const { return m_hWnd; }

private:
    std::thread m_thread;
    HWND m_hWnd = nullptr;
    DWORD m_threadId = 0;
};

void BM_PingPongBetweenThreads(benchmark::State& state)
{
    FnWnd home;
    home.Create();
    std::atomic<HWND> back{home.m_hWnd};
    PeerThread peer([&](WPARAM w) { PostMessage(back.load(), WM_USER, w, 0); });
    WPARAM received = 0;
    home.onMessage = [&](UINT, WPARAM w) { received = w; };
    WPARAM sent = 0;
    for (auto _ : state) {
        PostMessage(peer.hwnd(), WM_USER, ++sent, 0);
        PumpMessagesUntil([&] { return received == sent; }, INFINITE);
    }
    state.SetLabel("one iteration = two posts, two wake-ups");
    home.DestroyWindow();
}
BENCHMARK(BM_PingPongBetweenThreads)->UseRealTime();

void BM_BurstToAnotherThread(benchmark::State& state)
{
    const auto burst = static_cast<WPARAM>(state.range(0));
    std::atomic<WPARAM> handled{0};
    PeerThread peer([&](WPARAM) { handled.fetch_add(1, std::memory_order_release); });
    WPARAM target = 0;
    for (auto _ : state) {
        target += burst;
        for (WPARAM i = 0; i < burst; ++i)
            PostMessage(peer.hwnd(), WM_USER, i, 0);
        while (handled.load(std::memory_order_acquire) < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BurstToAnotherThread)->Arg(1000)->UseRealTime();

void BM_PostToOwnWindowAndDispatch(benchmark::State& state)
{
    FnWnd wnd;
    wnd.Create();
    int count = 0;
    wnd.onMessage = [&](UINT, WPARAM) { ++count; };
    for (auto _ : state) {
        wnd.PostMessage(WM_USER);
        DispatchPendingMessages();
    }
    benchmark::DoNotOptimize(count);
    wnd.DestroyWindow();
}
BENCHMARK(BM_PostToOwnWindowAndDispatch);

}  // namespace

BENCHMARK_MAIN();
