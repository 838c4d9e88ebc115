// Window tree, update regions and message routing of the visible windows. All
// windows of one top level paint into its raster; the backend copies the painted
// parts to the screen after each update.
#include "platform/window/gui_wnd.h"

#include <algorithm>
#include <utility>

namespace {

// Posted to a top level once per burst of invalidations; its handler paints.
constexpr UINT kUpdateRequest = WM_USER + 0x7A00;

const CBrush& FaceBrush()
{
    static const CBrush brush(GetSysColor(COLOR_BTNFACE));
    return brush;
}

} // namespace

// State shared by a whole window tree. Only a window created without a parent has one; children
// reach it through GetTopLevel. Its raster and dirty rectangle use top-level coordinates.
struct CGuiWnd::TopLevelState {
    CBitmap raster;
    std::unique_ptr<CWindowBackend> backend;
    RECT dirty;  // painted since the last Present
    // True while a kUpdateRequest is waiting, which keeps further invalidations from posting more.
    bool updatePosted = false;
    CGuiWnd* capture = nullptr;
};

CGuiWnd::CGuiWnd() = default;

CGuiWnd::~CGuiWnd()
{
    // The derived parts are gone by now, so WM_DESTROY reaches only CGuiWnd's handlers. A derived
    // class that needs its own must destroy the window in its own destructor.
    if (m_hWnd)
        DestroyWindow();
    Unlink();
}

// Cuts the links in both directions, so neither the parent nor the children keep a pointer to this
// window. A second call finds nothing left to cut.
void CGuiWnd::Unlink()
{
    if (m_pParent) {
        auto& siblings = m_pParent->m_children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        // The capture can be found only through the parent, so it is dropped before m_pParent is
        // cleared; otherwise DeliverMouse would go on sending to this window.
        CGuiWnd* top = m_pParent->GetTopLevel();
        if (top->m_top && top->m_top->capture == this)
            top->m_top->capture = nullptr;
        m_pParent = nullptr;
    }
    for (CGuiWnd* child : m_children)
        child->m_pParent = nullptr;
    m_children.clear();
}

BOOL CGuiWnd::CreateGui(CGuiWnd* parent, const RECT& rect, DWORD style, UINT id, const std::string& text)
{
    if (m_hWnd)
        return FALSE;
    if (!parent) {
        auto top = std::make_unique<TopLevelState>();
        // An empty rectangle still gets a raster of at least 1 x 1 pixel.
        if (!top->raster.CreateBitmap(std::max<LONG>(rect.Width(), 1), std::max<LONG>(rect.Height(), 1)))
            return FALSE;
        m_top = std::move(top);
    }
    if (!Create()) {
        m_top.reset();
        return FALSE;
    }
    m_pParent = parent;
    // A top level starts at the origin whatever place was asked for: (10, 20, 110, 70) becomes (0,
    // 0, 100, 50). A child keeps its place within the parent.
    m_rect = parent ? rect : RECT{0, 0, rect.Width(), rect.Height()};
    m_dwStyle = style;
    m_nID = id;
    m_strText = text;
    if (parent) {
        parent->m_children.push_back(this);
        // Only the pointer is copied, so the font must outlive the children, and a later SetFont
        // on the parent does not change theirs.
        m_pFont = parent->m_pFont;
    }
    Invalidate(TRUE);
    return TRUE;
}

BOOL CGuiWnd::SubclassDlgItem(UINT id, CGuiWnd* parent)
{
    CGuiWnd* item = parent ? parent->GetDlgItem(id) : nullptr;
    // This object must not have a window yet, since it takes over the item's handle. Nothing else
    // is changed until that has succeeded.
    if (!item || item == this || m_hWnd || !SubclassWindow(item->m_hWnd))
        return FALSE;
    m_pParent = parent;
    m_rect = item->m_rect;
    m_dwStyle = item->m_dwStyle;
    m_nID = item->m_nID;
    m_strText = item->m_strText;
    m_pFont = item->m_pFont;
    // The pending update moves along, so a paint the item was still owed is done by this object.
    m_update = item->m_update;
    m_bErase = item->m_bErase;
    // Taking the item's own slot keeps the order in which children are painted and hit-tested.
    std::replace(parent->m_children.begin(), parent->m_children.end(), item, this);
    // The replaced object no longer belongs to the tree, so its destruction leaves the sibling
    // list alone.
    item->m_pParent = nullptr;
    return TRUE;
}

