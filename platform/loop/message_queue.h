// The per-thread message queue: posted messages, window timers and descriptor
// watches, all waited on with one poll() per loop turn. Post() and the thread-id
// lookup are safe from any thread; everything else only on the queue's own thread.
#pragma once

#include "platform/base/sync.h"  // INFINITE
#include "platform/base/types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>

// Window handle: an opaque number that is never reused, so a stale handle simply
// names no window.
struct HWND__;
using HWND = HWND__*;

struct MSG {
    HWND hwnd;  // null: a thread message
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

// Identifier of the calling thread (small numbers, never reused within a process).
DWORD GetCurrentThreadId();

// WARNING: apart from Post(), ThreadId(), TurnCount() and FromThreadId(), a queue is
// used only on the thread it belongs to. Other threads keep it alive through a shared_ptr and reach
// it only by posting; when its thread ends the queue is closed and posts fail.
class CMessageQueue {
public:
    using Clock = std::chrono::steady_clock;
    using WatchHandler = std::function<void(short revents)>;
    using ThreadMessageHandler = std::function<void(const MSG&)>;

    // The calling thread's queue, created on first use.
    static CMessageQueue& Current();
    static std::shared_ptr<CMessageQueue> CurrentShared();
    // The queue of a live thread by its identifier; null when there is none.
    static std::shared_ptr<CMessageQueue> FromThreadId(DWORD threadId);
    // A queue for a thread that does not run yet (a worker thread created suspended):
    // messages posted to it wait until that thread adopts it with AdoptForThisThread.
    static std::shared_ptr<CMessageQueue> CreateForNewThread();
    static void AdoptForThisThread(std::shared_ptr<CMessageQueue> queue);

    ~CMessageQueue();
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    DWORD ThreadId() const { return m_threadId; }

    // The queue's thread is ending: later posts fail and what is still queued is
    // dropped. Runs by itself when a thread that has a queue ends.
    void Close();

    // Any thread. Appends the message and wakes the queue's thread. FALSE only when
    // the queue's thread has ended; a message is never dropped otherwise.
    BOOL Post(const MSG& msg);
    // The same as count Posts of msg, with one lock and at most one wake-up.
    BOOL Post(const MSG& msg, std::size_t count);

    // Running the loop (own thread). Every pump may be entered again from a handler,
    // as a modal dialog does; a watch or timer whose handler is running is left out
    // of nested pumps, so no handler is ever re-entered by its own source.
    //
    // Run: until the quit message; returns its exit code.
    int Run();
    // Until done() is true (TRUE) or the time is up or the quit message came (FALSE).
    // A null done pumps for the whole time. INFINITE waits without a deadline.
    BOOL PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
    // For hosts with their own event loop: a descriptor that is readable while the
    // thread has work (a message, a ready watch, a due timer); when it is, call
    // DispatchPending, which does one turn without blocking. Level-triggered.
    // DispatchPending returns FALSE when that turn took the quit message.
    int GetReadyFd();
    BOOL DispatchPending();
    // TRUE once the quit message has been taken and the outermost pump has not yet
    // returned.
    bool QuitReceived() const { return m_quit; }
    // Loop turns that have returned from poll (a wake-up counter for idleness tests).
    // Any thread.
    std::uint64_t TurnCount() const { return m_turns.load(std::memory_order_relaxed); }
    // The calling thread's turn count, or nothing when the thread has no queue (makes
    // none): work done in one turn can be told from work of the next one.
    static std::optional<std::uint64_t> CurrentTurn();

    // Thread messages (hwnd null, other than WM_QUIT) go here; without a handler
    // they are dropped.
    void SetThreadMessageHandler(ThreadMessageHandler handler) { m_threadHandler = std::move(handler); }

    // Window timers: WM_TIMER with wParam = id to hwnd every period. Setting an
    // existing (hwnd, id) again restarts it with the new period. Periods below
    // 10 ms are raised to 10 ms.
    void SetTimer(HWND hwnd, UINT_PTR id, UINT periodMs);
    BOOL KillTimer(HWND hwnd, UINT_PTR id);
    void KillTimers(HWND hwnd);

    // Descriptor watches (poll events POLLIN, POLLOUT, POLLPRI, POLLRDHUP). A watch
    // with events 0 stays registered but is left out of poll entirely, because poll
    // reports hang-ups even for descriptors that asked for nothing.
    // SetWatch replaces any watch of the descriptor (handler and events).
    void SetWatch(int fd, short events, WatchHandler handler);
    void UpdateWatch(int fd, short events);
    void RemoveWatch(int fd);

private:
    struct Timer;
    struct Watch;

    explicit CMessageQueue(DWORD threadId);
    void Turn(int timeoutMs);
    int TimeUntilNextTimer(Clock::time_point now) const;
    void DrainWake();
    // TRUE when it dispatched anything.
    bool DispatchPosted();
    void Dispatch(const MSG& msg);
    void DispatchWatches(const std::vector<std::pair<std::shared_ptr<Watch>, short>>& ready,
                         std::uint64_t turn);
    void FireDueTimers();
    void SyncEpoll(Watch& watch);
    void ArmTimerFd();

    const DWORD m_threadId;
    const int m_wakeFd;  // eventfd: written by Post, read by the loop

    // Equal messages posted one after the other are kept as one entry with a count;
    // each of them is still dispatched on its own, in order. A burst of notices then
    // takes no memory per notice.
    struct PostedRun {
        MSG msg;
        std::size_t count;
    };
    std::mutex m_mutex;  // guards m_posted, m_nPosted and m_closed
    std::deque<PostedRun> m_posted;
    std::size_t m_nPosted = 0;  // messages in m_posted
    bool m_closed = false;
    // Set by the first Post after a wake-up, so a burst of posts costs one write.
    std::atomic<bool> m_wakePending{false};

    // Own thread only from here on.
    std::vector<std::shared_ptr<Timer>> m_timers;   // unsorted: there are few
    std::vector<std::shared_ptr<Watch>> m_watches;  // linear search: there are few
    ThreadMessageHandler m_threadHandler;
    bool m_quit = false;
    int m_exitCode = 0;
    int m_depth = 0;  // pumps active on the stack
    std::atomic<std::uint64_t> m_turns{0};

    // Host embedding, made on first GetReadyFd: an epoll set mirroring the poll set,
    // with a timerfd for the earliest timer.
    int m_epollFd = -1;
    int m_timerFd = -1;
};

// Shorthands for the calling thread's queue.
int RunMessageLoop();
BOOL PumpMessagesUntil(const std::function<bool()>& done, DWORD timeoutMs);
int GetMessageQueueFd();
BOOL DispatchPendingMessages();

// Posts WM_QUIT with the exit code to the calling thread's queue.
void PostQuitMessage(int exitCode);

// Posts a thread message; FALSE when no live thread has that identifier.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
