// The per-thread reactor: one poll() per turn on the wake-up eventfd, the watched
// descriptors and the earliest timer; then posted messages, ready watches and due
// timers are dispatched, in that order.
#include "platform/loop/message_queue.h"

#include "platform/base/sync.h"
#include "platform/loop/window.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <system_error>
#include <unordered_map>

struct CMessageQueue::Timer {
    HWND hwnd;
    UINT_PTR id;
    Clock::duration period;
    Clock::time_point due;
    bool busy = false;  // its WM_TIMER handler is running
};

struct CMessageQueue::Watch {
    int fd;
    short events;
    WatchHandler handler;
    bool busy = false;     // its handler is running
    bool removed = false;  // a dispatch still holding it must not call it
    bool inEpoll = false;
    std::uint64_t lastTurn = 0;  // turn in which it was last dispatched
};

namespace {

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;
// When the calling thread last handed work to another thread or was handed some: an
// answer is then likely within microseconds (see LookAgainBeforeSleeping).
thread_local CMessageQueue::Clock::time_point t_handOff{};

// Thread identifier -> queue, for PostThreadMessage. Never destroyed, so threads
// that end during process exit still find it.
struct ThreadRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::weak_ptr<CMessageQueue>> queues;
};
ThreadRegistry& Threads()
{
    static auto* registry = new ThreadRegistry;
    return *registry;
}

void Register(const std::shared_ptr<CMessageQueue>& queue)
{
    std::lock_guard lock(Threads().mutex);
    Threads().queues[queue->ThreadId()] = queue;
}

void ReadCounter(int fd)
{
    std::uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

int MillisecondsUntil(CMessageQueue::Clock::time_point due, CMessageQueue::Clock::time_point now)
{
    if (due <= now)
        return 0;
    // Round up: waking a little early would only cost an empty turn.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

// Owns the calling thread's queue; closes it when the thread ends.
struct QueueHolder {
    std::shared_ptr<CMessageQueue> queue;
    ~QueueHolder()
    {
        if (queue)
            queue->Close();
    }
};
namespace {
thread_local QueueHolder t_holder;
}

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

CMessageQueue::CMessageQueue(DWORD threadId)
    : m_threadId(threadId), m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CMessageQueue::~CMessageQueue()
{
    close(m_wakeFd);
    if (m_epollFd >= 0)
        close(m_epollFd);
    if (m_timerFd >= 0)
        close(m_timerFd);
}

CMessageQueue& CMessageQueue::Current() { return *CurrentShared(); }

std::shared_ptr<CMessageQueue> CMessageQueue::CurrentShared()
{
    if (!t_holder.queue) {
        t_holder.queue.reset(new CMessageQueue(GetCurrentThreadId()));
        Register(t_holder.queue);
    }
    return t_holder.queue;
}

std::optional<std::uint64_t> CMessageQueue::CurrentTurn()
{
    if (!t_holder.queue)
        return std::nullopt;
    return t_holder.queue->TurnCount();
}

std::shared_ptr<CMessageQueue> CMessageQueue::FromThreadId(DWORD threadId)
{
    std::lock_guard lock(Threads().mutex);
    auto it = Threads().queues.find(threadId);
    return it == Threads().queues.end() ? nullptr : it->second.lock();
}

std::shared_ptr<CMessageQueue> CMessageQueue::CreateForNewThread()
{
    std::shared_ptr<CMessageQueue> queue(new CMessageQueue(g_nextThreadId.fetch_add(1)));
    Register(queue);
    return queue;
}

void CMessageQueue::AdoptForThisThread(std::shared_ptr<CMessageQueue> queue)
{
    t_threadId = queue->ThreadId();
    t_holder.queue = std::move(queue);
}

void CMessageQueue::Close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_posted.clear();  // as on the original platform: what a dead thread had queued is gone
        m_nPosted = 0;
    }
    std::lock_guard lock(Threads().mutex);
    auto it = Threads().queues.find(m_threadId);
    if (it != Threads().queues.end() && it->second.lock().get() == this)
        Threads().queues.erase(it);
}

namespace {
bool SameMessage(const MSG& a, const MSG& b)
{
    return a.hwnd == b.hwnd && a.message == b.message && a.wParam == b.wParam && a.lParam == b.lParam;
}
}  // namespace

