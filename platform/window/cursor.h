// Mouse cursors: pictures with a hot spot, loaded from the module's cursor
// resources, and the thread's current cursor. SetCursor hands the cursor to the
// window system that shows the window under the mouse (the X11 backend installs
// itself as the thread's cursor sink). Per thread; loaded cursors are shared and
// live as long as the process, as the original platform's shared cursors do.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <functional>
#include <vector>

class CCursor {
public:
    UINT id = 0;             // resource id, or IDC_* for a standard cursor
    bool standard = false;   // drawn by the window system (no picture)
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<std::uint32_t> argb;  // non-premultiplied 0xAARRGGBB, rows top to bottom
};
using HCURSOR = const CCursor*;

inline constexpr UINT IDC_ARROW = 32512;

// The module's cursor resource; null when there is none.
HCURSOR LoadCursor(UINT nIDResource);
// A standard cursor (IDC_ARROW); null for others.
HCURSOR LoadStandardCursor(UINT idc);

// Makes the cursor current for the calling thread and returns the previous one.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

// The window system's part: called on every SetCursor of this thread.
using CursorSink = std::function<void(HCURSOR)>;
CursorSink SetCursorSink(CursorSink sink);
