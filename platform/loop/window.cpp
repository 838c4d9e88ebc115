// The window table: handle -> window object and its thread's queue. Handles come
// from a counter and are never reused, so posting to a retired handle just fails.
#include "platform/loop/window.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

struct WindowRecord {
    CWnd* wnd;
    std::shared_ptr<CMessageQueue> queue;
};

struct WindowTable {
    std::mutex mutex;
    std::unordered_map<HWND, WindowRecord> windows;
    std::uintptr_t nextHandle = 0x10000;
    // Raised (under the mutex) whenever a handle stops naming the object it named:
    // a lookup remembered at the same generation is still right.
    std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: windows of threads that end during process exit still find it.
WindowTable& Windows()
{
    static auto* table = new WindowTable;
    return *table;
}

// The window's record if it exists and belongs to the calling thread.
CWnd* OwnWindow(HWND hWnd)
{
    std::lock_guard lock(Windows().mutex);
    auto it = Windows().windows.find(hWnd);
    if (it == Windows().windows.end() || it->second.queue->ThreadId() != GetCurrentThreadId())
        return nullptr;
    return it->second.wnd;
}

void Unregister(HWND hWnd)
{
    std::lock_guard lock(Windows().mutex);
    Windows().windows.erase(hWnd);
    Windows().generation.fetch_add(1, std::memory_order_release);
}

// The window the calling thread dispatched to last: a burst of messages to one window
// (the notices of received telegrams) finds it without the table's lock.
struct LastDispatchTarget {
    HWND hWnd = nullptr;
    CWnd* wnd = nullptr;
    std::uint64_t generation = 0;
};

CWnd* OwnWindowForDispatch(HWND hWnd)
{
    thread_local LastDispatchTarget last;
    // Read before the lookup: a change in between leaves an older generation behind,
    // and the next message looks the window up again.
    const std::uint64_t generation = Windows().generation.load(std::memory_order_acquire);
    if (hWnd == last.hWnd && last.wnd && generation == last.generation)
        return last.wnd;
    CWnd* wnd = OwnWindow(hWnd);
    if (wnd)
        last = {hWnd, wnd, generation};
    return wnd;
}

}  // namespace

CWnd::~CWnd()
{
    if (!m_hWnd)
        return;
    if (OwnWindow(m_hWnd))
        CMessageQueue::Current().KillTimers(m_hWnd);
    // On another thread the timers stay with their queue, which drops them at their
    // next tick, when the handle no longer names a window.
    Unregister(m_hWnd);
}

BOOL CWnd::Create()
{
    if (m_hWnd)
        return FALSE;
    auto queue = CMessageQueue::CurrentShared();
    std::lock_guard lock(Windows().mutex);
    HWND hWnd = reinterpret_cast<HWND>(Windows().nextHandle++);
    Windows().windows.emplace(hWnd, WindowRecord{this, std::move(queue)});
    m_hWnd = hWnd;
    return TRUE;
}

BOOL CWnd::SubclassWindow(HWND hWnd)
{
    if (m_hWnd || !hWnd)
        return FALSE;
    std::lock_guard lock(Windows().mutex);
    auto it = Windows().windows.find(hWnd);
    if (it == Windows().windows.end() || it->second.queue->ThreadId() != GetCurrentThreadId())
        return FALSE;
    it->second.wnd->m_hWnd = nullptr;
    it->second.wnd = this;
    Windows().generation.fetch_add(1, std::memory_order_release);
    m_hWnd = hWnd;
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd || m_bDestroying || !OwnWindow(m_hWnd))
        return FALSE;
    m_bDestroying = true;
    WindowProc(WM_DESTROY, 0, 0);
    HWND hWnd = m_hWnd;
    CMessageQueue::Current().KillTimers(hWnd);
    Unregister(hWnd);
    m_hWnd = nullptr;
    m_bDestroying = false;
    PostNcDestroy();  // may delete this
    return TRUE;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR idEvent, UINT elapseMs) { return ::SetTimer(m_hWnd, idEvent, elapseMs); }

BOOL CWnd::KillTimer(UINT_PTR idEvent) { return ::KillTimer(m_hWnd, idEvent); }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (OnCommand(wParam, lParam))
            return 0;
        break;
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_CLOSE:
        OnClose();
        return 0;
    default:
        break;
    }
    return DefWindowProc(message, wParam, lParam);
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }
void CWnd::OnTimer(UINT_PTR) {}
void CWnd::OnDestroy() {}
void CWnd::OnClose() { DestroyWindow(); }
LRESULT CWnd::DefWindowProc(UINT, WPARAM, LPARAM) { return 0; }
void CWnd::PostNcDestroy() {}

BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PostMessages(hWnd, message, wParam, lParam, 1);
}

BOOL PostMessages(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, std::size_t count)
{
    std::shared_ptr<CMessageQueue> queue;
    {
        std::lock_guard lock(Windows().mutex);
        auto it = Windows().windows.find(hWnd);
        if (it == Windows().windows.end())
            return FALSE;
        queue = it->second.queue;
    }
    return queue->Post({hWnd, message, wParam, lParam}, count);
}

BOOL IsWindow(HWND hWnd)
{
    std::lock_guard lock(Windows().mutex);
    return Windows().windows.count(hWnd) ? TRUE : FALSE;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR idEvent, UINT elapseMs)
{
    if (!hWnd || !OwnWindow(hWnd))
        return 0;
    CMessageQueue::Current().SetTimer(hWnd, idEvent, elapseMs);
    return idEvent;
}

BOOL KillTimer(HWND hWnd, UINT_PTR idEvent)
{
    if (!hWnd || !OwnWindow(hWnd))
        return FALSE;
    return CMessageQueue::Current().KillTimer(hWnd, idEvent);
}

BOOL DestroyWindow(HWND hWnd)
{
    CWnd* wnd = OwnWindow(hWnd);
    return wnd ? wnd->DestroyWindow() : FALSE;
}

CWnd* LookUpWindow(HWND hWnd) { return OwnWindow(hWnd); }

BOOL DispatchToWindow(const MSG& msg)
{
    // Only the window's own thread destroys it, and that is the calling thread, so
    // the object stays valid after the lock is released.
    CWnd* wnd = OwnWindowForDispatch(msg.hwnd);
    if (!wnd)
        return FALSE;
    wnd->WindowProc(msg.message, msg.wParam, msg.lParam);
    return TRUE;
}
