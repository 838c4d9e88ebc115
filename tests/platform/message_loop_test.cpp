// The per-thread message queue and windows: posting from many threads, wake-ups,
// timers, nested pumps, host embedding and retired handles.
#include "platform/loop/message_queue.h"
#include "platform/base/sync.h"
#include "platform/base/tick.h"
#include "platform/loop/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window whose messages go to a function.
class FnWnd : public CWnd {
public:
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (onMessage)
            onMessage(message, wParam, lParam);
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

// A thread with a window that runs its message loop until quit.
class WindowThread {
public:
    explicit WindowThread(std::function<void(FnWnd&, UINT, WPARAM, LPARAM)> handler)
    {
        std::promise<HWND> made;
        m_thread = std::thread([this, &made, handler] {
            FnWnd wnd;
            wnd.onMessage = [&wnd, handler](UINT m, WPARAM w, LPARAM l) { handler(wnd, m, w, l); };
            wnd.Create();
            m_queue = CMessageQueue::CurrentShared();
            made.set_value(wnd.m_hWnd);
            RunMessageLoop();
            wnd.DestroyWindow();
        });
        m_hWnd = made.get_future().get();
    }
    ~WindowThread()
    {
        PostQuit();
        m_thread.join();
    }
    void PostQuit() { PostThreadMessage(m_queue->ThreadId(), WM_QUIT, 0, 0); }
    HWND hwnd() const { return m_hWnd; }
    CMessageQueue& queue() { return *m_queue; }

private:
    std::thread m_thread;
    HWND m_hWnd = nullptr;
    std::shared_ptr<CMessageQueue> m_queue;
};

bool Readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(MessageQueue, EightSendersLoseNothingDuplicateNothingAndKeepTheirOrder)
{
    constexpr int kSenders = 8;
    constexpr int kPerSender = 10000;
    std::vector<std::vector<LPARAM>> seen(kSenders);
    CEvent allSeen(false, true);
    int total = 0;
    WindowThread receiver([&](FnWnd&, UINT m, WPARAM w, LPARAM l) {
        if (m != WM_USER)
            return;
        seen[w].push_back(l);
        if (++total == kSenders * kPerSender)
            allSeen.SetEvent();
    });

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i)
                ASSERT_TRUE(PostMessage(receiver.hwnd(), WM_USER, s, i));
        });
    }
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(allSeen.Wait(30000));
    for (int s = 0; s < kSenders; ++s) {
        ASSERT_EQ(seen[s].size(), static_cast<std::size_t>(kPerSender)) << "sender " << s;
        for (int i = 0; i < kPerSender; ++i)
            ASSERT_EQ(seen[s][i], i) << "sender " << s;
    }
}

TEST(MessageQueue, PostWakesAThreadAsleepInPoll)
{
    std::promise<std::uint64_t> turnsWhenHandled;
    CMessageQueue* queue = nullptr;
    WindowThread receiver([&](FnWnd&, UINT m, WPARAM, LPARAM) {
        if (m == WM_USER)
            turnsWhenHandled.set_value(queue->TurnCount());
    });
    queue = &receiver.queue();
    ASSERT_TRUE(PostMessage(receiver.hwnd(), WM_USER, 0, 0));
    auto future = turnsWhenHandled.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // Without timers or watches the thread slept in poll with no time-out: the one
    // post woke it once (a signal could add a turn, nothing else can).
    EXPECT_LE(future.get(), 2u);
}

TEST(MessageQueue, ThreadMessagesAndQuitEndTheLoopWithItsCode)
{
    std::vector<UINT> got;
    std::promise<DWORD> id;
    std::thread t([&] {
        CMessageQueue::Current().SetThreadMessageHandler([&](const MSG& m) { got.push_back(m.message); });
        id.set_value(GetCurrentThreadId());
        int code = RunMessageLoop();
        got.push_back(static_cast<UINT>(code));
    });
    DWORD threadId = id.get_future().get();
    EXPECT_TRUE(PostThreadMessage(threadId, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessage(threadId, WM_USER + 2, 0, 0));
    EXPECT_TRUE(PostThreadMessage(threadId, WM_QUIT, 7, 0));
    t.join();
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, 7}));
    EXPECT_FALSE(PostThreadMessage(threadId, WM_USER, 0, 0));  // the thread has ended
    EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_USER, 0, 0));
}

