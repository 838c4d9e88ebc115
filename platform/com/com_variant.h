// VARIANT, the tagged value of the dispatch interfaces, with the types the control
// uses (I2, I4, BOOL, BSTR, DATE, UNKNOWN, DISPATCH, ERROR) and their by-reference
// forms; CVariant owns one. A VARIANT owns its BSTR and holds one reference to its
// interface pointer; by-reference forms own nothing. Not synchronised: a variant
// belongs to whoever holds it.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_bstr.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct IDispatch;

using VARTYPE = USHORT;

// Numbers as on the original platform.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12, // only by reference: VT_VARIANT | VT_BYREF
    VT_UNKNOWN = 13,
    VT_VOID = 24,    // type descriptions only: "no result"
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
    VARTYPE vt;
    union {
        SHORT iVal;
        LONG lVal;
        VARIANT_BOOL boolVal;
        DATE date;
        BSTR bstrVal;       // owned; null = absent text
        IUnknown* punkVal;  // one reference held
        IDispatch* pdispVal; // one reference held
        HRESULT scode;      // VT_ERROR; DISP_E_PARAMNOTFOUND marks a missing argument
        SHORT* piVal;
        LONG* plVal;
        VARIANT_BOOL* pboolVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
    };
};

inline void VariantInit(VARIANT* v)
{
    v->vt = VT_EMPTY;
    v->date = 0;  // zeroes the widest member
}
// The variant holds a string or a reference that VariantClear gives up; every other
// one (numbers, dates, by-reference forms, empty) needs no call to clear.
inline bool OwnsResource(const VARIANT& v)
{
    return v.vt == VT_BSTR || v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH;
}
// Frees what the variant owns and leaves it VT_EMPTY. DISP_E_BADVARTYPE (and
// nothing changed) for a type this model does not know.
HRESULT VariantClear(VARIANT* v);
// VariantClear for the types this model knows, the string inline: for the many
// variants that come and go with every call.
inline void VariantClearKnown(VARIANT& v)
{
    if (v.vt == VT_BSTR) {
        SysFreeString(v.bstrVal);
        VariantInit(&v);
    } else if (OwnsResource(v)) {
        VariantClear(&v);
    }
}
// Clears dest, then copies src into it (a new BSTR, one more reference).
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// The type as a type library spells it: "short", "long*", "VARIANT_BOOL", "BSTR",
// "DATE", "IUnknown*", "IDispatch*", "void", ...
std::string VarTypeName(VARTYPE vt);

// Owns one VARIANT. Made with the named factories, so that a short is never
// mistaken for a long nor a DATE for a number.
class CVariant {
public:
    CVariant() { VariantInit(&m_v); }
    CVariant(const CVariant& o);
    CVariant(CVariant&& o) noexcept;
    CVariant& operator=(const CVariant& o);
    CVariant& operator=(CVariant&& o) noexcept;
    ~CVariant()
    {
        if (OwnsResource(m_v))
            VariantClear(&m_v);
    }

    static CVariant I2(SHORT v);
    static CVariant I4(LONG v);
    static CVariant Bool(bool v);
    static CVariant Date(DATE v);
    // nullopt gives the absent (null) BSTR.
    static CVariant Bstr(std::optional<std::string_view> text);
    static CVariant Bstr(std::nullptr_t) = delete; // absent is std::nullopt
    static CVariant Unknown(IUnknown* p);   // adds a reference
    static CVariant Dispatch(IDispatch* p); // adds a reference
    static CVariant Error(HRESULT scode);
    // The "argument not given" marker of optional parameters.
    static CVariant Missing() { return Error(DISP_E_PARAMNOTFOUND); }

    // By-reference forms: the variant points at the caller's storage.
    static CVariant I2Ref(SHORT* p);
    static CVariant I4Ref(LONG* p);
    static CVariant BoolRef(VARIANT_BOOL* p);
    static CVariant DateRef(DATE* p);
    static CVariant BstrRef(BSTR* p);
    static CVariant UnknownRef(IUnknown** p);
    static CVariant DispatchRef(IDispatch** p);
    static CVariant VariantRef(VARIANT* p);

    // Takes over what v owns; v is left VT_EMPTY.
    static CVariant Take(VARIANT& v);
    // Hands what this owns to the caller; this is left VT_EMPTY.
    VARIANT Detach();

    VARTYPE vt() const { return m_v.vt; }
    const VARIANT& get() const { return m_v; }
    VARIANT& get() { return m_v; }

private:
    VARIANT m_v;
};