BOOL CMessageQueue::Post(const MSG& msg) { return Post(msg, 1); }

BOOL CMessageQueue::Post(const MSG& msg, std::size_t count)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return FALSE;
        if (count == 0)
            return TRUE;
        if (!m_posted.empty() && SameMessage(m_posted.back().msg, msg))
            m_posted.back().count += count;
        else
            m_posted.push_back({msg, count});
        m_nPosted += count;
    }
    if (t_threadId != m_threadId)
        t_handOff = Clock::now();
    // The loop clears the flag before it takes the messages, so a post that finds
    // it set is sure to be seen by the turn that is under way.
    if (count > 0 && !m_wakePending.exchange(true)) {
        std::uint64_t one = 1;
        while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return TRUE;
}

// ---- pumps ----

namespace {
// Counts a pump on the stack; the outermost one to return forgets the quit message.
struct PumpDepth {
    int& depth;
    bool& quit;
    PumpDepth(int& d, bool& q) : depth(d), quit(q) { ++depth; }
    ~PumpDepth()
    {
        if (--depth == 0)
            quit = false;
    }
};
}  // namespace

int CMessageQueue::Run()
{
    PumpDepth depth(m_depth, m_quit);
    while (!m_quit)
        Turn(-1);
    return m_exitCode;
}

BOOL CMessageQueue::PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    PumpDepth depth(m_depth, m_quit);
    const bool forever = timeoutMs == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        if (done && done())
            return TRUE;
        if (m_quit)
            return FALSE;
        int wait = -1;
        if (!forever) {
            wait = MillisecondsUntil(deadline, Clock::now());
            if (wait == 0) {
                Turn(0);  // what is pending at the deadline still counts
                return done && done() ? TRUE : FALSE;
            }
        }
        Turn(wait);
    }
}

