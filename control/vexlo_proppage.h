// CVexloPropPage, the control's one property page ("General", string 200): dialog
// template 200 with the "About" button, which shows the About box of the module's
// newest living control (g_pControl) exactly as AboutBox does, and nothing when
// there is none. It exchanges no properties and has no fields of its own. Its class
// factory (CLSID_VexloPropPage, "VEXLO.VexloPropPage.1") registers it under the
// name "Vexlo Property Page". Without the drawing layer the page goes to the dialog
// hook by its name.
// WARNING: one thread, the one that shows it.
#pragma once

#include "platform/com/com_module.h"
#include "platform/com/com_persist.h"

#if VEXLO_WITH_ABOUT
#include "platform/window/ole_property_page.h"
using CVexloPropPageBase = COlePropertyPage;
#else
#include <string>

// The page without windows: only its name reaches the dialog hook.
class CVexloPropPageBase : public CPropertyPageImpl {
public:
    CVexloPropPageBase(UINT nIDTemplate, UINT nIDCaption);
    HRESULT Show() override;
    std::string GetDialogName() const;

protected:
    std::string GetPageTitle() const override { return GetDialogName(); }

private:
    UINT m_nIDCaption;
};
#endif

class CVexloPropPage final : public CVexloPropPageBase {
public:
    CVexloPropPage();

    // The "About" button: TRUE when a control lived to show the box.
    BOOL OnAbout();

#if VEXLO_WITH_ABOUT
protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
#endif
};

// The page's class factory, as DllGetClassObject hands it out.
CClassFactory& VexloPropPageFactory();
