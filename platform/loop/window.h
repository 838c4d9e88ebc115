// Windows as message receivers: a window belongs to the thread that created it and
// receives its posted messages and timers there. PostMessage and IsWindow work from
// any thread; everything else only on the window's own thread.
#pragma once

#include "platform/loop/message_queue.h"
#include "platform/base/types.h"

#include <memory>

// A message-only window. Derive and override WindowProc, or the On... handlers
// that the default WindowProc calls.
// WARNING: create, destroy and delete a CWnd on one thread, the one it belongs to.
// Deleting it without DestroyWindow unregisters it silently (no WM_DESTROY: the
// derived part is already gone), so a derived class that needs WM_DESTROY calls
// DestroyWindow in its own destructor.
class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Makes the window, owned by the calling thread. FALSE if it exists already.
    BOOL Create();
    // Sends WM_DESTROY, kills the window's timers and retires its handle; messages
    // still queued for it are dropped. FALSE if there is no window or the call is
    // made on another thread.
    BOOL DestroyWindow();

    HWND GetSafeHwnd() const { return m_hWnd; }
    // Takes over an existing window of this thread: its handle names this object
    // from now on, the object that had it loses it. FALSE if this object has a
    // window already or hWnd is no window of the calling thread.
    BOOL SubclassWindow(HWND hWnd);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    UINT_PTR SetTimer(UINT_PTR idEvent, UINT elapseMs);
    BOOL KillTimer(UINT_PTR idEvent);

    // Called for every message of this window, on its thread. The default calls
    // OnCommand, OnTimer, OnDestroy or OnClose and DefWindowProc for the rest.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;

protected:
    // TRUE when the command was handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void OnTimer(UINT_PTR idEvent);
    virtual void OnDestroy();
    // Default: DestroyWindow, as the original platform's default processing does.
    virtual void OnClose();
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Called after the window is gone; the object may delete itself here.
    virtual void PostNcDestroy();

private:
    bool m_bDestroying = false;
};

// Any thread. FALSE when the window is gone (or never was) or its thread has ended.
BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
inline BOOL PostMessageA(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PostMessage(hWnd, message, wParam, lParam);
}
// The same as count PostMessage calls with these values, in one go.
BOOL PostMessages(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, std::size_t count);
BOOL IsWindow(HWND hWnd);

// The window's thread only. SetTimer returns idEvent, or 0 when hWnd is not a
// window of the calling thread (a null hWnd is not supported). Setting an existing
// id again restarts it with the new period.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR idEvent, UINT elapseMs);
BOOL KillTimer(HWND hWnd, UINT_PTR idEvent);
BOOL DestroyWindow(HWND hWnd);

// The window object of a handle of the calling thread; null for other threads'
// windows and for handles that name no window.
CWnd* LookUpWindow(HWND hWnd);

// Used by the message queue: hands msg to its window's WindowProc. FALSE when the
// window no longer exists. Called on the window's thread.
BOOL DispatchToWindow(const MSG& msg);
