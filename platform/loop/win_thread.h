// Worker threads with a message queue of their own: InitInstance, the message loop,
// ExitInstance, thread messages, suspended start and self-deletion. The creator owns
// the object until it resumes the thread; from then on the thread does (and deletes
// it at its end when m_bAutoDelete is set). PostThreadMessage works from any thread.
#pragma once

#include "platform/loop/message_queue.h"
#include "platform/base/types.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

struct StartGate;

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;

// WARNING: the virtual functions run in the new thread. Other threads only post
// (PostThreadMessage) and, before the thread is resumed, set fields.
class CWinThread {
public:
    CWinThread();
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Starts the thread (CREATE_SUSPENDED: it waits for ResumeThread before it runs
    // anything). The thread's identifier and queue exist on return, so messages can be
    // posted at once; they wait until the loop runs. nStackSize 0 is the default.
    // Without CREATE_SUSPENDED an auto-deleting object may be gone by the time this
    // returns; create suspended to set fields first. Deleting an object that was
    // never resumed ends its thread without running it.
    BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0);
    // Returns the previous suspend count: 1 if the thread was waiting, else 0.
    // (DWORD)-1 if there is no thread.
    DWORD ResumeThread();

    // Any thread. FALSE when the thread has ended (or was never created).
    BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // In the thread, in this order: InitInstance; if it returns TRUE, Run (the message
    // loop until WM_QUIT, then ExitInstance); if FALSE, ExitInstance at once, so that
    // cleanup runs on every path. The default InitInstance returns TRUE; the default
    // ExitInstance returns the quit message's exit code.
    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();
    // Sees every thread message first; TRUE means handled (the handler table is skipped).
    virtual BOOL PreTranslateMessage(MSG* pMsg);

    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;  // delete the object when its thread ends

    // Counts over the whole process, for tests: threads started, threads whose
    // function has returned (after the object was deleted), and waits for them.
    static std::size_t GetRunningCount();
    static std::size_t GetEndedCount();
    static BOOL WaitForEndedCount(std::size_t count, DWORD timeoutMs);
    static BOOL WaitForRunningCount(std::size_t atMost, DWORD timeoutMs);
    // Test hook: the next n CreateThread calls fail as if the system had no threads left.
    static void FailNextCreates(int n);

    // Only when m_bAutoDelete is FALSE: waits until the thread has ended.
    BOOL WaitForEnd(DWORD timeoutMs);

protected:
    // The thread's message map: handler for one thread message (WPARAM, LPARAM).
    using ThreadMessageHandler = std::function<void(WPARAM, LPARAM)>;
    void OnThreadMessage(UINT message, ThreadMessageHandler handler);

    int m_nExitCode = 0;  // from the quit message, set before ExitInstance

private:
    static void* ThreadMain(void* self);
    void Main();
    void DispatchThreadMessage(const MSG& msg);

    std::shared_ptr<CMessageQueue> m_pQueue;
    std::unordered_map<UINT, ThreadMessageHandler> m_handlers;
    std::shared_ptr<StartGate> m_gate;
    // The end signal; notified under its lock, so the waiter may delete the object
    // as soon as the wait returns.
    std::mutex m_endMutex;
    std::condition_variable m_endCv;
    bool m_bEnded = false;
    bool m_bSuspended = false;
    bool m_bStarted = false;
};

// Creates a T (a CWinThread) and its thread, as AfxBeginThread does for a run-time
// class. Returns null if the thread could not be created (the object is deleted).
template <class T>
T* AfxBeginThread(int nPriority = THREAD_PRIORITY_NORMAL, UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                  void* lpSecurityAttrs = nullptr)
{
    (void)nPriority;  // every thread runs at normal priority here
    (void)lpSecurityAttrs;
    auto* thread = new T;
    if (!thread->CreateThread(dwCreateFlags, nStackSize)) {
        delete thread;
        return nullptr;
    }
    return thread;
}