CGuiWnd* CGuiWnd::FromHandle(HWND hWnd)
{
    // A handle whose object is a CWnd but no CGuiWnd gives null.
    return dynamic_cast<CGuiWnd*>(LookUpWindow(hWnd));
}

LRESULT CGuiWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Calls the handler directly, without the queue, so it has finished on return. A window
    // without a handle answers 0.
    return m_hWnd ? WindowProc(message, wParam, lParam) : 0;
}

CGuiWnd* CGuiWnd::GetTopLevel()
{
    CGuiWnd* w = this;
    while (w->m_pParent)
        w = w->m_pParent;
    return w;
}

CGuiWnd* CGuiWnd::GetDlgItem(UINT id) const
{
    for (CGuiWnd* child : m_children) {
        if (child->m_nID == id)
            return child;
    }
    return nullptr;
}

BOOL CGuiWnd::ModifyStyle(DWORD remove, DWORD add)
{
    // Bits in both masks end up set, as the removal comes first. The change repaints nothing; the
    // caller invalidates if the look depends on it.
    const DWORD next = (m_dwStyle & ~remove) | add;
    if (next == m_dwStyle)
        return FALSE;
    m_dwStyle = next;
    return TRUE;
}

void CGuiWnd::SetWindowText(const std::string& text)
{
    if (text == m_strText)
        return;
    m_strText = text;
    Invalidate(TRUE);
}

void CGuiWnd::SetFont(CFont* font, BOOL redraw)
{
    m_pFont = font;
    if (redraw)
        Invalidate(TRUE);
}

BOOL CGuiWnd::ShowWindow(int command)
{
    const bool wasVisible = (m_dwStyle & WS_VISIBLE) != 0;
    const bool show = command != SW_HIDE;
    if (show == wasVisible)
        return wasVisible ? TRUE : FALSE;
    if (show) {
        m_dwStyle |= WS_VISIBLE;
        Invalidate(TRUE);
    } else {
        // A hidden window does not paint, so the parent has to repaint the place it covered.
        if (m_pParent) {
            RECT r = m_rect;
            m_pParent->InvalidateRect(&r, TRUE);
        }
        m_dwStyle &= ~WS_VISIBLE;
    }
    return wasVisible ? TRUE : FALSE;
}

bool CGuiWnd::IsWindowVisible() const
{
    for (const CGuiWnd* w = this; w; w = w->m_pParent) {
        // The top level's own WS_VISIBLE is not asked for, but a hidden window anywhere between it
        // and this one hides this one too.
        if ((w->m_dwStyle & WS_VISIBLE) == 0 && w->m_pParent)
            return false;
    }
    return m_hWnd != nullptr;
}

void CGuiWnd::GetClientRect(RECT* rect) const
{
    if (rect)
        *rect = {0, 0, m_rect.Width(), m_rect.Height()};
}

POINT CGuiWnd::OriginInTopLevel() const
{
    POINT p;
    // Adds up the offsets below the top level, whose own place is left out. A control at (10, 20)
    // in a child at (5, 5) gives (15, 25).
    for (const CGuiWnd* w = this; w->m_pParent; w = w->m_pParent) {
        p.x += w->m_rect.left;
        p.y += w->m_rect.top;
    }
    return p;
}

void CGuiWnd::GetWindowRect(RECT* rect) const
{
    if (!rect)
        return;
    const POINT o = OriginInTopLevel();
    *rect = {o.x, o.y, o.x + m_rect.Width(), o.y + m_rect.Height()};
}

void CGuiWnd::ScreenToClient(RECT* rect) const
{
    if (!rect)
        return;
    // "Screen" means the top level's raster here, not the physical display.
    const POINT o = OriginInTopLevel();
    rect->OffsetRect(-o.x, -o.y);
}

void CGuiWnd::ClientToScreen(POINT* point) const
{
    if (!point)
        return;
    const POINT o = OriginInTopLevel();
    point->x += o.x;
    point->y += o.y;
}