TEST(MessageQueue, PostQuitMessageEndsNestedPumpsAndTheOuterLoop)
{
    FnWnd wnd;
    std::vector<std::string> trace;
    wnd.onMessage = [&](UINT m, WPARAM, LPARAM) {
        if (m != WM_USER)
            return;
        trace.push_back("handler");
        PostQuitMessage(3);
        BOOL done = PumpMessagesUntil([] { return false; }, 10000);
        trace.push_back(done ? "nested done" : "nested quit");
    };
    wnd.Create();
    wnd.PostMessage(WM_USER);
    EXPECT_EQ(RunMessageLoop(), 3);
    EXPECT_EQ(trace, (std::vector<std::string>{"handler", "nested quit"}));
    // The quit message is consumed: the thread can pump again.
    wnd.PostMessage(WM_USER + 5);
    bool seen = false;
    wnd.onMessage = [&](UINT m, WPARAM, LPARAM) { seen = seen || m == WM_USER + 5; };
    EXPECT_TRUE(PumpMessagesUntil([&] { return seen; }, 5000));
    wnd.DestroyWindow();
}

TEST(Timers, FireAtTheirPeriodAndStopWhenKilled)
{
    FnWnd wnd;
    int ticks = 0;
    int otherIds = 0;
    wnd.onMessage = [&](UINT m, WPARAM w, LPARAM) {
        if (m == WM_TIMER)
            (w == 1 ? ticks : otherIds)++;
    };
    ASSERT_TRUE(wnd.Create());
    ASSERT_EQ(wnd.SetTimer(1, 20), 1u);
    auto start = Clock::now();
    ASSERT_TRUE(PumpMessagesUntil([&] { return ticks >= 10; }, 10000));
    auto elapsed = Clock::now() - start;
    // Ten ticks cannot come before ten periods; each tick is due a period after the last.
    EXPECT_GE(elapsed, 10 * 20ms - 1ms);
    EXPECT_EQ(otherIds, 0);

    EXPECT_TRUE(wnd.KillTimer(1));
    EXPECT_FALSE(wnd.KillTimer(1));
    int atKill = ticks;
    PumpMessagesUntil(nullptr, 100);
    EXPECT_EQ(ticks, atKill);
    wnd.DestroyWindow();
}

TEST(Timers, NoBurstAfterAStall)
{
    FnWnd wnd;
    int ticks = 0;
    wnd.onMessage = [&](UINT m, WPARAM, LPARAM) {
        if (m == WM_TIMER && ++ticks == 1)
            Sleep(200);  // a handler that blocks for ten periods
    };
    wnd.Create();
    wnd.SetTimer(1, 20);
    ASSERT_TRUE(PumpMessagesUntil([&] { return ticks >= 1; }, 10000));
    auto afterStall = Clock::now();
    PumpMessagesUntil([&] { return ticks >= 4; }, 10000);
    // The missed ticks are owed as one, not made up in a burst: of the next three,
    // one comes at once and the others a period apart.
    EXPECT_GE(Clock::now() - afterStall, 2 * 20ms - 1ms);
    wnd.DestroyWindow();
}

TEST(Timers, SetAgainRestartsAndOnlyTheOwnThreadMaySet)
{
    FnWnd wnd;
    wnd.Create();
    EXPECT_EQ(SetTimer(wnd.m_hWnd, 1, 30000), 1u);
    EXPECT_EQ(SetTimer(wnd.m_hWnd, 1, 20), 1u);  // restarts with the new period
    int ticks = 0;
    wnd.onMessage = [&](UINT m, WPARAM, LPARAM) { ticks += m == WM_TIMER; };
    EXPECT_TRUE(PumpMessagesUntil([&] { return ticks >= 1; }, 5000));

    UINT_PTR fromOther = 99;
    BOOL killOther = TRUE;
    std::thread([&] {
        fromOther = SetTimer(wnd.m_hWnd, 2, 10);
        killOther = KillTimer(wnd.m_hWnd, 1);
    }).join();
    EXPECT_EQ(fromOther, 0u);
    EXPECT_FALSE(killOther);
    EXPECT_EQ(SetTimer(nullptr, 3, 10), 0u);
    wnd.DestroyWindow();
    EXPECT_EQ(SetTimer(wnd.m_hWnd, 1, 10), 0u);
}

