// The property page and its class factory.
#include "control/vexlo_proppage.h"

#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "resources/vexlo_resources.h"

HRESULT CVexloPropPage::SetObjects(ULONG cObjects, IUnknown** ppUnk)
{
    if (cObjects > 0 && ppUnk == nullptr)
        return E_POINTER;
    m_objects.assign(ppUnk, ppUnk + cObjects);
    return S_OK;
}

HRESULT CVexloPropPage::GetTitle(std::string* pTitle)
{
    if (pTitle == nullptr)
        return E_POINTER;
    *pTitle = std::string(*LoadResourceString(IDS_VEXLO_PPG_CAPTION));
    return S_OK;
}

HRESULT CVexloPropPage::Show() { return E_NOTIMPL; }

BOOL CVexloPropPage::OnAbout()
{
    // g_pControl names a living control or nothing; the box needs nothing of it.
    CVexloCtrl* control = g_pControl.load();
    if (control == nullptr)
        return FALSE;
    control->AboutBox();
    return TRUE;
}

namespace {

class CVexloPropPageFactory final : public CClassFactory {
public:
    CVexloPropPageFactory() : CClassFactory(CLSID_VexloPropPage, VEXLO_PROPPAGE_PROGID) {}

    BOOL UpdateRegistry(BOOL bRegister) override
    {
        // The page is registered by its class id only, without a threading model.
        if (!bRegister)
            return AfxOleUnregisterClass(GetClassID(), {});
        return AfxOleRegisterPropertyPageClass(GetClassID(), *LoadResourceString(IDS_VEXLO_PPG));
    }

protected:
    CComPtr<IUnknown> OnCreateObject() override
    {
        CComPtr<CVexloPropPage> page = MakeComObject<CVexloPropPage>();
        return CComPtr<IUnknown>(static_cast<IPropertyPage*>(page.get()));
    }
};

CVexloPropPageFactory g_vexloPropPageFactory;

} // namespace

CClassFactory& VexloPropPageFactory() { return g_vexloPropPageFactory; }
