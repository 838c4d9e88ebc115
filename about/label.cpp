/*
 * Gives a static text its own look and lets it open a target when clicked. The setters return the
 * label, so calls can be chained; those for the font change the stored description and rebuild the
 * font from it. Font, text colour and brush take effect in CtlColor, which supplies them for
 * drawing.
 */
#include "about/label.h"

#include "platform/ui/shell.h"

CLabel::CLabel() : m_crText(GetSysColor(COLOR_WINDOWTEXT)), m_brBackground(GetSysColor(COLOR_BTNFACE)), m_lf(DefaultGuiLogFont())
{
    m_font.CreateFontIndirect(&m_lf);
}

void CLabel::ReconstructFont()
{
    // The old font is released before the member takes a new one. Each font setter comes through
    // here, so a chain of four rebuilds and redraws four times.
    m_font.DeleteObject();
    m_font.CreateFontIndirect(&m_lf);
    RedrawWindow(nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

CLabel& CLabel::SetText(const std::string& text)
{
    SetWindowText(text);
    return *this;
}

CLabel& CLabel::SetLabelTextColor(COLORREF colour)
{
    m_crText = colour;
    RedrawWindow(nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    return *this;
}

CLabel& CLabel::SetLabelBkColor(COLORREF colour)
{
    m_brBackground.DeleteObject();
    // No redraw follows here, unlike in SetLabelTextColor; the new colour shows with the next
    // repaint.
    m_brBackground.CreateSolidBrush(colour);
    return *this;
}

CLabel& CLabel::SetFontName(const std::string& face)
{
    m_lf.lfFaceName = face;
    ReconstructFont();
    return *this;
}

CLabel& CLabel::SetFontSize(int size)
{
    // A negative height asks GDI for the character height, a positive one for the cell height,
    // which includes internal leading.
    m_lf.lfHeight = -size;
    ReconstructFont();
    return *this;
}

CLabel& CLabel::SetFontBold(BOOL on)
{
    m_lf.lfWeight = on ? FW_BOLD : FW_NORMAL;
    ReconstructFont();
    return *this;
}

CLabel& CLabel::SetFontUnderline(BOOL on)
{
    m_lf.lfUnderline = on ? 1 : 0;
    ReconstructFont();
    return *this;
}

CLabel& CLabel::SetLink(BOOL on, const std::string& target)
{
    m_bLink = on;
    m_strLink = target;
    if (on)
        ModifyStyle(0, SS_NOTIFY);
    else
        ModifyStyle(SS_NOTIFY, 0);
    return *this;
}

CLabel& CLabel::SetLinkCursor(UINT nIDResource)
{
    m_hCursor = LoadCursor(nIDResource);
    return *this;
}

HBRUSH CLabel::CtlColor(CDC* dc, UINT ctlColor)
{
    if (ctlColor != CTLCOLOR_STATIC || !dc)
        return nullptr;
    dc->SelectObject(&m_font);
    dc->SetTextColor(m_crText);
    // Keeps the text from filling its own background, so the returned brush shows behind the
    // letters.
    dc->SetBkMode(TRANSPARENT);
    return &m_brBackground;
}

void CLabel::OnLButtonDown(UINT flags, POINT point)
{
    if (m_bLink)
        ShellExecuteA(nullptr, "open", m_strLink.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    CStatic::OnLButtonDown(flags, point);
}

BOOL CLabel::OnSetCursor(CGuiWnd* wnd, UINT hitTest, UINT message)
{
    if (m_hCursor) {
        ::SetCursor(m_hCursor);
        // TRUE ends the handling; going on to the base class could replace the cursor just set.
        return TRUE;
    }
    return CStatic::OnSetCursor(wnd, hitTest, message);
}
