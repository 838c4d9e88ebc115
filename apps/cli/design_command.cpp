#include "apps/cli/design_command.h"

#include "apps/cli/about_command.h"

#include "control/vexlo_ctrl.h"
#include "platform/ui/dialog_hook.h"

#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#include "platform/gdi/dc.h"
#endif

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

constexpr int kMaxSide = 4096;

// "WxH" with both sides from 1 to kMaxSide.
bool ParseSize(const std::string& text, int& width, int& height)
{
    char rest = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &rest) == 2 && width >= 1 && height >= 1 &&
           width <= kMaxSide && height <= kMaxSide;
}

} // namespace

int RunDesign(const std::string& pngPath, int width, int height, std::ostream& err)
{
#if VEXLO_WITH_ABOUT
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        err << "vexlo design: the size must be between 1x1 and " << kMaxSide << "x" << kMaxSide << "\n";
        return 1;
    }
    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    if (!ctrl) {
        err << "vexlo design: the control's module failed to start\n";
        return 1;
    }
    CBitmap raster;
    raster.CreateBitmap(width, height);
    CDC dc(&raster);
    dc.FillSolidRect(RECT{0, 0, width, height}, RGB(255, 255, 255));  // the form behind the control
    ctrl->DrawForContainer(&dc, RECT{0, 0, width, height}, TRUE);
    ctrl = nullptr;
    if (!raster.SavePng(pngPath)) {
        err << "vexlo design: cannot write " << pngPath << "\n";
        return 1;
    }
    return 0;
#else
    (void)pngPath;
    (void)width;
    (void)height;
    err << "vexlo design: this build has no drawing layer (configured with VEXLO_GUI=OFF)\n";
    return 1;
#endif
}

int RunPropPage(const std::string& pngPath, std::ostream& err)
{
    CDialogDisplay display;
    if (pngPath.empty() && !display.Check("proppage", err))
        return 1;
    DialogHook previous;
    bool pageSeen = false;
    bool written = false;
    if (!pngPath.empty()) {
        previous = SetDialogHook([&](const ShownDialog& dialog) {
            // The page itself; an About box opened from it would be answered too.
            if (!pageSeen) {
                pageSeen = true;
                written = dialog.savePng && dialog.savePng(pngPath);
            }
            return 1;  // IDOK
        });
    }
    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    if (!ctrl) {
        err << "vexlo proppage: the control's module failed to start\n";
        return 1;
    }
    const HRESULT hr = ctrl->DoVerb(CVexloCtrl::OLEIVERB_PROPERTIES);
    ctrl = nullptr;
    if (!pngPath.empty())
        SetDialogHook(std::move(previous));
    if (FAILED(hr)) {
        err << "vexlo proppage: the property page cannot be shown\n";
        return 1;
    }
    if (!pngPath.empty() && !written) {
        err << "vexlo proppage: cannot write " << pngPath
            << (pageSeen ? "" : " (this build has no drawing layer)") << "\n";
        return 1;
    }
    return 0;
}

void AddDesignCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("design", "Draw the control as a container in design mode shows it, into a PNG file");
    auto png = std::make_shared<std::string>();
    auto size = std::make_shared<std::string>(std::to_string(DESIGN_DEFAULT_WIDTH) + "x" +
                                              std::to_string(DESIGN_DEFAULT_HEIGHT));
    cmd->add_option("--png", *png, "The PNG file to write")->required();
    cmd->add_option("--size", *size, "The control's rectangle in pixels, WxH")->capture_default_str();
    cmd->footer("The design-time image (bitmap 202, 111 x 45) stretched onto the rectangle. At run time the "
                "control is invisible and draws nothing.");
    cmd->callback([png, size] {
        int width = 0, height = 0;
        if (!ParseSize(*size, width, height))
            throw CLI::ValidationError("--size", "WxH with sides from 1 to " + std::to_string(kMaxSide));
        const int code = RunDesign(*png, width, height, std::cerr);
        if (code != 0)
            throw CLI::RuntimeError(code);
    });
}

void AddPropPageCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("proppage", "Show the control's property page, as a container's properties verb does");
    auto png = std::make_shared<std::string>();
    cmd->add_option("--png", *png, "Write the page to this PNG file instead of showing it");
    cmd->footer("Without --png the page opens in a window on $DISPLAY: its About button shows the About box, Enter "
                "or Escape (or the window manager's close) closes the page. A $DISPLAY that cannot show it is an "
                "error (exit code 1). With $DISPLAY unset the page is only reported on standard error.");
    cmd->callback([png] {
        const int code = RunPropPage(*png, std::cerr);
        if (code != 0)
            throw CLI::RuntimeError(code);
    });
}
