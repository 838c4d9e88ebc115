// Worker threads: suspended start, thread messages, quit and exit code, self-deletion.
#include "platform/loop/message_queue.h"
#include "platform/loop/win_thread.h"
#include "platform/loop/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr UINT WM_WORK = WM_USER + 1;
// The stop message carries the exit code in wParam, and the work message carries a number that
// ends up in the journal.
constexpr UINT WM_STOP = WM_USER + 2;

// A one-shot signal that notifies under its lock, so the waiter may destroy it as
// soon as Wait returns.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;

    void SetEvent()
    {
        std::lock_guard lock(mutex);
        set = true;
        cv.notify_all();
    }
    bool Wait(int ms)
    {
        std::unique_lock lock(mutex);
        // The predicate covers a signal that came before the wait as well as spurious wakeups. The
        // result is false only if the flag is still unset when the time runs out.
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set; });
    }
};

// What the threads below saw; lives on the test's stack, outlives the threads.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    Latch ended;

    void Add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class JournalThread : public CWinThread {
public:
    // Must be set between the suspended creation and the resume or delete: the overrides and even
    // the destructor use it without a null check.
    Journal* m_pJournal = nullptr;
    // Plain, unsynchronised fields are enough here because the test writes them before
    // ResumeThread and the thread reads them only afterwards.
    int m_nSetBeforeResume = 0;
    BOOL m_bInitResult = TRUE;

    JournalThread()
    {
        OnThreadMessage(WM_WORK, [this](WPARAM w, LPARAM) { m_pJournal->Add("work " + std::to_string(w)); });
        // The wParam becomes the quit code, which the base ExitInstance later returns: a stop with
        // 5 is journalled as "exit 5".
        OnThreadMessage(WM_STOP, [](WPARAM w, LPARAM) { PostQuitMessage(static_cast<int>(w)); });
    }
    ~JournalThread() override
    {
        m_pJournal->Add("deleted");
        // Signalled last, since the test may read the lines as soon as its wait returns and must
        // find "deleted" among them.
        m_pJournal->ended.SetEvent();
    }
    BOOL InitInstance() override
    {
        m_pJournal->Add("init " + std::to_string(m_nSetBeforeResume) +
                        (GetCurrentThreadId() == m_nThreadID ? " own id" : " wrong id"));
        return m_bInitResult;
    }
    BOOL PreTranslateMessage(MSG* pMsg) override
    {
        // Returning TRUE consumes the message before its handler runs, so work 99 leaves
        // "filtered" and no "work 99".
        if (pMsg->message == WM_WORK && pMsg->wParam == 99) {
            m_pJournal->Add("filtered");
            return TRUE;
        }
        return FALSE;
    }
    int ExitInstance() override
    {
        m_pJournal->Add("exit " + std::to_string(CWinThread::ExitInstance()));
        return CWinThread::ExitInstance();
    }
};

// Every test leaves no thread behind, so the process-wide counts are exact.
class WinThreadTest : public ::testing::Test {
protected:
    void SetUp() override { m_running = CWinThread::GetRunningCount(); }
    void TearDown() override { EXPECT_TRUE(CWinThread::WaitForRunningCount(m_running, 10000)); }
    std::size_t m_running = 0;
};

TEST_F(WinThreadTest, SuspendedStartRunsOnResumeAndDeletesItselfAfterQuit)
{
    Journal journal;
    // The ended count is process-wide and carries over between tests, so each test waits for its
    // own starting value plus the threads it made.
    std::size_t endedBefore = CWinThread::GetEndedCount();
    auto* t = AfxBeginThread<JournalThread>(THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    t->m_pJournal = &journal;
    // Copied while the object surely exists; the last check needs the identifier after the thread
    // has deleted itself.
    DWORD id = t->m_nThreadID;
    EXPECT_NE(id, 0u);
    // Posted while suspended: kept until the loop runs.
    EXPECT_TRUE(t->PostThreadMessage(WM_WORK, 1, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_WORK, 99, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_WORK, 2, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_STOP, 5, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_WORK, 3, 0));  // queued before the quit: handled
    t->m_nSetBeforeResume = 42;  // the thread must see this: it has not run yet
    // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
    EXPECT_EQ(t->ResumeThread(), 1u);
    // t may be gone from here on.

    ASSERT_TRUE(journal.ended.Wait(10000));
    // The latch fires inside the destructor, while the thread is still finishing. The identifier
    // is only tested once the thread counts as ended.
    ASSERT_TRUE(CWinThread::WaitForEndedCount(endedBefore + 1, 10000));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"init 42 own id", "work 1", "filtered", "work 2", "work 3",
                                                         "exit 5", "deleted"}));
    EXPECT_FALSE(PostThreadMessage(id, WM_WORK, 4, 0));
}

TEST_F(WinThreadTest, FailedInitInstanceStillRunsExitInstanceAndNoLoop)
{
    Journal journal;
    auto* t = AfxBeginThread<JournalThread>(0, 0, CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    t->m_pJournal = &journal;
    // A FALSE from InitInstance skips the loop, so the work message queued below never reaches the
    // journal, yet ExitInstance still runs and gives 0.
    t->m_bInitResult = FALSE;
    t->PostThreadMessage(WM_WORK, 1, 0);
    t->ResumeThread();
    ASSERT_TRUE(journal.ended.Wait(10000));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"init 0 own id", "exit 0", "deleted"}));
}

