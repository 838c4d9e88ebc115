// COlePropertyPage, a property page as the original platform has it: a dialog made
// from a template, with a caption from the module's string table, that a property
// frame drives through IPropertyPage (the objects it shows, its title, showing it).
// Shown modally here: Show runs DoModal, so the page is a window on a display, or
// goes to the dialog hook (named by its caption) without one.
// WARNING: one thread, the one that shows it. Reference counted: the frame's last
// Release deletes the page, never while it is shown.
#pragma once

#include "platform/com/com_persist.h"
#include "platform/window/dialog.h"

#include <string>

class COlePropertyPage : public CPropertyPageImpl, public CDialog {
public:
    COlePropertyPage(UINT nIDTemplate, UINT nIDCaption);

    // E_FAIL when the dialog cannot be made (no template).
    HRESULT Show() override;

    // The caption: what a dialog hook sees.
    std::string GetDialogName() const override;

protected:
    std::string GetPageTitle() const override { return GetDialogName(); }

private:
    UINT m_nIDCaption;
};
