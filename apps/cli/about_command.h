// `vexlo about [--png FILE]`: the control's About box, as a container's About verb
// shows it. Without --png in a window on $DISPLAY (or, with $DISPLAY unset, the
// default dialog hook's line on standard error; a $DISPLAY that cannot show it is an
// error); with --png written to FILE instead.
// Runs in the calling thread, which owns the control for the duration.
#pragma once

#include <memory>
#include <ostream>
#include <string>

// Shows the box (pngPath empty) or writes its picture to pngPath. Returns 0, or 1
// with a message on err when $DISPLAY is set but no window opens on it, or the
// picture cannot be written (or this build has no drawing layer).
int RunAbout(const std::string& pngPath, std::ostream& err);

// The display that a dialog of a command opens its window on, checked before the
// dialog is made and held while it is shown (see CDisplayCheck). A build without the
// drawing layer checks nothing.
class CDialogDisplay {
public:
    // False, with "vexlo COMMAND: why" on err, when $DISPLAY is set but cannot show a
    // dialog; true when it can or is unset, so that the dialog hook's report stays for
    // a session without a display.
    bool Check(const std::string& command, std::ostream& err);

private:
    std::shared_ptr<const void> m_held;
};
