// What the control offers a container beyond its dispatch interface: the stored
// property set (version and stock state only) and its one property page.
#include "control/vexlo_ctrl.h"

#include "control/typelib.h"

namespace {

// The stock state's entries: the extent and the stock property flags (none).
constexpr const char* kExtentX = "_ExtentX";
constexpr const char* kExtentY = "_ExtentY";
constexpr const char* kStockProps = "_StockProps";

} // namespace

void CVexloCtrl::DoPropExchange(CPropExchange& px)
{
    DWORD version = MakeVersion(VERSION_MAJOR, VERSION_MINOR);
    px.ExchangeVersion(version, MakeVersion(VERSION_MAJOR, VERSION_MINOR));
    if (px.IsLoading())
        m_dwLoadedVersion = version;
    // The platform's stock state.
    px.ExchangeLong(kExtentX, m_nExtentX, DEFAULT_EXTENT_X);
    px.ExchangeLong(kExtentY, m_nExtentY, DEFAULT_EXTENT_Y);
    LONG stockProps = 0;
    px.ExchangeLong(kStockProps, stockProps, 0);
}

void CVexloCtrl::OnResetState()
{
    CPropExchange px(CPropExchange::Mode::reset, nullptr);
    DoPropExchange(px);
}

HRESULT CVexloCtrl::GetClassID(CLSID* pClassID)
{
    if (pClassID == nullptr)
        return E_POINTER;
    *pClassID = CLSID_Vexlo;
    return S_OK;
}

HRESULT CVexloCtrl::InitNew()
{
    OnResetState();
    return S_OK;
}

HRESULT CVexloCtrl::Load(IPropertyBag* pBag)
{
    if (pBag == nullptr)
        return E_POINTER;
    CPropExchange px(CPropExchange::Mode::load, pBag);
    DoPropExchange(px);
    return S_OK;
}

HRESULT CVexloCtrl::Save(IPropertyBag* pBag, BOOL, BOOL)
{
    if (pBag == nullptr)
        return E_POINTER;
    CPropExchange px(CPropExchange::Mode::save, pBag);
    DoPropExchange(px);
    return S_OK;
}

HRESULT CVexloCtrl::GetPages(std::vector<CLSID>* pPages)
{
    if (pPages == nullptr)
        return E_POINTER;
    *pPages = {CLSID_VexloPropPage};
    return S_OK;
}
