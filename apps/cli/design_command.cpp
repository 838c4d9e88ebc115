/*
 * Shows the control outside a container. RunDesign draws it into a bitmap and saves that as a PNG;
 * RunPropPage opens its property page, on the display or, given a path, through a dialog hook that
 * saves the picture. Each creates its own control and returns 0, or 1 with the reason on err.
 */
#include "apps/cli/design_command.h"

#include "apps/cli/about_command.h"

#include "control/vexlo_ctrl.h"
#include "platform/ui/dialog_hook.h"

#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#include "platform/gdi/dc.h"
#endif

#include <cstdio>
#include <iostream>
#include <memory>

bool ParseDesignSize(const std::string& text, int& width, int& height)
{
    char rest = 0;
    // The trailing %c catches leftovers: "300x200" converts two items and passes, "300x200px"
    // converts three and fails. Even then width and height have been overwritten.
    return std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &rest) == 2 && width >= 1 && height >= 1 &&
           width <= kMaxDesignSide && height <= kMaxDesignSide;
}

int RunDesign(const std::string& pngPath, int width, int height, std::ostream& err)
{
#if VEXLO_WITH_ABOUT
    if (width < 1 || height < 1 || width > kMaxDesignSide || height > kMaxDesignSide) {
        err << "vexlo design: the size must be between 1x1 and " << kMaxDesignSide << "x" << kMaxDesignSide << "\n";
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
    // A display is required only when no path is given; otherwise the hook answers the dialog.
    if (pngPath.empty() && !display.Check("proppage", err))
        return 1;
    DialogHook previous;
    bool pageSeen = false;
    bool written = false;
    if (!pngPath.empty()) {
        previous = SetDialogHook([&](const ShownDialog& dialog) {
            // The page itself; an About box opened from it would be answered too.
            if (!pageSeen) {
                // Set at the first dialog, so that a later one does not overwrite the page's
                // picture.
                pageSeen = true;
                // savePng may be empty; written then stays false and the failure is reported
                // below.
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
    // Comes before the test of hr, so the previous hook returns after a failed verb too.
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
