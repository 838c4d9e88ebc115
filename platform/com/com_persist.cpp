// The property bag in memory and the property exchange.
#include "platform/com/com_persist.h"

// Stores named values in memory and moves single properties between a control's variables and a
// bag. The mode of a CPropExchange decides the direction, so one sequence of Exchange calls can
// load, save or reset. Write puts a copy into the map and Read copies it out, so the caller's
// VARIANT and the stored one stay separate.
HRESULT CPropertyBag::Read(const char* name, VARIANT* pVar)
{
    if (name == nullptr || pVar == nullptr)
        return E_POINTER;
    auto it = m_values.find(name);
    if (it == m_values.end())
        return E_INVALIDARG;
    return VariantCopy(pVar, &it->second.get());
}

HRESULT CPropertyBag::Write(const char* name, const VARIANT* pVar)
{
    if (name == nullptr || pVar == nullptr)
        return E_POINTER;
    CVariant copy;
    HRESULT hr = VariantCopy(&copy.get(), pVar);
    // Stored only after the copy worked, so a failed Write keeps the earlier value of that name.
    if (SUCCEEDED(hr))
        m_values[name] = std::move(copy);
    return hr;
}

BOOL CPropExchange::ExchangeVersion(DWORD& dwVersion, DWORD dwDefault)
{
    LONG value = static_cast<LONG>(dwVersion);
    BOOL ok = ExchangeLong("_Version", value, static_cast<LONG>(dwDefault));
    dwVersion = static_cast<DWORD>(value);
    return ok;
}

BOOL CPropExchange::ExchangeLong(const char* name, LONG& value, LONG defaultValue)
{
    switch (m_mode) {
    case Mode::reset:
        value = defaultValue;
        return TRUE;
    case Mode::save: {
        if (m_bag == nullptr)
            return FALSE;
        CVariant v = CVariant::I4(value);
        return SUCCEEDED(m_bag->Write(name, &v.get())) ? TRUE : FALSE;
    }
    case Mode::load:
        break;
    }
    // Set before the read, so a missing value or one of another type, such as a text, leaves the
    // default and still returns TRUE.
    value = defaultValue;
    CVariant v;
    if (m_bag == nullptr || FAILED(m_bag->Read(name, &v.get())))
        return TRUE;  // missing: the default
    if (v.vt() == VT_I4)
        value = v.get().lVal;
    else if (v.vt() == VT_I2)
        value = v.get().iVal;
    return TRUE;
}

HRESULT CPropertyPageImpl::SetObjects(ULONG cObjects, IUnknown** ppUnk)
{
    if (cObjects > 0 && ppUnk == nullptr)
        return E_POINTER;
    // Replaces the earlier objects; a count of zero empties the list, and ppUnk may then be null.
    m_objects.assign(ppUnk, ppUnk + cObjects);
    return S_OK;
}

HRESULT CPropertyPageImpl::GetTitle(std::string* pTitle)
{
    if (pTitle == nullptr)
        return E_POINTER;
    *pTitle = GetPageTitle();
    return S_OK;
}
