// CVexloPropPage, the control's one property page ("General"): dialog template 200
// with the "About" button, which shows the About box of the module's newest living
// control (g_pControl) exactly as AboutBox does, and nothing when there is none. It
// exchanges no properties. Its class factory (CLSID_VexloPropPage,
// "VEXLO.VexloPropPage.1") registers it under the name "Vexlo Property Page".
// WARNING: one thread, the one that shows it.
#pragma once

#include "platform/com/com_module.h"
#include "platform/com/com_persist.h"

#include <string>
#include <vector>

class CVexloPropPage final : public CUnknownImpl<IPropertyPage> {
public:
    HRESULT SetObjects(ULONG cObjects, IUnknown** ppUnk) override;
    HRESULT GetTitle(std::string* pTitle) override;  // string 200, "General"
    HRESULT Show() override;

    // The "About" button: TRUE when a control lived to show the box.
    BOOL OnAbout();

private:
    std::vector<CComPtr<IUnknown>> m_objects;
};

// The page's class factory, as DllGetClassObject hands it out.
CClassFactory& VexloPropPageFactory();
