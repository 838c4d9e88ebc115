// CGuiWnd: a window that shows. A rectangle on its parent (or a top-level window),
// with a style, an id, a text and a font, painted through WM_PAINT and
// WM_ERASEBKGND into the raster of its top-level window, and receiving mouse and
// key messages that the window system (platform/x11, or a test) delivers to the
// top level. Update regions work as on the original platform: InvalidateRect
// marks (and, without WS_CLIPCHILDREN, marks the children under it too), the
// message loop or UpdateWindow paints, parents before children; what was painted
// goes to the screen through the top level's backend.
// WARNING: one thread, the one that created the window (its message queue carries
// the posted paint requests). A parent borrows its children; whoever created a child
// object owns it.
#pragma once

#include "platform/gdi/bitmap.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/gdi_objects.h"
#include "platform/loop/window.h"
#include "platform/window/cursor.h"
#include "platform/ui/styles.h"

#include <memory>
#include <string>
#include <vector>

// ---- Messages -------------------------------------------------------------------------
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_CTLCOLORBTN = 0x0135;
inline constexpr UINT WM_CTLCOLORDLG = 0x0136;
inline constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
// Notifications a parent reflects back to the child they concern.
inline constexpr UINT WM_REFLECT_BASE = 0xBC00;

// WM_CTLCOLOR kinds, as the reflected colour request passes them.
inline constexpr UINT CTLCOLOR_BTN = 3;
inline constexpr UINT CTLCOLOR_DLG = 4;
inline constexpr UINT CTLCOLOR_STATIC = 6;

// Hit-test answers.
inline constexpr LRESULT HTTRANSPARENT = -1;
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;

inline constexpr UINT MK_LBUTTON = 0x0001;
inline constexpr UINT BN_CLICKED = 0;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// RedrawWindow flags.
inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_UPDATENOW = 0x0100;

constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16); }
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi)
{
    return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}
constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Mouse coordinates are signed 16-bit in lParam.
constexpr POINT PointFromLParam(LPARAM l)
{
    return {static_cast<SHORT>(LOWORD(static_cast<std::uintptr_t>(l))),
            static_cast<SHORT>(HIWORD(static_cast<std::uintptr_t>(l)))};
}

class CGuiWnd;

// What shows a top-level window on a screen (the X11 backend). Owned by the top level.
class CWindowBackend {
public:
    virtual ~CWindowBackend() = default;
    // The rectangle of the top level's raster has changed; copy it to the screen.
    virtual void Present(const RECT& dirty) = 0;
};

// The device context of BeginPaint, selected on the top level's raster with the
// window's origin and its invalid part as the clip.
struct PAINTSTRUCT {
    BOOL fErase = FALSE;
    RECT rcPaint;  // client coordinates
};

class CGuiWnd : public CWnd {
public:
    CGuiWnd();
    ~CGuiWnd() override;

    // A child of parent at rect (the parent's client coordinates), or with a null
    // parent a top-level window of rect's size with a raster of its own.
    BOOL CreateGui(CGuiWnd* parent, const RECT& rect, DWORD style, UINT id, const std::string& text);
    // Takes over the parent's child with that id (its handle, place, style and text).
    BOOL SubclassDlgItem(UINT id, CGuiWnd* parent);
    static CGuiWnd* FromHandle(HWND hWnd);

    // Synchronous: the window procedure of this window, now.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    CGuiWnd* GetParent() const { return m_pParent; }
    CGuiWnd* GetTopLevel();
    CGuiWnd* GetDlgItem(UINT id) const;
    const std::vector<CGuiWnd*>& Children() const { return m_children; }
    UINT GetDlgCtrlID() const { return m_nID; }
    DWORD GetStyle() const { return m_dwStyle; }
    BOOL ModifyStyle(DWORD remove, DWORD add);
    void SetWindowText(const std::string& text);
    const std::string& GetWindowText() const { return m_strText; }
    void SetFont(CFont* font, BOOL redraw = TRUE);
    CFont* GetFont() const { return m_pFont; }
    BOOL ShowWindow(int command);
    bool IsWindowVisible() const;

    // Client rectangle (0, 0, width, height); the window rectangle in the top
    // level's client coordinates (the top level itself has no frame of its own:
    // the window system draws any border outside it).
    void GetClientRect(RECT* rect) const;
    void GetWindowRect(RECT* rect) const;
    void ScreenToClient(RECT* rect) const;
    void ClientToScreen(POINT* point) const;
    void MoveWindow(const RECT& rect, BOOL repaint = TRUE);

