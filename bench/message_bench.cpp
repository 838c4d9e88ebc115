// Message queue costs, each next to a baseline doing the same hand-over without the
// queue (rounds interleaved, free cores and with the CPU hog, ratios the medians of
// the per-round pairs):
// - ping-pong between two threads' windows (two posts, two wake-ups per iteration)
//   against two threads answering each other through eventfds;
// - a burst of 1000 posts to another thread against a mutex-guarded deque with a
//   condition variable;
// - posting to the own window and dispatching it against a deque of messages, an
//   eventfd written, polled and read, and a std::function call on the same thread.
#include "bench_ratios.h"

#include "platform/loop/message_queue.h"
#include "platform/loop/window.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vexlo_bench;

constexpr WPARAM kBurst = 1000;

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
    home.DestroyWindow();
}

// Baseline: the same two hand-overs and wake-ups, a blocking eventfd read each way.
void BM_PingPongThroughEventfds(benchmark::State& state)
{
    const int there = eventfd(0, EFD_CLOEXEC);
    const int back = eventfd(0, EFD_CLOEXEC);
    std::thread peer([&] {
        std::uint64_t value = 0;
        while (read(there, &value, sizeof value) == sizeof value && value != UINT64_MAX / 2)
            (void)!write(back, &value, sizeof value);
    });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        ++sent;
        std::uint64_t value = 1;
        (void)!write(there, &value, sizeof value);
        (void)!read(back, &value, sizeof value);
    }
    const std::uint64_t stop = UINT64_MAX / 2;
    (void)!write(there, &stop, sizeof stop);
    peer.join();
    close(there);
    close(back);
    benchmark::DoNotOptimize(sent);
}

void BM_BurstToAnotherThread(benchmark::State& state)
{
    const WPARAM burst = kBurst;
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
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst);
}

// Baseline: the same burst through a mutex-guarded deque that the other thread waits
// on with a condition variable.
void BM_BurstThroughLockedDeque(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<WPARAM> items;
    bool stop = false;
    std::atomic<WPARAM> handled{0};
    std::thread peer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return stop || !items.empty(); });
            if (stop)
                return;
            while (!items.empty()) {
                items.pop_front();
                handled.fetch_add(1, std::memory_order_release);
            }
        }
    });
    WPARAM target = 0;
    for (auto _ : state) {
        target += kBurst;
        for (WPARAM i = 0; i < kBurst; ++i) {
            {
                std::lock_guard lock(mutex);
                items.push_back(i);
            }
            ready.notify_one();
        }
        while (handled.load(std::memory_order_acquire) < target)
            std::this_thread::yield();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    ready.notify_one();
    peer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst);
}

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

// Baseline: what a loop that waits on a descriptor does at the least: the message
// into a deque, an eventfd written, a poll() that finds it, the eventfd read, the
// message out of the deque, a std::function call.
void BM_DequeEventfdAndCall(benchmark::State& state)
{
    std::deque<MSG> queue;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int count = 0;
    const std::function<void(const MSG&)> handler = [&](const MSG&) { ++count; };
    for (auto _ : state) {
        queue.push_back({nullptr, WM_USER, 0, 0});
        std::uint64_t value = 1;
        (void)!write(wake, &value, sizeof value);
        pollfd ready{wake, POLLIN, 0};
        if (poll(&ready, 1, 0) == 1)
            (void)!read(wake, &value, sizeof value);
        const MSG msg = queue.front();
        queue.pop_front();
        handler(msg);
    }
    close(wake);
    benchmark::DoNotOptimize(count);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    auto realTime = [](benchmark::internal::Benchmark* b) { b->UseRealTime(); };
    RegisterInterleaved(FreeAndBusy({{"PingPong/eventfds", BM_PingPongThroughEventfds, realTime},
                                     {"PingPong/windows", BM_PingPongBetweenThreads, realTime},
                                     {"Burst/lockedDeque", BM_BurstThroughLockedDeque, realTime},
                                     {"Burst/posts", BM_BurstToAnotherThread, realTime},
                                     {"Own/dequeEventfdAndCall", BM_DequeEventfdAndCall, nullptr},
                                     {"Own/postAndDispatch", BM_PostToOwnWindowAndDispatch, nullptr}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintFreeAndBusy(reporter, "ping-pong between two threads' windows", "PingPong/windows", "PingPong/eventfds",
                     " eventfds", Micros, "-");
    PrintFreeAndBusy(reporter, "burst of 1000 posts to another thread", "Burst/posts", "Burst/lockedDeque",
                     " locked deque", Micros, "-");
    PrintFreeAndBusy(reporter, "post to the own window and dispatch", "Own/postAndDispatch",
                     "Own/dequeEventfdAndCall", " deque + eventfd + call", Nanos, "-");
    benchmark::Shutdown();
    return 0;
}