TEST(Pumping, NestedPumpDispatchesLaterMessagesInOrder)
{
    FnWnd wnd;
    std::vector<std::string> trace;
    wnd.onMessage = [&](UINT m, WPARAM w, LPARAM) {
        if (m != WM_USER)
            return;
        trace.push_back("begin " + std::to_string(w));
        if (w == 0) {  // a modal loop inside a handler
            bool sawTwo = false;
            auto saw = [&] {
                sawTwo = trace.back() == "end 2";
                return sawTwo;
            };
            EXPECT_TRUE(PumpMessagesUntil(saw, 5000));
        }
        trace.push_back("end " + std::to_string(w));
    };
    wnd.Create();
    for (WPARAM i = 0; i < 3; ++i)
        wnd.PostMessage(WM_USER, i);
    PumpMessagesUntil([&] { return trace.size() == 6; }, 5000);
    EXPECT_EQ(trace, (std::vector<std::string>{"begin 0", "begin 1", "end 1", "begin 2", "end 2", "end 0"}));
    wnd.DestroyWindow();
}

// Equal messages posted in a row, singly or as a burst, are each dispatched on their
// own and keep their place among the others, also when a handler inside a run pumps
// the rest of it.
TEST(Pumping, ARunOfEqualMessagesIsDispatchedOneByOneInOrder)
{
    FnWnd wnd;
    std::vector<std::string> trace;
    bool nested = false;
    wnd.onMessage = [&](UINT m, WPARAM w, LPARAM l) {
        if (m != WM_USER)
            return;
        trace.push_back(std::to_string(w) + "." + std::to_string(l));
        if (!nested && w == 2) {
            nested = true;
            EXPECT_TRUE(PumpMessagesUntil([&] { return trace.size() == 8; }, 5000));
            trace.push_back("nested pump done");
        }
    };
    wnd.Create();
    wnd.PostMessage(WM_USER, 1, 0);
    wnd.PostMessage(WM_USER, 1, 0);
    ASSERT_TRUE(PostMessages(wnd.m_hWnd, WM_USER, 2, 0, 3));
    wnd.PostMessage(WM_USER, 2, 1);  // differs in lParam only
    ASSERT_TRUE(PostMessages(wnd.m_hWnd, WM_USER, 2, 0, 2));
    ASSERT_TRUE(PostMessages(wnd.m_hWnd, WM_USER, 3, 0, 0));  // nothing
    PumpMessagesUntil([&] { return trace.size() == 9; }, 5000);
    EXPECT_EQ(trace, (std::vector<std::string>{"1.0", "1.0", "2.0", "2.0", "2.0", "2.1", "2.0", "2.0",
                                               "nested pump done"}));
    wnd.DestroyWindow();
}

TEST(Pumping, ATimerIsNotReenteredByANestedPumpWhileOthersTick)
{
    FnWnd wnd;
    int depth = 0, maxDepth = 0, slowTicks = 0, fastTicks = 0;
    wnd.onMessage = [&](UINT m, WPARAM w, LPARAM) {
        if (m != WM_TIMER)
            return;
        if (w == 2) {
            ++fastTicks;
            return;
        }
        ++slowTicks;
        maxDepth = std::max(maxDepth, ++depth);
        int fastBefore = fastTicks;
        PumpMessagesUntil([&] { return fastTicks >= fastBefore + 3; }, 5000);  // longer than timer 1's period
        --depth;
    };
    wnd.Create();
    wnd.SetTimer(1, 10);
    wnd.SetTimer(2, 10);
    PumpMessagesUntil([&] { return slowTicks >= 3; }, 10000);
    EXPECT_EQ(maxDepth, 1);
    EXPECT_GE(fastTicks, 9);
    wnd.DestroyWindow();
}

