// The window system behind top-level windows: a real window on the X server that
// $DISPLAY names (platform/x11), or nothing. One thread, the window's.
#pragma once

#include "platform/window/gui_wnd.h"

#include <memory>
#include <string>

// A window of the top level's size that shows its raster and feeds mouse, keys and
// close requests back to it; null when there is no display (or the build has none).
std::unique_ptr<CWindowBackend> OpenDisplayWindow(CGuiWnd& topLevel, const std::string& title);

// Why no window can be shown on the display that $DISPLAY names, in words for the
// person who set it ("cannot open display :9"); empty when one can, and when $DISPLAY
// is unset or empty (a dialog then goes to the dialog hook, as it was meant to).
std::string DisplayProblem();
