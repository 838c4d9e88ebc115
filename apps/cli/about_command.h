// `vexlo about [--png FILE]`: the control's About box, as a container's About verb
// shows it. Without --png in a window on $DISPLAY (or, without a display, the
// default dialog hook's line on standard error); with --png written to FILE instead.
// Runs in the calling thread, which owns the control for the duration.
#pragma once

#include <ostream>
#include <string>

namespace CLI {
class App;
}

// Shows the box (pngPath empty) or writes its picture to pngPath. Returns 0, or 1
// with a message on err when the picture cannot be written (or this build has no
// drawing layer).
int RunAbout(const std::string& pngPath, std::ostream& err);

void AddAboutCommand(CLI::App& app);
