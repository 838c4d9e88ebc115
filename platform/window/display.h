// The window system behind top-level windows: a real window on the X server that
// $DISPLAY names (platform/x11), or nothing. One thread, the window's.
#pragma once

#include "platform/window/gui_wnd.h"

#include <memory>
#include <string>

// A window of the top level's size that shows its raster and feeds mouse, keys and
// close requests back to it; null when there is no display (or the build has none).
std::unique_ptr<CWindowBackend> OpenDisplayWindow(CGuiWnd& topLevel, const std::string& title);

struct xcb_connection_t;

// The X server that $DISPLAY names, connected while this object lives. Problem() says
// why no window can be shown there, in words for the person who set it ("cannot open
// display :9"); empty when one can, and when $DISPLAY is unset or empty (a dialog then
// goes to the dialog hook, as it was meant to). Kept while a dialog is shown, it also
// keeps a server without other clients (a bare Xvfb) from resetting itself between this
// connection's end and the dialog's own connection, which the reset would refuse.
class CDisplayCheck {
public:
    CDisplayCheck();
    ~CDisplayCheck();
    CDisplayCheck(const CDisplayCheck&) = delete;
    CDisplayCheck& operator=(const CDisplayCheck&) = delete;

    const std::string& Problem() const { return m_problem; }

private:
    xcb_connection_t* m_connection = nullptr;
    std::string m_problem;
};