TEST_F(WinThreadTest, WithoutAutoDeleteTheOwnerWaitsAndPostsFailAfterTheEnd)
{
    Journal journal;
    auto* t = AfxBeginThread<JournalThread>(0, 0, CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    t->m_pJournal = &journal;
    // With auto-delete off the pointer stays valid after the thread ends, so the test can go on
    // using it and must delete it itself.
    t->m_bAutoDelete = FALSE;
    EXPECT_EQ(t->ResumeThread(), 1u);
    // The first resume already brought the suspend count to 0, so this one changes nothing.
    EXPECT_EQ(t->ResumeThread(), 0u);
    EXPECT_TRUE(t->PostThreadMessage(WM_STOP, 0, 0));
    ASSERT_TRUE(t->WaitForEnd(10000));
    EXPECT_FALSE(t->PostThreadMessage(WM_WORK, 1, 0));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"init 0 own id", "exit 0"}));
    delete t;
    // The destructor ran on the test's own thread during the delete, so no wait is needed before
    // reading the journal.
    EXPECT_EQ(journal.Lines().back(), "deleted");
}

TEST_F(WinThreadTest, DeletingANeverResumedThreadEndsItWithoutRunningIt)
{
    Journal journal;
    std::size_t endedBefore = CWinThread::GetEndedCount();
    auto* t = AfxBeginThread<JournalThread>(0, 0, CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    t->m_pJournal = &journal;
    DWORD id = t->m_nThreadID;
    // The destructor still writes to the journal, which is why the pointer was set. Neither "init"
    // nor "exit" may appear.
    delete t;
    ASSERT_TRUE(CWinThread::WaitForEndedCount(endedBefore + 1, 10000));
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{"deleted"});
    EXPECT_FALSE(PostThreadMessage(id, WM_WORK, 1, 0));
}

TEST_F(WinThreadTest, CreationFailureReturnsNull)
{
    std::size_t runningBefore = CWinThread::GetRunningCount();
    // The single forced failure is used up by the next creation, so later tests can create threads
    // again.
    CWinThread::FailNextCreates(1);
    EXPECT_EQ(AfxBeginThread<CWinThread>(0, 0, CREATE_SUSPENDED), nullptr);
    EXPECT_EQ(CWinThread::GetRunningCount(), runningBefore);
}

// A thread that makes a window with a timer in InitInstance: both run in its loop.
class TimerThread : public CWinThread {
public:
    std::atomic<int>* m_pTicks = nullptr;

    BOOL InitInstance() override
    {
        m_wnd.m_pTicks = m_pTicks;
        m_wnd.Create();
        // Created on the worker thread, so the timer messages arrive in that thread's queue and
        // are dispatched by its loop.
        m_wnd.SetTimer(7, 10);
        return TRUE;
    }
    int ExitInstance() override
    {
        // A window has to be destroyed by the thread that created it, and ExitInstance still runs
        // there.
        m_wnd.DestroyWindow();
        return CWinThread::ExitInstance();
    }

private:
    struct TickWnd : CWnd {
        std::atomic<int>* m_pTicks = nullptr;
        void OnTimer(UINT_PTR id) override
        {
            // Testing for equality posts the quit once, on the third tick; ticks one and two only
            // count.
            if (id == 7 && ++*m_pTicks == 3)
                PostQuitMessage(0);
        }
    } m_wnd;
};

TEST_F(WinThreadTest, WindowsAndTimersOfTheThreadRunInItsLoop)
{
    std::atomic<int> ticks{0};
    std::size_t endedBefore = CWinThread::GetEndedCount();
    auto* t = AfxBeginThread<TimerThread>(0, 0, CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    t->m_pTicks = &ticks;
    t->ResumeThread();
    // The counter lives on this stack and the thread has no latch, so the ended count is what
    // shows that the thread is done with it.
    ASSERT_TRUE(CWinThread::WaitForEndedCount(endedBefore + 1, 10000));
    EXPECT_EQ(ticks.load(), 3);
}

TEST_F(WinThreadTest, ManyThreadsQuitThroughTheirIdentifiersAndAllEnd)
{
    constexpr int kThreads = 50;
    std::size_t endedBefore = CWinThread::GetEndedCount();
    std::vector<DWORD> ids;
    for (int i = 0; i < kThreads; ++i) {
        auto* t = AfxBeginThread<CWinThread>(0, 0, CREATE_SUSPENDED);
        ASSERT_NE(t, nullptr);
        // Once resumed, a thread may delete itself after quitting, so only identifiers are kept,
        // not pointers.
        ids.push_back(t->m_nThreadID);
        t->ResumeThread();
    }
    // Some threads may not have reached their loop yet; the post must succeed all the same and the
    // quit must wait in the queue.
    for (DWORD id : ids)
        EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    ASSERT_TRUE(CWinThread::WaitForEndedCount(endedBefore + kThreads, 10000));
}

}  // namespace