    // Painting.
    void InvalidateRect(const RECT* rect, BOOL erase = TRUE);
    void Invalidate(BOOL erase = TRUE) { InvalidateRect(nullptr, erase); }
    // Paints this window's and its children's invalid parts now.
    void UpdateWindow();
    BOOL RedrawWindow(const RECT* rect, UINT flags);
    bool HasUpdateRegion() const { return !m_update.IsRectEmpty(); }
    CDC* BeginPaint(PAINTSTRUCT* paint);
    void EndPaint(const PAINTSTRUCT* paint);
    // The raster of the top-level window (the screen image of all its windows).
    CBitmap& GetRaster();

    // Mouse capture within the top level.
    void SetCapture();
    static void ReleaseCapture(CGuiWnd* any);
    CGuiWnd* GetCapture();

    // ---- For the window system, on the top level ----------------------------------------
    // A mouse message at a point of the top level's client area: routed to the
    // window under it (or the capture), WM_SETCURSOR first for moves and presses.
    void DeliverMouse(UINT message, POINT point, UINT flags);
    // A key pressed while the top level has the focus.
    void DeliverKey(UINT virtualKey);
    void SetBackend(std::unique_ptr<CWindowBackend> backend);
    CWindowBackend* GetBackend();
    // The deepest visible child under a point of this window's client area that does
    // not answer HTTRANSPARENT; this window when there is none.
    CGuiWnd* HitTest(POINT clientPoint);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    virtual void OnPaint();
    // TRUE when the background was erased.
    virtual BOOL OnEraseBkgnd(CDC* dc);
    virtual void OnLButtonDown(UINT flags, POINT point);
    virtual void OnLButtonUp(UINT flags, POINT point);
    virtual void OnMouseMove(UINT flags, POINT point);
    // TRUE when the cursor was set.
    virtual BOOL OnSetCursor(CGuiWnd* wnd, UINT hitTest, UINT message);
    virtual void OnKeyDown(UINT virtualKey);
    virtual LRESULT OnNcHitTest(POINT point);
    // The brush for a child's background (WM_CTLCOLOR...), after the child had its
    // reflected chance.
    virtual HBRUSH OnCtlColor(CDC* dc, CGuiWnd* child, UINT ctlColor);
    // The reflected colour request: a child's own brush, or null to let the parent
    // decide.
    virtual HBRUSH CtlColor(CDC* dc, UINT ctlColor);
    // The brush WM_ERASEBKGND's default fills with; null fills nothing.
    virtual HBRUSH GetClassBrush() const { return nullptr; }
    // The cursor the default WM_SETCURSOR shows in the client area.
    virtual HCURSOR GetClassCursor() const { return LoadStandardCursor(IDC_ARROW); }
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnDestroy() override;

private:
    friend class CPaintDC;
    friend class CClientDC;
    struct TopLevelState;

    // Selects the raster with this window's origin and its visible client area;
    // with paint, clips to the invalid part, erases if asked and validates.
    void PrepareDC(CDC& dc, PAINTSTRUCT* paint);
    POINT OriginInTopLevel() const;
    RECT VisibleDeviceRect() const;  // the client area as far as the ancestors show it
    void PostUpdateRequest();
    void PaintTree();
    void Present(const RECT& device);
    void Unlink();

    CGuiWnd* m_pParent = nullptr;
    std::vector<CGuiWnd*> m_children;
    RECT m_rect;  // in the parent's client coordinates
    DWORD m_dwStyle = 0;
    UINT m_nID = 0;
    std::string m_strText;
    CFont* m_pFont = nullptr;
    RECT m_update;  // invalid part, client coordinates
    bool m_bErase = false;
    std::unique_ptr<TopLevelState> m_top;  // top levels only
    std::unique_ptr<CDC> m_paintDC;        // between BeginPaint and EndPaint
};

// The paint context of a window: BeginPaint in the constructor, EndPaint in the
// destructor.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CGuiWnd* wnd);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps;

private:
    CGuiWnd* m_pWnd;
};

// A context on a window's whole client area, outside painting.
class CClientDC : public CDC {
public:
    explicit CClientDC(CGuiWnd* wnd);
};