int CMessageQueue::GetReadyFd()
{
    if (m_epollFd >= 0)
        return m_epollFd;
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_epollFd < 0 || m_timerFd < 0)
        throw std::system_error(errno, std::generic_category(), "epoll/timerfd");
    for (int fd : {m_wakeFd, m_timerFd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    for (auto& w : m_watches)
        SyncEpoll(*w);
    ArmTimerFd();
    return m_epollFd;
}

BOOL CMessageQueue::DispatchPending()
{
    PumpDepth depth(m_depth, m_quit);
    Turn(0);
    return m_quit ? FALSE : TRUE;
}

// ---- one turn ----

namespace {

using Clock = CMessageQueue::Clock;

// Looking again before sleeping. Right after a thread has posted to another thread,
// or dispatched a message posted to it, the answer usually follows within
// microseconds (the peer's reply to the record just written, the report of the
// connection thread), and being woken from poll() costs more than that on some
// machines. So for up to kLookAgainFor after such a hand-off the thread polls
// without sleeping; an idle thread, and one that only had timers or socket events,
// sleeps at once.
//
// The looking cannot hold up the thread that was just woken: every round gives the
// CPU away with sched_yield(), which puts this thread behind every other runnable
// thread of its CPU (SCHED_OTHER), so a woken thread queued here runs before the next
// look; one queued on another CPU does not wait for this one at all. It costs this
// thread itself, though: on a crowded CPU one yield can keep it off for a whole time
// slice. A yield that kept it off longer than looking would have lasted shows a
// crowded CPU, and then no thread of the process looks again for a pause: there,
// sleeping in poll() and being woken is the faster way back to the CPU. The pause
// doubles while the crowding goes on (at most one lost slice per kLongestPause) and
// starts short again after a quiet spell.
constexpr auto kLookAgainFor = std::chrono::microseconds(50);
constexpr auto kShortestPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(50);
// Shared by all threads of the process, in Clock ticks; races only blur the pause.
std::atomic<Clock::rep> g_crowdedAt{0};
std::atomic<Clock::rep> g_pause{0};

bool Crowded(Clock::time_point now)
{
    return now.time_since_epoch().count() < g_crowdedAt.load(std::memory_order_relaxed) +
                                                g_pause.load(std::memory_order_relaxed);
}

void NoteCrowded(Clock::time_point now)
{
    const Clock::rep at = now.time_since_epoch().count();
    const Clock::rep last = g_crowdedAt.load(std::memory_order_relaxed);
    const Clock::rep pause = g_pause.load(std::memory_order_relaxed);
    const bool goesOn = at - last < 3 * pause;  // crowded again soon after the last pause
    const Clock::duration next = goesOn ? std::min<Clock::duration>(Clock::duration(2 * pause), kLongestPause)
                                        : Clock::duration(kShortestPause);
    g_pause.store(next.count(), std::memory_order_relaxed);
    g_crowdedAt.store(at, std::memory_order_relaxed);
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// CPUs the process may run on, counted once.
int UsableCpus()
{
    static const int count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            return 1;
        return std::max(1, CPU_COUNT(&set));
    }();
    return count;
}

// Threads of the whole machine that run or wait to run, the caller included: the
// fourth field of /proc/loadavg ("running/total"), which the kernel counts when it is
// read. -1 when it cannot be read.
// Opened for each reading: a library keeps no descriptor of its own open for good.
int RunnableThreads()
{
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    // "0.52 0.58 0.59 3/467 12345": the number in front of the slash.
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr)
        return -1;
    const char* digits = slash;
    while (digits > text && digits[-1] >= '0' && digits[-1] <= '9')
        --digits;
    return digits == slash ? -1 : std::atoi(digits);
}

// Whether some CPU is idle: fewer threads running or waiting to run than CPUs. Where
// none is, every look that yields hands the CPU to a thread that waits for it, often
// for a whole time slice, and the thread it woke is better served by a plain sleep.
// Asked at most once per kIdleCheckEvery in the whole process (a read of
// /proc/loadavg costs a few microseconds); where the count cannot be read, the
// yield's own timing (NoteCrowded) is the only guard.
constexpr auto kIdleCheckEvery = std::chrono::milliseconds(1);
std::atomic<Clock::rep> g_idleCheckedAt{0};
std::atomic<bool> g_someCpuIdle{true};

bool SomeCpuIdle(Clock::time_point now)
{
    const Clock::rep at = now.time_since_epoch().count();
    const Clock::rep checked = g_idleCheckedAt.load(std::memory_order_relaxed);
    if (checked != 0 && at - checked < Clock::duration(kIdleCheckEvery).count())
        return g_someCpuIdle.load(std::memory_order_relaxed);
    const int runnable = RunnableThreads();
    const bool idle = runnable < 0 || runnable < UsableCpus();
    g_someCpuIdle.store(idle, std::memory_order_relaxed);
    g_idleCheckedAt.store(at, std::memory_order_relaxed);
    return idle;
}

// poll() without sleeping until a descriptor is ready or the moment is over; the
// number of ready descriptors as poll() gives it (0: none, sleep now).
int LookAgainBeforeSleeping(std::vector<pollfd>& fds, int waitMs)
{
    const Clock::time_point now = Clock::now();
    Clock::time_point until = t_handOff + kLookAgainFor;
    if (waitMs >= 0)
        until = std::min(until, now + std::chrono::milliseconds(waitMs));
    if (until <= now || Crowded(now) || !SomeCpuIdle(now))
        return 0;
    for (;;) {
        const int n = poll(fds.data(), fds.size(), 0);
        const Clock::time_point before = Clock::now();
        if (n != 0 || before >= until)
            return n;
        sched_yield();
        const Clock::time_point after = Clock::now();
        if (after - before > kLookAgainFor) {
            NoteCrowded(after);
            return poll(fds.data(), fds.size(), 0);
        }
        for (int i = 0; i < 8; ++i)
            CpuRelax();
    }
}

}  // namespace