TEST(Pumping, AWatchDispatchedByANestedPumpIsNotDispatchedAgainWithStaleReadiness)
{
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
    auto& q = CMessageQueue::Current();
    int aCalls = 0, bCalls = 0, aDepth = 0, aMaxDepth = 0;
    char c;
    q.SetWatch(a[0], POLLIN, [&](short) {
        ++aCalls;
        aMaxDepth = std::max(aMaxDepth, ++aDepth);
        // Pump without reading: the own descriptor stays readable but must not be
        // dispatched again; the other one is.
        PumpMessagesUntil([&] { return bCalls > 0; }, 5000);
        EXPECT_EQ(read(a[0], &c, 1), 1);
        --aDepth;
    });
    q.SetWatch(b[0], POLLIN, [&](short) {
        ++bCalls;
        EXPECT_EQ(read(b[0], &c, 1), 1);
    });
    // Both readable before the turn: both are in the same poll result.
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    PumpMessagesUntil([&] { return aCalls > 0 && aDepth == 0; }, 5000);
    PumpMessagesUntil(nullptr, 30);
    EXPECT_EQ(aCalls, 1);
    EXPECT_EQ(aMaxDepth, 1);
    EXPECT_EQ(bCalls, 1);  // a second call would find nothing to read
    q.RemoveWatch(a[0]);
    q.RemoveWatch(b[0]);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

TEST(Pumping, PumpUntilReturnsAtItsDeadline)
{
    auto start = Clock::now();
    EXPECT_FALSE(PumpMessagesUntil([] { return false; }, 50));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_TRUE(PumpMessagesUntil([] { return true; }, INFINITE));
}

// Right after a hand-off to another thread the loop looks again before it sleeps;
// whatever comes meanwhile, and whatever comes only after it has fallen asleep, is
// dispatched, and a thread whose partner never answers goes to sleep.
enum class Answer { postedAtOnce, descriptorAtOnce, postedLater, descriptorLater, none };

const char* AnswerName(Answer answer)
{
    switch (answer) {
    case Answer::postedAtOnce: return "postedAtOnce";
    case Answer::descriptorAtOnce: return "descriptorAtOnce";
    case Answer::postedLater: return "postedLater";
    case Answer::descriptorLater: return "descriptorLater";
    case Answer::none: break;
    }
    return "none";
}

void PrintTo(Answer answer, std::ostream* os) { *os << AnswerName(answer); }

class AfterAHandOff : public ::testing::TestWithParam<Answer> {};

// The scheduler's state of one thread of this process: 'R' running, 'S' asleep, ...
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_P(AfterAHandOff, TheAnswerIsDispatchedAndWithoutOneTheThreadSleeps)
{
    const Answer answer = GetParam();
    const bool later = answer == Answer::postedLater || answer == Answer::descriptorLater;
    const bool byDescriptor = answer == Answer::descriptorAtOnce || answer == Answer::descriptorLater;
    struct Pair {
        int fd[2] = {-1, -1};
        ~Pair()
        {
            close(fd[0]);
            close(fd[1]);
        }
    } pair;  // outlives the threads
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fd), 0);
    std::atomic<HWND> askerWnd{nullptr};
    std::promise<void> answered;
    std::atomic<pid_t> askerTid{0};
    CEvent answerNow(false, true);

    // The answering thread: on WM_USER it answers at once or once told to.
    WindowThread partner([&](FnWnd&, UINT m, WPARAM, LPARAM) {
        if (m != WM_USER || answer == Answer::none)
            return;
        if (later)
            answerNow.Wait(10000);
        if (byDescriptor) {
            const char byte = 'a';
            ASSERT_EQ(write(pair.fd[1], &byte, 1), 1);
        } else {
            PostMessage(askerWnd.load(), WM_USER + 1, 0, 0);
        }
    });
    // The asking thread: hands off, then waits in its loop for the answer.
    WindowThread asking([&](FnWnd&, UINT m, WPARAM, LPARAM) {
        if (m == WM_USER) {
            askerTid = static_cast<pid_t>(gettid());
            CMessageQueue::Current().SetWatch(pair.fd[0], POLLIN, [&](short) {
                char byte;
                ASSERT_EQ(read(pair.fd[0], &byte, 1), 1);
                CMessageQueue::Current().RemoveWatch(pair.fd[0]);
                answered.set_value();
            });
            PostMessage(partner.hwnd(), WM_USER, 0, 0);
        } else if (m == WM_USER + 1) {
            answered.set_value();
        }
    });
    askerWnd = asking.hwnd();
    ASSERT_TRUE(PostMessage(asking.hwnd(), WM_USER, 0, 0));

    auto done = answered.get_future();
    if (later || answer == Answer::none) {
        // Both threads fall asleep in poll: looking again ends by itself.
        const auto deadline = Clock::now() + 10s;
        while ((askerTid == 0 || ThreadState(askerTid) != 'S') && Clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(ThreadState(askerTid), 'S') << "the asking thread does not go to sleep";
        EXPECT_NE(done.wait_for(0s), std::future_status::ready);
        answerNow.SetEvent();
    }
    if (answer == Answer::none) {
        EXPECT_NE(done.wait_for(0s), std::future_status::ready);
    } else {
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
    asking.PostQuit();
    partner.PostQuit();
}

INSTANTIATE_TEST_SUITE_P(Answers, AfterAHandOff,
                         ::testing::Values(Answer::postedAtOnce, Answer::descriptorAtOnce, Answer::postedLater,
                                           Answer::descriptorLater, Answer::none),
                         [](const auto& info) { return std::string(AnswerName(info.param)); });

TEST(HostEmbedding, TheReadyFdSignalsWorkAndDispatchRunsIt)
{
    FnWnd wnd;
    int posted = 0, ticks = 0;
    wnd.onMessage = [&](UINT m, WPARAM, LPARAM) {
        posted += m == WM_USER;
        ticks += m == WM_TIMER;
    };
    wnd.Create();
    int fd = GetMessageQueueFd();
    EXPECT_FALSE(Readable(fd, 0));

    std::thread([&] { PostMessage(wnd.m_hWnd, WM_USER, 0, 0); }).join();
    ASSERT_TRUE(Readable(fd, 5000));
    EXPECT_TRUE(DispatchPendingMessages());
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(Readable(fd, 0));

    wnd.SetTimer(1, 20);
    ASSERT_TRUE(Readable(fd, 5000));
    DispatchPendingMessages();
    EXPECT_EQ(ticks, 1);
    wnd.KillTimer(1);
    EXPECT_FALSE(Readable(fd, 50));

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int watchCalls = 0;
    CMessageQueue::Current().SetWatch(sv[0], POLLIN, [&](short) {
        char c;
        watchCalls += read(sv[0], &c, 1) == 1;
    });
    EXPECT_FALSE(Readable(fd, 0));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_TRUE(Readable(fd, 5000));
    DispatchPendingMessages();
    EXPECT_EQ(watchCalls, 1);
    EXPECT_FALSE(Readable(fd, 0));
    // A watch with no interest is not in the set even when its peer hangs up.
    CMessageQueue::Current().UpdateWatch(sv[0], 0);
    close(sv[1]);
    EXPECT_FALSE(Readable(fd, 20));
    CMessageQueue::Current().RemoveWatch(sv[0]);
    close(sv[0]);

    PostQuitMessage(0);
    EXPECT_FALSE(DispatchPendingMessages());
    wnd.DestroyWindow();
}

TEST(Windows, PostingToARetiredHandleFailsCleanly)
{
    auto wnd = std::make_unique<FnWnd>();
    int destroys = 0, users = 0;
    wnd->onMessage = [&](UINT m, WPARAM, LPARAM) {
        destroys += m == WM_DESTROY;
        users += m == WM_USER;
    };
    wnd->Create();
    HWND hWnd = wnd->m_hWnd;
    EXPECT_TRUE(IsWindow(hWnd));
    EXPECT_TRUE(PostMessage(hWnd, WM_USER, 0, 0));  // queued, then the window goes
    wnd->SetTimer(1, 10);
    EXPECT_TRUE(wnd->DestroyWindow());
    EXPECT_EQ(destroys, 1);
    EXPECT_FALSE(wnd->DestroyWindow());
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_FALSE(PostMessage(hWnd, WM_USER, 0, 0));
    PumpMessagesUntil(nullptr, 50);
    EXPECT_EQ(users, 0);  // the queued message was dropped with the window
    wnd.reset();
    EXPECT_FALSE(PostMessage(hWnd, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessage(nullptr, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessage(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
}

// The window a burst of messages goes to is remembered between them; a window that a
// handler destroys, or one that another object takes over, is not.
TEST(Windows, MessagesBehindADestroyedOrSubclassedWindowFindItsCurrentState)
{
    auto first = std::make_unique<FnWnd>();
    int toFirst = 0;
    first->onMessage = [&](UINT m, WPARAM w, LPARAM) {
        if (m != WM_USER)
            return;
        ++toFirst;
        if (w == 1)
            first->DestroyWindow();  // inside its own handler
    };
    first->Create();
    const HWND retired = first->m_hWnd;
    for (WPARAM w = 0; w < 4; ++w)
        EXPECT_TRUE(PostMessage(retired, WM_USER, w, 0));
    PumpMessagesUntil(nullptr, 50);
    EXPECT_EQ(toFirst, 2);  // the two behind the end were dropped
    first.reset();

    FnWnd original, replacement;
    int toOriginal = 0, toReplacement = 0;
    original.onMessage = [&](UINT m, WPARAM, LPARAM) { toOriginal += m == WM_USER; };
    replacement.onMessage = [&](UINT m, WPARAM, LPARAM) { toReplacement += m == WM_USER; };
    original.Create();
    const HWND hWnd = original.m_hWnd;
    original.PostMessage(WM_USER);
    PumpMessagesUntil([&] { return toOriginal == 1; }, 5000);
    ASSERT_TRUE(replacement.SubclassWindow(hWnd));
    EXPECT_TRUE(PostMessage(hWnd, WM_USER, 0, 0));
    PumpMessagesUntil([&] { return toReplacement == 1; }, 5000);
    EXPECT_EQ(toOriginal, 1);
    EXPECT_EQ(toReplacement, 1);
    replacement.DestroyWindow();
}

TEST(Windows, AWindowOfAnEndedThreadRefusesPostsAndNoOtherThreadMayDestroyIt)
{
    FnWnd* wnd = nullptr;
    std::unique_ptr<FnWnd> keep;
    std::thread([&] {
        keep = std::make_unique<FnWnd>();
        keep->Create();
        wnd = keep.get();
    }).join();
    EXPECT_FALSE(PostMessage(wnd->m_hWnd, WM_USER, 0, 0));
    EXPECT_FALSE(DestroyWindow(wnd->m_hWnd));
    EXPECT_FALSE(wnd->DestroyWindow());
    keep.reset();  // unregisters quietly
}

TEST(Windows, CloseDestroysByDefaultAndCommandReachesOnCommand)
{
    struct CommandWnd : CWnd {
        std::vector<WPARAM> commands;
        bool destroyed = false;
        BOOL OnCommand(WPARAM w, LPARAM) override
        {
            commands.push_back(w);
            return TRUE;
        }
        void OnDestroy() override { destroyed = true; }
    } wnd;
    wnd.Create();
    wnd.PostMessage(WM_COMMAND, 32768);
    wnd.PostMessage(WM_CLOSE);
    PumpMessagesUntil([&] { return wnd.destroyed; }, 5000);
    EXPECT_EQ(wnd.commands, std::vector<WPARAM>{32768});
    EXPECT_EQ(wnd.m_hWnd, nullptr);
}

}  // namespace
