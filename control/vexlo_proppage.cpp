// The property page and its class factory.
#include "control/vexlo_proppage.h"

#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/ui/dialog_hook.h"
#include "resources/vexlo_resources.h"

#if !VEXLO_WITH_ABOUT
// Only the caption id is kept: without windows no dialog is built, so the template id goes unused.
CVexloPropPageBase::CVexloPropPageBase(UINT, UINT nIDCaption) : m_nIDCaption(nIDCaption) {}

HRESULT CVexloPropPageBase::Show()
{
    ShownDialog page;
    page.name = GetDialogName();
    ShowDialogThroughHook(page);
    return S_OK;
}

std::string CVexloPropPageBase::GetDialogName() const
{
    // A missing caption string still gives the page a name, so the hook and the page title never
    // get an empty optional.
    return std::string(LoadResourceString(m_nIDCaption).value_or("Property Page"));
}
#endif

CVexloPropPage::CVexloPropPage() : CVexloPropPageBase(IDD_PROPPAGE_VEXLO, IDS_VEXLO_PPG_CAPTION) {}

BOOL CVexloPropPage::OnAbout()
{
    // g_pControl names a living control or nothing; the box needs nothing of it.
    CVexloCtrl* control = g_pControl.load();
    // The pointer is loaded once, so the test and the call below use the same value.
    if (control == nullptr)
        return FALSE;
    control->AboutBox();
    return TRUE;
}

#if VEXLO_WITH_ABOUT
BOOL CVexloPropPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The low word is the control id and the high word the notification; other notifications of
    // the same button go on to the base class.
    if (LOWORD(wParam) == IDC_PROPPAGE_ABOUT && HIWORD(wParam) == BN_CLICKED) {
        // The result is dropped: the click counts as handled even when no control lived to show
        // the box.
        OnAbout();
        return TRUE;
    }
    return CVexloPropPageBase::OnCommand(wParam, lParam);
}
#endif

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
        // The cast settles which interface's IUnknown is handed out.
        return CComPtr<IUnknown>(static_cast<IPropertyPage*>(page.get()));
    }
};

CVexloPropPageFactory g_vexloPropPageFactory;

} // namespace

CClassFactory& VexloPropPageFactory() { return g_vexloPropPageFactory; }
