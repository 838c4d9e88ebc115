#include "platform/window/ole_property_page.h"

#include "resources/vexlo_resources.h"

COlePropertyPage::COlePropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate), m_nIDCaption(nIDCaption) {}

HRESULT COlePropertyPage::Show()
{
    // The page must outlive its own modal loop, whatever the frame releases meanwhile.
    CComPtr<IUnknown> keep(static_cast<IPropertyPage*>(this));
    return DoModal() == -1 ? E_FAIL : S_OK;
}

std::string COlePropertyPage::GetDialogName() const
{
    return std::string(LoadResourceString(m_nIDCaption).value_or("Property Page"));
}