void CGuiWnd::MoveWindow(const RECT& rect, BOOL repaint)
{
    // The old place is invalidated before m_rect changes, or the parent would not know what to
    // repaint.
    if (m_pParent && repaint) {
        RECT old = m_rect;
        m_pParent->InvalidateRect(&old, TRUE);
    }
    if (m_top && !m_pParent) {
        // A top level keeps its place (the window system's) and takes the new size,
        // with a raster to match.
        if (rect.Width() != m_rect.Width() || rect.Height() != m_rect.Height())
            m_top->raster.CreateBitmap(std::max<LONG>(rect.Width(), 1), std::max<LONG>(rect.Height(), 1));
        m_rect = RECT{0, 0, rect.Width(), rect.Height()};
    } else {
        m_rect = rect;
    }
    if (repaint)
        Invalidate(TRUE);
}

RECT CGuiWnd::VisibleDeviceRect() const
{
    RECT visible{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
    // Each ancestor cuts off what sticks out of it: a child 100 wide at x = 50 in a top level 120
    // wide is visible from 50 to 120.
    for (const CGuiWnd* w = this; w; w = w->m_pParent) {
        RECT r;
        w->GetWindowRect(&r);
        visible = IntersectRects(visible, r);
    }
    return visible;
}

// ---- Painting ------------------------------------------------------------------------

void CGuiWnd::InvalidateRect(const RECT* rect, BOOL erase)
{
    if (!m_hWnd)
        return;
    RECT client;
    GetClientRect(&client);
    const RECT area = rect ? IntersectRects(*rect, client) : client;
    if (area.IsRectEmpty())
        return;
    // One rectangle holds all pending areas, so distant ones take in what lies between: (0, 0, 10,
    // 10) and (90, 90, 100, 100) become (0, 0, 100, 100).
    m_update = UnionRects(m_update, area);
    m_bErase = m_bErase || erase;
    // Without WS_CLIPCHILDREN the window paints over its children, so those under the area must be
    // repainted as well.
    if ((m_dwStyle & WS_CLIPCHILDREN) == 0) {
        for (CGuiWnd* child : m_children) {
            RECT part = IntersectRects(area, child->m_rect);
            if (part.IsRectEmpty())
                continue;
            // From the parent's coordinates to the child's: for a child at (20, 10), the part (25,
            // 15, 40, 30) becomes (5, 5, 20, 20).
            part.OffsetRect(-child->m_rect.left, -child->m_rect.top);
            child->InvalidateRect(&part, erase);
        }
    }
    PostUpdateRequest();
}

void CGuiWnd::PostUpdateRequest()
{
    CGuiWnd* top = GetTopLevel();
    if (!top->m_top || top->m_top->updatePosted)
        return;
    // When posting fails the flag stays false, so the next invalidation tries again.
    top->m_top->updatePosted = top->PostMessage(kUpdateRequest) != FALSE;
}

void CGuiWnd::PaintTree()
{
    if (!m_hWnd)
        return;
    // A window paints before its children, which therefore appear on top of it.
    if (IsWindowVisible() && HasUpdateRegion()) {
        SendMessage(WM_PAINT);
        m_update = RECT{};  // a handler that did not validate gets no second call
        m_bErase = false;
    } else if (!IsWindowVisible()) {
        // A hidden window drops its pending update; ShowWindow invalidates all of it when it
        // returns.
        m_update = RECT{};
        m_bErase = false;
    }
    // A paint handler may add or remove children, which would upset a loop over the live list.
    const std::vector<CGuiWnd*> children = m_children;
    for (CGuiWnd* child : children)
        child->PaintTree();
}

void CGuiWnd::UpdateWindow()
{
    // Paints this window and its descendants only, but then presents everything gathered for the
    // whole top level.
    PaintTree();
    CGuiWnd* top = GetTopLevel();
    if (!top->m_top)
        return;
    const RECT dirty = std::exchange(top->m_top->dirty, RECT{});
    if (!dirty.IsRectEmpty() && top->m_top->backend)
        top->m_top->backend->Present(dirty);
}

BOOL CGuiWnd::RedrawWindow(const RECT* rect, UINT flags)
{
    if (flags & RDW_INVALIDATE)
        InvalidateRect(rect, (flags & RDW_ERASE) ? TRUE : FALSE);
    if (flags & RDW_UPDATENOW)
        UpdateWindow();
    return TRUE;
}

void CGuiWnd::PrepareDC(CDC& dc, PAINTSTRUCT* paint)
{
    CGuiWnd* top = GetTopLevel();
    if (!top->m_top)
        return;
    dc.SelectObject(&top->m_top->raster);
    dc.SelectObject(m_pFont);
    const POINT o = OriginInTopLevel();
    // Moves the origin to the window's corner, so handlers draw in client coordinates although the
    // raster is shared.
    dc.SetViewportOrg(o.x, o.y);
    RECT clip = VisibleDeviceRect();
    // With a PAINTSTRUCT the drawing is limited to the update area, which counts as handled from
    // here on. Without one the whole visible part is open and the pending update stays.
    if (paint) {
        RECT update = m_update;
        update.OffsetRect(o.x, o.y);
        clip = IntersectRects(clip, update);
        paint->rcPaint = m_update;
        paint->fErase = m_bErase ? TRUE : FALSE;
        m_update = RECT{};
        m_bErase = false;
    }
    dc.SetClipRect(clip);
    // Sent after the clip is set, so the background fills only the area being painted. fErase
    // stays TRUE when the handler did not erase, which leaves that to the painter.
    if (paint && paint->fErase)
        paint->fErase = SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(&dc)) ? FALSE : TRUE;
}

