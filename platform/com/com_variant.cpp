// VARIANT ownership: VT_BSTR owns its string, VT_UNKNOWN and VT_DISPATCH one
// reference; by-reference forms borrow and are never freed here.
#include "platform/com/com_variant.h"

#include "platform/com/com_dispatch.h"

#include <utility>

// VARIANTs are cleared and copied here according to their tag, and CVariant builds on those two
// functions so that ownership follows C++ scope. The value factories go through Make, which fills
// a raw VARIANT and passes it to Take; Detach is the way back out. Whoever gives a value away
// resets its own variant to VT_EMPTY, so a string or reference keeps a single owner. Clearing
// reads the tag first, so a variant must be initialised before it is cleared or assigned to.
HRESULT VariantClear(VARIANT* v)
{
    if (v == nullptr)
        return E_INVALIDARG;
    if ((v->vt & VT_BYREF) == 0) {
        switch (v->vt) {
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_DATE: case VT_ERROR: case VT_BOOL:
            break;
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
            if (v->punkVal != nullptr)
                v->punkVal->Release();
            break;
        case VT_DISPATCH:
            if (v->pdispVal != nullptr)
                v->pdispVal->Release();
            break;
        default:
            return DISP_E_BADVARTYPE;
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src)
{
    if (dest == nullptr || src == nullptr)
        return E_INVALIDARG;
    // Without this test, clearing dest would free the very string or reference about to be copied.
    if (dest == src)
        return S_OK;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr))
        return hr;
    // The bitwise copy is enough for numbers and by-reference forms. Strings and interface
    // pointers need the extra step below, or two variants would release the same thing. dest is
    // written last, so when the string cannot be allocated it stays VT_EMPTY.
    VARIANT copy = *src;
    // An absent (null) string skips the allocation and stays null in the copy, distinct from an
    // empty one.
    if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (copy.bstrVal == nullptr)
            return E_OUTOFMEMORY;
    } else if (src->vt == VT_UNKNOWN && src->punkVal != nullptr) {
        src->punkVal->AddRef();
    } else if (src->vt == VT_DISPATCH && src->pdispVal != nullptr) {
        src->pdispVal->AddRef();
    }
    *dest = copy;
    return S_OK;
}

std::string VarTypeName(VARTYPE vt)
{
    std::string name;
    // The by-reference bit lies outside the mask, so VT_I4 | VT_BYREF (0x4003) is looked up as 3,
    // "long", and gets its star below. An interface type gains a second one: "IDispatch**".
    switch (vt & VT_TYPEMASK) {
    case VT_EMPTY: name = "EMPTY"; break;
    case VT_NULL: name = "NULL"; break;
    case VT_I2: name = "short"; break;
    case VT_I4: name = "long"; break;
    case VT_DATE: name = "DATE"; break;
    case VT_BSTR: name = "BSTR"; break;
    case VT_DISPATCH: name = "IDispatch*"; break;
    case VT_ERROR: name = "SCODE"; break;
    case VT_BOOL: name = "VARIANT_BOOL"; break;
    case VT_VARIANT: name = "VARIANT"; break;
    case VT_UNKNOWN: name = "IUnknown*"; break;
    case VT_VOID: name = "void"; break;
    default: name = "VT_" + std::to_string(vt & VT_TYPEMASK); break;
    }
    if (vt & VT_BYREF)
        name += '*';
    return name;
}

CVariant::CVariant(const CVariant& o)
{
    // VariantCopy clears its target first, so the raw member needs a valid tag before the call.
    VariantInit(&m_v);
    VariantCopy(&m_v, &o.m_v);
}

// The bits move over and the source is emptied, so its destructor has nothing to release.
CVariant::CVariant(CVariant&& o) noexcept : m_v(o.m_v) { VariantInit(&o.m_v); }

CVariant& CVariant::operator=(const CVariant& o)
{
    if (this != &o)
        VariantCopy(&m_v, &o.m_v);
    return *this;
}

CVariant& CVariant::operator=(CVariant&& o) noexcept
{
    if (this != &o) {
        // The old value is released before its bits are overwritten, since nothing else holds
        // them.
        VariantClear(&m_v);
        m_v = o.m_v;
        VariantInit(&o.m_v);
    }
    return *this;
}

namespace {
template <class F>
CVariant Make(VARTYPE vt, F fill)
{
    // VariantInit zeroes the union, so a narrow value such as a SHORT leaves no stray bytes beside
    // it.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    fill(v);
    return CVariant::Take(v);
}
} // namespace

CVariant CVariant::I2(SHORT x) { return Make(VT_I2, [&](VARIANT& v) { v.iVal = x; }); }
CVariant CVariant::I4(LONG x) { return Make(VT_I4, [&](VARIANT& v) { v.lVal = x; }); }
CVariant CVariant::Bool(bool x) { return Make(VT_BOOL, [&](VARIANT& v) { v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }); }
CVariant CVariant::Date(DATE x) { return Make(VT_DATE, [&](VARIANT& v) { v.date = x; }); }
CVariant CVariant::Error(HRESULT x) { return Make(VT_ERROR, [&](VARIANT& v) { v.scode = x; }); }

CVariant CVariant::Bstr(std::optional<std::string_view> text)
{
    return Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = text ? SysAllocString(*text) : nullptr; });
}

CVariant CVariant::Unknown(IUnknown* p)
{
    // The reference is taken before the variant exists, because Make and Take only pass the
    // pointer on and never count it.
    if (p != nullptr)
        p->AddRef();
    return Make(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = p; });
}

CVariant CVariant::Dispatch(IDispatch* p)
{
    if (p != nullptr)
        p->AddRef();
    return Make(VT_DISPATCH, [&](VARIANT& v) { v.pdispVal = p; });
}

// The VT_BYREF tag keeps the destructor away from the pointed-to storage, so the caller must keep
// that storage alive while the variant is in use.
CVariant CVariant::I2Ref(SHORT* p) { return Make(VT_I2 | VT_BYREF, [&](VARIANT& v) { v.piVal = p; }); }
CVariant CVariant::I4Ref(LONG* p) { return Make(VT_I4 | VT_BYREF, [&](VARIANT& v) { v.plVal = p; }); }
CVariant CVariant::BoolRef(VARIANT_BOOL* p) { return Make(VT_BOOL | VT_BYREF, [&](VARIANT& v) { v.pboolVal = p; }); }
CVariant CVariant::DateRef(DATE* p) { return Make(VT_DATE | VT_BYREF, [&](VARIANT& v) { v.pdate = p; }); }
CVariant CVariant::BstrRef(BSTR* p) { return Make(VT_BSTR | VT_BYREF, [&](VARIANT& v) { v.pbstrVal = p; }); }
CVariant CVariant::UnknownRef(IUnknown** p) { return Make(VT_UNKNOWN | VT_BYREF, [&](VARIANT& v) { v.ppunkVal = p; }); }
CVariant CVariant::DispatchRef(IDispatch** p) { return Make(VT_DISPATCH | VT_BYREF, [&](VARIANT& v) { v.ppdispVal = p; }); }
CVariant CVariant::VariantRef(VARIANT* p) { return Make(VT_VARIANT | VT_BYREF, [&](VARIANT& v) { v.pvarVal = p; }); }

CVariant CVariant::Take(VARIANT& v)
{
    CVariant out;
    out.m_v = v;
    VariantInit(&v);
    return out;
}

VARIANT CVariant::Detach()
{
    VARIANT v = m_v;
    VariantInit(&m_v);
    return v;
}