void CMessageQueue::Turn(int timeoutMs)
{
    int wait = timeoutMs;
    {
        // A nested pump may find messages whose wake-up the outer turn has consumed.
        std::lock_guard lock(m_mutex);
        if (!m_posted.empty())
            wait = 0;
    }
    int timerWait = TimeUntilNextTimer(Clock::now());
    if (timerWait >= 0 && (wait < 0 || timerWait < wait))
        wait = timerWait;

    // Local vectors: a handler may pump again, and the nested turn builds its own.
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled;
    fds.reserve(m_watches.size() + 1);
    polled.reserve(m_watches.size());
    fds.push_back({m_wakeFd, POLLIN, 0});
    for (auto& w : m_watches) {
        if (w->events != 0 && !w->busy) {
            fds.push_back({w->fd, w->events, 0});
            polled.push_back(w);
        }
    }

    // Nothing to do: sleep in poll(), right after a hand-off only once a short look
    // found nothing.
    const Clock::time_point start = Clock::now();
    int n = wait == 0 ? 0 : LookAgainBeforeSleeping(fds, wait);
    if (n == 0) {
        if (wait > 0)  // what is left of it
            wait = MillisecondsUntil(start + std::chrono::milliseconds(wait), Clock::now());
        n = poll(fds.data(), fds.size(), wait);
    }
    std::uint64_t turn = m_turns.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n < 0)
        return;  // EINTR: the pump decides whether to go on

    if (fds[0].revents & POLLIN)
        DrainWake();
    if (m_timerFd >= 0)
        ReadCounter(m_timerFd);

    if (DispatchPosted())
        t_handOff = Clock::now();
    if (!m_quit) {
        std::vector<std::pair<std::shared_ptr<Watch>, short>> ready;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents)
                ready.emplace_back(polled[i - 1], fds[i].revents);
        }
        DispatchWatches(ready, turn);
    }
    if (!m_quit)
        FireDueTimers();
    ArmTimerFd();  // also after a quit: an embedding host must still see due timers
}

int CMessageQueue::TimeUntilNextTimer(Clock::time_point now) const
{
    int wait = -1;
    for (auto& t : m_timers) {
        if (t->busy)
            continue;
        int ms = MillisecondsUntil(t->due, now);
        if (wait < 0 || ms < wait)
            wait = ms;
    }
    return wait;
}

void CMessageQueue::DrainWake()
{
    ReadCounter(m_wakeFd);
    m_wakePending.store(false);
}

bool CMessageQueue::DispatchPosted()
{
    bool any = false;
    // Only what was there when the turn began: a handler that keeps posting to its
    // own thread must not starve the descriptors and timers.
    std::size_t count;
    {
        std::lock_guard lock(m_mutex);
        count = m_nPosted;
    }
    while (count-- > 0 && !m_quit) {
        MSG msg;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty())
                return any;  // a nested pump took them
            PostedRun& front = m_posted.front();
            msg = front.msg;
            --m_nPosted;
            if (--front.count == 0)
                m_posted.pop_front();
        }
        any = true;
        Dispatch(msg);
    }
    return any;
}

void CMessageQueue::Dispatch(const MSG& msg)
{
    if (msg.hwnd) {
        DispatchToWindow(msg);  // FALSE: the window is gone, the message with it
    } else if (msg.message == WM_QUIT) {
        m_quit = true;
        m_exitCode = static_cast<int>(msg.wParam);
    } else if (m_threadHandler) {
        auto handler = m_threadHandler;  // the handler may replace itself
        handler(msg);
    }
}

void CMessageQueue::DispatchWatches(const std::vector<std::pair<std::shared_ptr<Watch>, short>>& ready,
                                    std::uint64_t turn)
{
    for (auto& [w, revents] : ready) {
        // Skip what an earlier handler of this turn removed or switched off, and what
        // a nested pump has dispatched since our poll: that readiness is stale.
        if (w->removed || w->busy || w->events == 0 || w->lastTurn > turn)
            continue;
        if (revents & POLLNVAL) {  // closed without RemoveWatch: drop it, don't spin
            RemoveWatch(w->fd);
            continue;
        }
        short relevant = revents & (w->events | POLLERR | POLLHUP);
        if (relevant == 0)
            continue;
        w->lastTurn = turn;
        w->busy = true;
        w->handler(relevant);
        w->busy = false;
        if (m_quit)
            return;
    }
}

