/*
 * Paints static and button controls and turns mouse input on a button into a command for its
 * parent. CStatic chooses its drawing by the kind bits of its style. CButton keeps two states:
 * m_bTracking lasts from press to release, while m_bPressed follows whether the pointer is inside
 * and decides the look.
 */
#include "platform/window/controls.h"

// ---- CStatic ---------------------------------------------------------------------------

void CStatic::SetBitmap(CBitmap* bitmap)
{
    // Only the pointer is kept, so the bitmap must outlive its use here; null leaves just the
    // background.
    m_pBitmap = bitmap;
    Invalidate(TRUE);
}

BOOL CStatic::LoadBitmapResource(UINT id)
{
    if (!m_ownBitmap.LoadBitmap(id))
        return FALSE;
    // The bitmap is a member and lives as long as the control. A failed load returns earlier,
    // leaving m_pBitmap as it was.
    SetBitmap(&m_ownBitmap);
    return TRUE;
}

void CStatic::OnPaint()
{
    CPaintDC dc(this);
    RECT client;
    GetClientRect(&client);
    const DWORD kind = GetStyle() & SS_TYPEMASK;
    if (kind == SS_WHITERECT) {
        dc.FillSolidRect(client, RGB(255, 255, 255));
        return;
    }
    if (kind == SS_BLACKFRAME) {
        dc.FrameRect(client, RGB(0, 0, 0));
        return;
    }
    HBRUSH brush = nullptr;
    // The parent chooses the background brush and, as it receives the device context, can also set
    // the text colours used below.
    if (GetParent())
        brush = reinterpret_cast<HBRUSH>(GetParent()->SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(&dc),
                                                                   reinterpret_cast<LPARAM>(m_hWnd)));
    dc.FillRect(client, brush);
    if (kind == SS_BITMAP) {
        if (!m_pBitmap || m_pBitmap->IsEmpty())
            return;
        CDC source(m_pBitmap);
        int x = 0, y = 0;
        if (GetStyle() & SS_CENTERIMAGE) {
            // A 40 wide bitmap in a 100 wide client starts at 30; a 120 wide one starts at -10, so
            // its middle shows.
            x = (client.Width() - m_pBitmap->Width()) / 2;
            y = (client.Height() - m_pBitmap->Height()) / 2;
        }
        dc.BitBlt(x, y, m_pBitmap->Width(), m_pBitmap->Height(), &source, 0, 0, SRCCOPY);
        return;
    }
    const UINT align = kind == SS_CENTER ? DT_CENTER : kind == SS_RIGHT ? DT_RIGHT : DT_LEFT;
    dc.DrawText(GetWindowText(), &client, align | DT_WORDBREAK);
}

// HTTRANSPARENT passes the mouse on to the window beneath, so a plain label does not swallow
// clicks.
LRESULT CStatic::OnNcHitTest(POINT) { return (GetStyle() & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT; }

// ---- CButton ---------------------------------------------------------------------------

void CButton::OnPaint()
{
    CPaintDC dc(this);
    RECT r;
    GetClientRect(&r);
    HBRUSH brush = nullptr;
    if (GetParent())
        brush = reinterpret_cast<HBRUSH>(GetParent()->SendMessage(WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(&dc),
                                                                   reinterpret_cast<LPARAM>(m_hWnd)));
    dc.FillRect(r, brush);
    if ((GetStyle() & 0xF) == BS_DEFPUSHBUTTON) {
        dc.FrameRect(r, RGB(0, 0, 0));
        // The bevel moves inside the black frame: an 80 by 24 button continues with 1,1 to 79,23.
        r = {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    }
    dc.FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
    // Swapping the two edge colours makes the button look sunken.
    const COLORREF light = m_bPressed ? GetSysColor(COLOR_3DDKSHADOW) : GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF dark = m_bPressed ? GetSysColor(COLOR_BTNHIGHLIGHT) : GetSysColor(COLOR_3DDKSHADOW);
    dc.FillSolidRect(RECT{r.left, r.top, r.right, r.top + 1}, light);
    dc.FillSolidRect(RECT{r.left, r.top, r.left + 1, r.bottom}, light);
    // Drawn after the light edges, so the dark ones own the two shared corners.
    dc.FillSolidRect(RECT{r.left, r.bottom - 1, r.right, r.bottom}, dark);
    dc.FillSolidRect(RECT{r.right - 1, r.top, r.right, r.bottom}, dark);
    if (!m_bPressed) {
        dc.FillSolidRect(RECT{r.left + 1, r.bottom - 2, r.right - 1, r.bottom - 1}, GetSysColor(COLOR_BTNSHADOW));
        dc.FillSolidRect(RECT{r.right - 2, r.top + 1, r.right - 1, r.bottom - 1}, GetSysColor(COLOR_BTNSHADOW));
    }
    RECT text = r;
    if (m_bPressed)
        text.OffsetRect(1, 1);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(GetSysColor(COLOR_BTNTEXT));
    dc.DrawText(GetWindowText(), &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void CButton::SetPressed(bool pressed)
{
    // Mouse moves arrive in numbers; only a real change repaints.
    if (pressed == m_bPressed)
        return;
    m_bPressed = pressed;
    Invalidate(TRUE);
    // Paints at once, so the released look is on screen before the parent handles the command.
    UpdateWindow();
}

void CButton::OnLButtonDown(UINT, POINT)
{
    m_bTracking = true;
    // Capture brings moves and the release here even when the pointer has left the button.
    SetCapture();
    SetPressed(true);
}

void CButton::OnMouseMove(UINT, POINT point)
{
    if (!m_bTracking)
        return;
    RECT client;
    GetClientRect(&client);
    SetPressed(client.PtInRect(point));
}

void CButton::OnLButtonUp(UINT, POINT point)
{
    if (!m_bTracking)
        return;
    // Cleared before the capture goes, so a message arriving meanwhile finds no click in progress.
    m_bTracking = false;
    ReleaseCapture(this);
    RECT client;
    GetClientRect(&client);
    const bool inside = client.PtInRect(point);
    SetPressed(false);
    // Sent last, with the state already reset, because the handler may run long or open a dialog.
    // Releasing outside cancels the click.
    if (inside && GetParent())
        GetParent()->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID()), BN_CLICKED),
                                 reinterpret_cast<LPARAM>(m_hWnd));
}
