// What the control offers a container beyond its dispatch interface: the stored
// property set (version and stock state only), its one property page with the
// properties verb, and its design-time picture.
#include "control/vexlo_ctrl.h"

#include "control/typelib.h"
#include "resources/vexlo_resources.h"

#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#include "platform/gdi/dc.h"
#endif

namespace {

// The stock state's entries: the extent and the stock property flags (none).
constexpr const char* kExtentX = "_ExtentX";
constexpr const char* kExtentY = "_ExtentY";
constexpr const char* kStockProps = "_StockProps";

} // namespace

// Loading, saving and resetting all run through this one routine, and the mode of px decides the
// direction, so names, order and defaults cannot drift apart. The version goes first.
void CVexloCtrl::DoPropExchange(CPropExchange& px)
{
    DWORD version = MakeVersion(VERSION_MAJOR, VERSION_MINOR);
    px.ExchangeVersion(version, MakeVersion(VERSION_MAJOR, VERSION_MINOR));
    if (px.IsLoading())
        m_dwLoadedVersion = version;
    // The platform's stock state.
    px.ExchangeLong(kExtentX, m_nExtentX, DEFAULT_EXTENT_X);
    px.ExchangeLong(kExtentY, m_nExtentY, DEFAULT_EXTENT_Y);
    // The flags live in this local alone: saving offers 0, and a loaded value is dropped.
    LONG stockProps = 0;
    px.ExchangeLong(kStockProps, stockProps, 0);
}

void CVexloCtrl::OnResetState()
{
    // Reset mode needs no bag: the extents go back to the defaults that DoPropExchange passes
    // along.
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

// A container calls this instead of Load for a control that has no stored properties yet.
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

// The two flags of the interface are ignored: what is exchanged does not depend on them.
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

HRESULT CVexloCtrl::DoVerb(LONG iVerb)
{
    if (iVerb != OLEIVERB_PROPERTIES)
        return E_NOTIMPL;
    // The host may release the control while the page is showing; this reference lasts until the
    // page has let go too.
    CComPtr<IUnknown> keep = KeepAlive();
    std::vector<CLSID> pages;
    HRESULT hr = GetPages(&pages);
    for (const CLSID& clsid : pages) {
        if (FAILED(hr))
            break;
        CComPtr<IPropertyPage> page;
        hr = CoCreateInstance(clsid, nullptr, IPropertyPage::iid, page.PutVoid());
        if (FAILED(hr))
            break;
        IUnknown* self = GetUnknown();
        page->SetObjects(1, &self);
        hr = page->Show();
        // Runs even when Show failed, since hr is looked at only afterwards: the page must give up
        // its hold on the control before it is released itself.
        page->SetObjects(0, nullptr);
    }
    return hr;
}

void CVexloCtrl::OnDraw(CDC* pdc, const RECT& rcBounds, const RECT&)
{
#if VEXLO_WITH_ABOUT
    if (pdc == nullptr)
        return;
    CBitmap bitmap;
    if (!bitmap.LoadBitmap(IDB_VEXLO_DESIGN))
        return;
    CDC source(&bitmap);
    // The whole bitmap is stretched to the bounds without keeping its proportions: left 10 and
    // right 110 make it 100 wide, whatever its own width.
    pdc->StretchBlt(rcBounds.left, rcBounds.top, rcBounds.right - rcBounds.left, rcBounds.bottom - rcBounds.top,
                    &source, 0, 0, bitmap.Width(), bitmap.Height(), SRCCOPY);
#else
    (void)pdc;
    (void)rcBounds;
#endif
}

BOOL CVexloCtrl::DrawForContainer(CDC* pdc, const RECT& rcBounds, BOOL bDesignMode)
{
    if (!bDesignMode)
        return FALSE;  // OLEMISC_INVISIBLEATRUNTIME: no visible area at run time
    OnDraw(pdc, rcBounds, rcBounds);
#if VEXLO_WITH_ABOUT
    // TRUE needs design mode and a device context; a build without VEXLO_WITH_ABOUT draws nothing
    // and so answers FALSE.
    return pdc != nullptr ? TRUE : FALSE;
#else
    return FALSE;
#endif
}
