// Worker threads on POSIX threads, detached: the object, not a join, marks the end.
#include "platform/loop/win_thread.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/base/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace {

struct ThreadCounts {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t ended = 0;
};
ThreadCounts& Counts()
{
    static auto* counts = new ThreadCounts;  // never destroyed: threads may end during exit
    return *counts;
}

void NoteEnded()
{
    std::lock_guard lock(Counts().mutex);
    --Counts().running;
    ++Counts().ended;
    Counts().changed.notify_all();  // under the lock: a waiter may return at once
}

std::atomic<int> g_failNextCreates{0};

}  // namespace

// Where a suspended thread waits. Shared with the thread, so that deleting a thread
// object that was never resumed lets the thread go without touching the object.
struct StartGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
    bool abandoned = false;

    void Open(bool abandon)
    {
        std::lock_guard lock(mutex);
        go = true;
        abandoned = abandon;
        cv.notify_all();
    }
    // FALSE: the object is gone, the thread must end at once.
    bool Wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return go; });
        return !abandoned;
    }
};

namespace {
struct StartParams {
    CWinThread* thread;
    std::shared_ptr<StartGate> gate;
    std::shared_ptr<CMessageQueue> queue;
};
}  // namespace

CWinThread::CWinThread() = default;

CWinThread::~CWinThread()
{
    if (m_bSuspended && m_gate)
        m_gate->Open(true);  // never resumed: release the thread without running it
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize)
{
    if (m_bStarted)
        return FALSE;
    int fail = g_failNextCreates.load();
    while (fail > 0 && !g_failNextCreates.compare_exchange_weak(fail, fail - 1)) {
    }
    if (fail > 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    m_pQueue = CMessageQueue::CreateForNewThread();
    m_nThreadID = m_pQueue->ThreadId();
    m_gate = std::make_shared<StartGate>();
    m_bSuspended = (dwCreateFlags & CREATE_SUSPENDED) != 0;
    m_bStarted = true;
    auto* params = new StartParams{this, m_gate, m_pQueue};
    if (!m_bSuspended)
        m_gate->Open(false);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (nStackSize > 0)
        pthread_attr_setstacksize(&attr, std::max<std::size_t>(nStackSize, PTHREAD_STACK_MIN));
    {
        std::lock_guard lock(Counts().mutex);
        ++Counts().running;
    }
    // Nothing of this object may be touched once the thread runs unsuspended: it may
    // already have ended and deleted it.
    auto queue = m_pQueue;
    pthread_t id;
    int rc = pthread_create(&id, &attr, &CWinThread::ThreadMain, params);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        {
            std::lock_guard lock(Counts().mutex);
            --Counts().running;
        }
        delete params;
        queue->Close();
        m_pQueue.reset();
        m_gate.reset();
        m_nThreadID = 0;
        m_bStarted = false;
        m_bSuspended = false;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

DWORD CWinThread::ResumeThread()
{
    if (!m_bStarted)
        return static_cast<DWORD>(-1);
    if (!m_bSuspended)
        return 0;
    m_bSuspended = false;
    m_gate->Open(false);  // from here on the object belongs to the thread
    return 1;
}

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    auto queue = m_pQueue;
    return queue ? queue->Post({nullptr, message, wParam, lParam}) : FALSE;
}

void* CWinThread::ThreadMain(void* p)
{
    std::unique_ptr<StartParams> params(static_cast<StartParams*>(p));
    CMessageQueue::AdoptForThisThread(params->queue);
    if (params->gate->Wait())
        params->thread->Main();
    params->queue->Close();
    params.reset();
    NoteEnded();
    return nullptr;
}

void CWinThread::Main()
{
    m_pQueue->SetThreadMessageHandler([this](const MSG& msg) { DispatchThreadMessage(msg); });
    if (InitInstance())
        Run();
    else
        ExitInstance();
    m_pQueue->SetThreadMessageHandler(nullptr);
    m_pQueue->Close();  // posts after the end fail, also before the thread is gone
    if (m_bAutoDelete)
        delete this;
    else {
        std::lock_guard lock(m_endMutex);
        m_bEnded = true;
        m_endCv.notify_all();  // the waiter may delete the object once we unlock
    }
}

BOOL CWinThread::InitInstance() { return TRUE; }

int CWinThread::Run()
{
    m_nExitCode = m_pQueue->Run();
    return ExitInstance();
}

int CWinThread::ExitInstance() { return m_nExitCode; }

BOOL CWinThread::PreTranslateMessage(MSG*) { return FALSE; }

void CWinThread::OnThreadMessage(UINT message, ThreadMessageHandler handler)
{
    m_handlers[message] = std::move(handler);
}

void CWinThread::DispatchThreadMessage(const MSG& msg)
{
    MSG copy = msg;
    if (PreTranslateMessage(&copy))
        return;
    auto it = m_handlers.find(copy.message);
    if (it != m_handlers.end())
        it->second(copy.wParam, copy.lParam);
}

BOOL CWinThread::WaitForEnd(DWORD timeoutMs)
{
    std::unique_lock lock(m_endMutex);
    auto ended = [this] { return m_bEnded; };
    if (timeoutMs == INFINITE) {
        m_endCv.wait(lock, ended);
        return TRUE;
    }
    return m_endCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended) ? TRUE : FALSE;
}

std::size_t CWinThread::GetRunningCount()
{
    std::lock_guard lock(Counts().mutex);
    return Counts().running;
}

std::size_t CWinThread::GetEndedCount()
{
    std::lock_guard lock(Counts().mutex);
    return Counts().ended;
}

BOOL CWinThread::WaitForEndedCount(std::size_t count, DWORD timeoutMs)
{
    std::unique_lock lock(Counts().mutex);
    auto reached = [&] { return Counts().ended >= count; };
    if (timeoutMs == INFINITE) {
        Counts().changed.wait(lock, reached);
        return TRUE;
    }
    return Counts().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), reached) ? TRUE : FALSE;
}

BOOL CWinThread::WaitForRunningCount(std::size_t atMost, DWORD timeoutMs)
{
    std::unique_lock lock(Counts().mutex);
    auto reached = [&] { return Counts().running <= atMost; };
    if (timeoutMs == INFINITE) {
        Counts().changed.wait(lock, reached);
        return TRUE;
    }
    return Counts().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), reached) ? TRUE : FALSE;
}

void CWinThread::FailNextCreates(int n) { g_failNextCreates.store(n); }