CDC* CGuiWnd::BeginPaint(PAINTSTRUCT* paint)
{
    PAINTSTRUCT local;
    // The window owns this context until EndPaint; the returned pointer is not to be kept beyond
    // that.
    m_paintDC = std::make_unique<CDC>();
    PrepareDC(*m_paintDC, paint ? paint : &local);
    return m_paintDC.get();
}

void CGuiWnd::EndPaint(const PAINTSTRUCT* paint)
{
    CGuiWnd* top = GetTopLevel();
    if (paint && top->m_top) {
        RECT device = paint->rcPaint;
        const POINT o = OriginInTopLevel();
        device.OffsetRect(o.x, o.y);
        // Only notes the painted area in raster coordinates. UpdateWindow presents the sum once
        // the tree is painted.
        top->m_top->dirty = UnionRects(top->m_top->dirty, IntersectRects(device, VisibleDeviceRect()));
    }
    m_paintDC.reset();
}

// Valid only for a window whose top level has been created, since the raster lives in that state.
CBitmap& CGuiWnd::GetRaster() { return GetTopLevel()->m_top->raster; }

void CGuiWnd::Present(const RECT& device)
{
    CGuiWnd* top = GetTopLevel();
    if (top->m_top && top->m_top->backend)
        top->m_top->backend->Present(device);
}

// ---- Input ---------------------------------------------------------------------------

void CGuiWnd::SetCapture()
{
    CGuiWnd* top = GetTopLevel();
    // One window per top level holds the capture; a new one simply replaces it.
    if (top->m_top)
        top->m_top->capture = this;
}

void CGuiWnd::ReleaseCapture(CGuiWnd* any)
{
    CGuiWnd* top = any ? any->GetTopLevel() : nullptr;
    // Clears the capture whoever holds it; the argument only serves to find the top level.
    if (top && top->m_top)
        top->m_top->capture = nullptr;
}

CGuiWnd* CGuiWnd::GetCapture()
{
    CGuiWnd* top = GetTopLevel();
    return top->m_top ? top->m_top->capture : nullptr;
}

CGuiWnd* CGuiWnd::HitTest(POINT clientPoint)
{
    for (CGuiWnd* child : m_children) {
        // Hidden and disabled children are passed over, so a click on them goes to whatever lies
        // behind, in the end this window.
        if ((child->m_dwStyle & WS_VISIBLE) == 0 || (child->m_dwStyle & WS_DISABLED) != 0 ||
            !child->m_rect.PtInRect(clientPoint))
            continue;
        POINT screen = clientPoint;
        ClientToScreen(&screen);
        const LRESULT hit = child->SendMessage(WM_NCHITTEST, 0, MAKELPARAM(static_cast<WORD>(screen.x),
                                                                           static_cast<WORD>(screen.y)));
        // A transparent child lets later siblings have the point, then the parent.
        if (hit == HTTRANSPARENT)
            continue;
        // The search goes on inside the child in its own coordinates. The first match in child
        // order is taken, so of two overlapping siblings the earlier one gets the mouse.
        return child->HitTest({clientPoint.x - child->m_rect.left, clientPoint.y - child->m_rect.top});
    }
    return this;
}

