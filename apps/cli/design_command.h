// `vexlo design --png FILE [--size WxH]` and `vexlo proppage [--png FILE]`: the
// control as a container shows it while a form is designed. design draws the control
// in design mode into a raster of that size and writes it as a PNG (at run time the
// control is invisible and draws nothing). proppage runs the control's properties
// verb: its one page in a window on $DISPLAY, or through the dialog hook with $DISPLAY
// unset (with --png, the page's picture is written to FILE). Both run in the calling
// thread, which owns the control for the duration.
#pragma once

#include <ostream>
#include <string>

// Default size: the control's default extent, the design-time image's 111 x 45.
inline constexpr int DESIGN_DEFAULT_WIDTH = 111;
inline constexpr int DESIGN_DEFAULT_HEIGHT = 45;

// The largest side --size takes.
inline constexpr int kMaxDesignSide = 4096;
// "WxH" with both sides from 1 to kMaxDesignSide.
bool ParseDesignSize(const std::string& text, int& width, int& height);

// 0, or 1 with a message on err (no drawing layer, size out of range, not written).
int RunDesign(const std::string& pngPath, int width, int height, std::ostream& err);
// 0, or 1 with a message on err (also when $DISPLAY is set but cannot show the page).
int RunPropPage(const std::string& pngPath, std::ostream& err);