void CMessageQueue::FireDueTimers()
{
    const auto now = Clock::now();
    for (;;) {
        std::shared_ptr<Timer> t;
        for (auto& c : m_timers) {
            if (!c->busy && c->due <= now) {
                t = c;
                break;
            }
        }
        if (!t)
            return;
        // Reschedule first: the handler may restart or kill the timer, or pump.
        t->due += t->period;
        if (t->due <= now)
            t->due = now + t->period;  // fell behind: no burst of catch-up ticks
        t->busy = true;
        BOOL delivered = DispatchToWindow({t->hwnd, WM_TIMER, t->id, 0});
        t->busy = false;
        if (!delivered)
            std::erase(m_timers, t);  // its window is gone
        if (m_quit)
            return;
    }
}

// ---- timers ----

void CMessageQueue::SetTimer(HWND hwnd, UINT_PTR id, UINT periodMs)
{
    auto period = std::chrono::milliseconds(std::max<UINT>(periodMs, 10));
    auto due = Clock::now() + period;
    auto it = std::find_if(m_timers.begin(), m_timers.end(),
                           [&](auto& t) { return t->hwnd == hwnd && t->id == id; });
    if (it != m_timers.end()) {
        (*it)->period = period;
        (*it)->due = due;
    } else {
        m_timers.push_back(std::make_shared<Timer>(Timer{hwnd, id, period, due}));
    }
    ArmTimerFd();
}

BOOL CMessageQueue::KillTimer(HWND hwnd, UINT_PTR id)
{
    auto removed = std::erase_if(m_timers, [&](auto& t) { return t->hwnd == hwnd && t->id == id; });
    ArmTimerFd();
    return removed ? TRUE : FALSE;
}

void CMessageQueue::KillTimers(HWND hwnd)
{
    std::erase_if(m_timers, [&](auto& t) { return t->hwnd == hwnd; });
    ArmTimerFd();
}

void CMessageQueue::ArmTimerFd()
{
    if (m_timerFd < 0)
        return;
    itimerspec when{};
    std::optional<Clock::time_point> earliest;
    for (auto& t : m_timers) {
        if (!t->busy && (!earliest || t->due < *earliest))
            earliest = t->due;
    }
    if (earliest) {
        // steady_clock is CLOCK_MONOTONIC, the timerfd's clock.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest->time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // all zero would disarm
    }
    timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

// ---- watches ----

void CMessageQueue::SetWatch(int fd, short events, WatchHandler handler)
{
    RemoveWatch(fd);
    auto w = std::make_shared<Watch>(Watch{fd, events, std::move(handler)});
    m_watches.push_back(w);
    SyncEpoll(*w);
}

void CMessageQueue::UpdateWatch(int fd, short events)
{
    for (auto& w : m_watches) {
        if (w->fd == fd) {
            w->events = events;
            SyncEpoll(*w);
            return;
        }
    }
}

void CMessageQueue::RemoveWatch(int fd)
{
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        if ((*it)->fd == fd) {
            (*it)->removed = true;
            SyncEpoll(**it);
            m_watches.erase(it);
            return;
        }
    }
}

void CMessageQueue::SyncEpoll(Watch& w)
{
    if (m_epollFd < 0)
        return;
    // Like the poll set: no entry without interest, since epoll, too, always
    // reports hang-ups.
    bool wanted = w.events != 0 && !w.removed;
    if (wanted) {
        epoll_event ev{};
        ev.events = static_cast<std::uint32_t>(static_cast<unsigned short>(w.events));  // same bits as poll
        epoll_ctl(m_epollFd, w.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd, &ev);
        w.inEpoll = true;
    } else if (w.inEpoll) {
        epoll_ctl(m_epollFd, EPOLL_CTL_DEL, w.fd, nullptr);
        w.inEpoll = false;
    }
}

// ---- shorthands ----

int RunMessageLoop() { return CMessageQueue::Current().Run(); }

BOOL PumpMessagesUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    return CMessageQueue::Current().PumpUntil(done, timeoutMs);
}

int GetMessageQueueFd() { return CMessageQueue::Current().GetReadyFd(); }

BOOL DispatchPendingMessages() { return CMessageQueue::Current().DispatchPending(); }

void PostQuitMessage(int exitCode)
{
    CMessageQueue::Current().Post({nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto queue = CMessageQueue::FromThreadId(threadId);
    return queue ? queue->Post({nullptr, message, wParam, lParam}) : FALSE;
}