void CGuiWnd::DeliverMouse(UINT message, POINT point, UINT flags)
{
    CGuiWnd* capture = GetCapture();
    // The point is in top-level coordinates. A capturing window gets the message wherever the
    // mouse is, and the cursor is left alone meanwhile.
    CGuiWnd* target = capture ? capture : HitTest(point);
    if (!capture && (message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN))
        target->SendMessage(WM_SETCURSOR, reinterpret_cast<WPARAM>(target->m_hWnd), MAKELPARAM(HTCLIENT, message));
    if (!target->m_hWnd)
        return;  // the cursor handler closed it
    // Under capture the result may be negative: x = 10 for a window at 30 gives -20, carried in
    // the low word as 65516.
    const POINT o = target->OriginInTopLevel();
    target->SendMessage(message, flags,
                        MAKELPARAM(static_cast<WORD>(point.x - o.x), static_cast<WORD>(point.y - o.y)));
}

// Keys go to the window this is called on, not to a child; CDialog handles Enter and Escape that
// way.
void CGuiWnd::DeliverKey(UINT virtualKey) { SendMessage(WM_KEYDOWN, virtualKey, 0); }

void CGuiWnd::SetBackend(std::unique_ptr<CWindowBackend> backend)
{
    if (m_top)
        m_top->backend = std::move(backend);
}

CWindowBackend* CGuiWnd::GetBackend()
{
    CGuiWnd* top = GetTopLevel();
    return top->m_top ? top->m_top->backend.get() : nullptr;
}

// ---- Messages ------------------------------------------------------------------------

LRESULT CGuiWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: OnPaint(); return 0;
    case WM_ERASEBKGND: return OnEraseBkgnd(reinterpret_cast<CDC*>(wParam));
    case WM_LBUTTONDOWN: OnLButtonDown(static_cast<UINT>(wParam), PointFromLParam(lParam)); return 0;
    case WM_LBUTTONUP: OnLButtonUp(static_cast<UINT>(wParam), PointFromLParam(lParam)); return 0;
    case WM_MOUSEMOVE: OnMouseMove(static_cast<UINT>(wParam), PointFromLParam(lParam)); return 0;
    case WM_SETCURSOR:
        return OnSetCursor(FromHandle(reinterpret_cast<HWND>(wParam)), LOWORD(static_cast<std::uintptr_t>(lParam)),
                           HIWORD(static_cast<std::uintptr_t>(lParam)));
    case WM_KEYDOWN: OnKeyDown(static_cast<UINT>(wParam)); return 0;
    case WM_NCHITTEST: return OnNcHitTest(PointFromLParam(lParam));
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG: {
        // The control is asked first through the reflected message. A brush from its CtlColor
        // wins; null leaves the choice to this window's OnCtlColor.
        CGuiWnd* child = FromHandle(reinterpret_cast<HWND>(lParam));
        if (child && child != this) {
            if (LRESULT reflected = child->SendMessage(WM_REFLECT_BASE + message, wParam, lParam))
                return reflected;
        }
        const UINT kind = message == WM_CTLCOLORSTATIC ? CTLCOLOR_STATIC
                          : message == WM_CTLCOLORBTN  ? CTLCOLOR_BTN
                                                       : CTLCOLOR_DLG;
        return reinterpret_cast<LRESULT>(OnCtlColor(reinterpret_cast<CDC*>(wParam), child, kind));
    }
    case WM_REFLECT_BASE + WM_CTLCOLORSTATIC:
        return reinterpret_cast<LRESULT>(CtlColor(reinterpret_cast<CDC*>(wParam), CTLCOLOR_STATIC));
    case WM_REFLECT_BASE + WM_CTLCOLORBTN:
        return reinterpret_cast<LRESULT>(CtlColor(reinterpret_cast<CDC*>(wParam), CTLCOLOR_BTN));
    case WM_SETTEXT: SetWindowText(lParam ? reinterpret_cast<const char*>(lParam) : ""); return TRUE;
    case kUpdateRequest:
        if (m_top) {
            // Lowered before painting, so an invalidation made by a paint handler can post another
            // request.
            m_top->updatePosted = false;
            UpdateWindow();
        }
        return 0;
    case WM_DESTROY: {
        const LRESULT r = CWnd::WindowProc(message, wParam, lParam);
        // Each child removes itself from m_children while being destroyed, hence the copy. The
        // children go before Unlink, so they can still reach the top level and give up the
        // capture.
        const std::vector<CGuiWnd*> children = m_children;
        for (CGuiWnd* child : children)
            child->DestroyWindow();
        Unlink();
        if (m_top)
            m_top->backend.reset();
        return r;
    }
    default: return CWnd::WindowProc(message, wParam, lParam);
    }
}

