// CLabel: a static text with its own font and colours that can act as a link: a
// left click opens its target through the shell hook, and a loaded cursor shows
// while the mouse is over it. Attached to a dialog's static item by dialog data
// exchange. One thread, the dialog's; the label owns its font, brush and the
// reference to its (shared) cursor.
#pragma once

#include "platform/window/controls.h"

#include <string>

class CLabel : public CStatic {
public:
    CLabel();

    CLabel& SetText(const std::string& text);
    CLabel& SetLabelTextColor(COLORREF colour);
    CLabel& SetLabelBkColor(COLORREF colour);
    CLabel& SetFontName(const std::string& face);
    // Character height in pixels (stored as -size).
    CLabel& SetFontSize(int size);
    CLabel& SetFontBold(BOOL on);
    CLabel& SetFontUnderline(BOOL on);
    // On adds SS_NOTIFY (the label then gets clicks), off removes it.
    CLabel& SetLink(BOOL on, const std::string& target);
    // From the module's cursor resources; an id without a cursor loads none.
    CLabel& SetLinkCursor(UINT nIDResource);

    COLORREF GetLabelTextColor() const { return m_crText; }
    COLORREF GetLabelBkColor() const { return m_brBackground.GetColor(); }
    const LOGFONT& GetLogFont() const { return m_lf; }
    BOOL IsLinkOn() const { return m_bLink; }
    const std::string& GetLinkTarget() const { return m_strLink; }
    HCURSOR GetLinkCursor() const { return m_hCursor; }

protected:
    HBRUSH CtlColor(CDC* dc, UINT ctlColor) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    BOOL OnSetCursor(CGuiWnd* wnd, UINT hitTest, UINT message) override;

private:
    // Rebuilds the font from the description and redraws at once.
    void ReconstructFont();

    COLORREF m_crText;
    CBrush m_brBackground;
    LOGFONT m_lf;
    CFont m_font;
    BOOL m_bLink = TRUE;
    std::string m_strLink;
    HCURSOR m_hCursor = nullptr;
};
