/*
 * Shows the control's About box or saves it as a PNG through a temporary dialog hook. The display
 * is checked before the control exists; afterwards the flags set by the hook decide the message
 * and the exit code.
 */
#include "apps/cli/about_command.h"

#include "control/vexlo_ctrl.h"
#include "platform/ui/dialog_hook.h"
#if VEXLO_WITH_ABOUT
#include "platform/window/display.h"
#endif

#include <iostream>

bool CDialogDisplay::Check(const std::string& command, std::ostream& err)
{
#if VEXLO_WITH_ABOUT
    auto check = std::make_shared<const CDisplayCheck>();
    if (!check->Problem().empty()) {
        err << "vexlo " << command << ": " << check->Problem() << "\n";
        return false;
    }
    m_held = std::move(check);
#else
    (void)command;
    (void)err;
#endif
    return true;
}

int RunAbout(const std::string& pngPath, std::ostream& err)
{
    CDialogDisplay display;
    if (pngPath.empty() && !display.Check("about", err))
        return 1;
    DialogHook previous;
    bool written = false;
    bool drawn = false;
    if (!pngPath.empty()) {
        // The hook holds references to locals of this function, so the previous one must be back
        // in place before it returns. An empty savePng means nothing can be drawn, which is told
        // apart from a failed write.
        previous = SetDialogHook([&](const ShownDialog& dialog) {
            drawn = static_cast<bool>(dialog.savePng);
            written = drawn && dialog.savePng(pngPath);
            return 1;  // IDOK
        });
    }
    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    ctrl->AboutBox();
    // Releases the control while the hook is still installed.
    ctrl = nullptr;
    if (pngPath.empty())
        return 0;
    SetDialogHook(std::move(previous));
    if (!drawn) {
        err << "vexlo about: this build has no drawing layer (configured with VEXLO_GUI=OFF)\n";
        return 1;
    }
    if (!written) {
        err << "vexlo about: cannot write " << pngPath << "\n";
        return 1;
    }
    return 0;
}