void CGuiWnd::OnPaint() { DefWindowProc(WM_PAINT, 0, 0); }
BOOL CGuiWnd::OnEraseBkgnd(CDC* dc)
{
    return static_cast<BOOL>(DefWindowProc(WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0));
}
void CGuiWnd::OnLButtonDown(UINT, POINT) {}
void CGuiWnd::OnLButtonUp(UINT, POINT) {}
void CGuiWnd::OnMouseMove(UINT, POINT) {}
BOOL CGuiWnd::OnSetCursor(CGuiWnd* wnd, UINT hitTest, UINT message)
{
    return static_cast<BOOL>(DefWindowProc(WM_SETCURSOR, reinterpret_cast<WPARAM>(wnd ? wnd->m_hWnd : nullptr),
                                           MAKELPARAM(static_cast<WORD>(hitTest), static_cast<WORD>(message))));
}
void CGuiWnd::OnKeyDown(UINT) {}
LRESULT CGuiWnd::OnNcHitTest(POINT) { return HTCLIENT; }

HBRUSH CGuiWnd::OnCtlColor(CDC* dc, CGuiWnd*, UINT)
{
    if (dc) {
        dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
        dc->SetBkColor(GetSysColor(COLOR_BTNFACE));
    }
    return &FaceBrush();
}

HBRUSH CGuiWnd::CtlColor(CDC*, UINT) { return nullptr; }

void CGuiWnd::OnDestroy() {}

LRESULT CGuiWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The pair erases the background if asked to and marks the area as painted, even though
        // nothing is drawn between.
        BeginPaint(&ps);
        EndPaint(&ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH brush = GetClassBrush();
        auto* dc = reinterpret_cast<CDC*>(wParam);
        // FALSE tells PrepareDC that the background is still to be erased.
        if (!brush || !dc)
            return FALSE;
        RECT client;
        GetClientRect(&client);
        dc->FillRect(client, brush);
        return TRUE;
    }
    case WM_SETCURSOR: {
        // The parent has the first say, as on the original platform.
        if (m_pParent && m_pParent->SendMessage(WM_SETCURSOR, wParam, lParam))
            return TRUE;
        // The class cursor is set, but the answer stays FALSE, so that a child asking
        // its parent first still sets its own afterwards.
        if (LOWORD(static_cast<std::uintptr_t>(lParam)) == HTCLIENT)
            ::SetCursor(GetClassCursor());
        return FALSE;
    }
    default: return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

// ---- Device contexts -------------------------------------------------------------------

CPaintDC::CPaintDC(CGuiWnd* wnd) : m_pWnd(wnd) { wnd->PrepareDC(*this, &m_ps); }
// Notes the painted area when the object leaves scope, so it must not outlive its window.
CPaintDC::~CPaintDC() { m_pWnd->EndPaint(&m_ps); }

// Draws outside the update cycle and adds nothing to the dirty rectangle; the pixels reach the
// screen with a Present that covers them.
CClientDC::CClientDC(CGuiWnd* wnd) { wnd->PrepareDC(*this, nullptr); }
