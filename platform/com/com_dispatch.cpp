// Argument checking and reversal for dispatch calls. rgvarg[cArgs - 1] is the first
// declared parameter, rgvarg[0] the last; error positions are rgvarg indexes.
#include "platform/com/com_dispatch.h"

#include <limits>
#include <new>
#include <stdexcept>

// Turns arguments in declared order into the reversed array a dispatch call expects: (a, b, c) is
// stored as c, b, a. Detach moves each value out of its CVariant, so this object owns the raw
// VARIANTs from here on.
CDispParams::CDispParams(std::vector<CVariant> argsInOrder)
{
    m_reversed.reserve(argsInOrder.size());
    for (auto it = argsInOrder.rbegin(); it != argsInOrder.rend(); ++it)
        m_reversed.push_back(it->Detach());
    // Taken only after the last push_back, because a growing vector would move its elements.
    m_params.rgvarg = m_reversed.empty() ? nullptr : m_reversed.data();
    m_params.rgdispidNamedArgs = nullptr;
    m_params.cArgs = static_cast<UINT>(m_reversed.size());
    m_params.cNamedArgs = 0;
}

CDispParams::~CDispParams()
{
    // The detached values have no other owner, so they are cleared here.
    for (VARIANT& v : m_reversed)
        VariantClear(&v);
}

HRESULT InvokeMethod(IDispatch* target, DISPID id, std::vector<CVariant> argsInOrder, VARIANT* pVarResult,
                     EXCEPINFO* pExcepInfo, UINT* puArgErr)
{
    if (target == nullptr)
        return E_POINTER;
    // Holds the arguments until Invoke has returned; they are released when this function ends.
    CDispParams params(std::move(argsInOrder));
    return target->Invoke(id, DISPATCH_METHOD, params.get(), pVarResult, pExcepInfo, puArgErr);
}

// The first name is the method, the others are parameters of that method, whose ids are their
// zero-based declared positions.
HRESULT GetIDsOfNamesFromDesc(const InterfaceDesc& desc, const char* const* rgszNames, UINT cNames, DISPID* rgDispId)
{
    if (cNames == 0)
        return S_OK;
    if (rgszNames == nullptr || rgDispId == nullptr)
        return E_INVALIDARG;
    // Filled before any lookup, so that each name left unresolved reads as DISPID_UNKNOWN, also
    // after an early return.
    for (UINT i = 0; i < cNames; ++i)
        rgDispId[i] = DISPID_UNKNOWN;
    if (rgszNames[0] == nullptr)
        return DISP_E_UNKNOWNNAME;
    const FuncDesc* func = desc.Find(std::string_view(rgszNames[0]));
    if (func == nullptr)
        return DISP_E_UNKNOWNNAME;
    rgDispId[0] = func->id;
    HRESULT hr = S_OK;
    // An unknown parameter name does not end the loop: the remaining names are still resolved, and
    // the call reports DISP_E_UNKNOWNNAME at the end.
    for (UINT i = 1; i < cNames; ++i) {
        int pos = rgszNames[i] ? func->FindParam(rgszNames[i]) : -1;
        if (pos < 0)
            hr = DISP_E_UNKNOWNNAME;
        else
            rgDispId[i] = pos;
    }
    return hr;
}

// ---- Binding ------------------------------------------------------------------

namespace {

// Reads one in-argument as the declared type, into a shallow VARIANT.
HRESULT ConvertIn(const VARIANT& given, VARTYPE want, VARIANT& out)
{
    const VARIANT* v = &given;
    // Unwraps one level only; a reference to a further VARIANT reference ends as a type mismatch
    // in the switch below.
    if (v->vt == (VT_VARIANT | VT_BYREF)) {
        if (v->pvarVal == nullptr)
            return E_POINTER;
        v = v->pvarVal;
    }
    // Tested after the unwrapping, so the "not given" marker is also recognised inside a
    // referenced VARIANT.
    if (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND)
        return DISP_E_PARAMNOTOPTIONAL;

    // Plain value of the argument, by-reference forms read through.
    VARIANT plain;
    VariantInit(&plain);
    plain.vt = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
    if (v->vt & VT_BYREF) {
        if (v->piVal == nullptr) // every pointer member shares the storage
            return E_POINTER;
        switch (plain.vt) {
        case VT_I2: plain.iVal = *v->piVal; break;
        case VT_I4: plain.lVal = *v->plVal; break;
        case VT_BOOL: plain.boolVal = *v->pboolVal; break;
        case VT_DATE: plain.date = *v->pdate; break;
        // Only the pointer is copied, as with the interfaces below: the string stays the caller's
        // and must outlive the bound arguments.
        case VT_BSTR: plain.bstrVal = *v->pbstrVal; break;
        case VT_UNKNOWN: plain.punkVal = *v->ppunkVal; break;
        case VT_DISPATCH: plain.pdispVal = *v->ppdispVal; break;
        default: return DISP_E_TYPEMISMATCH;
        }
    } else {
        plain = *v;
    }

    out.vt = want;
    if (plain.vt == want) {
        out = plain;
        return S_OK;
    }
    if (want == VT_I2 && plain.vt == VT_I4) {
        // Narrowing is refused rather than truncated: 32767 passes, 32768 gives DISP_E_OVERFLOW.
        if (plain.lVal < std::numeric_limits<SHORT>::min() || plain.lVal > std::numeric_limits<SHORT>::max())
            return DISP_E_OVERFLOW;
        out.iVal = static_cast<SHORT>(plain.lVal);
        return S_OK;
    }
    if (want == VT_I4 && plain.vt == VT_I2) {
        out.lVal = plain.iVal;
        return S_OK;
    }
    if (want == VT_UNKNOWN && plain.vt == VT_DISPATCH) {
        // No reference is added; the caller's one has to last for the call.
        out.punkVal = plain.pdispVal;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

// Taken as it is: exactly the described in-type (an error value may be the
// "not given" marker, which ConvertIn refuses).
bool IsExactIn(const VARIANT& given, const ParamDesc& p)
{
    // By-reference types are left out so that they go through the null check in BindDispArgs.
    return given.vt == p.vt && (p.vt & VT_BYREF) == 0 && p.vt != VT_ERROR;
}

} // namespace

// The precondition of BindExactDispArgs: right count, no named arguments, and no value that needs
// converting. A method with an out-parameter never qualifies. A call without arguments may have a
// null rgvarg.
bool MatchesExactly(const FuncDesc& func, const DISPPARAMS& params)
{
    const UINT count = params.cArgs;
    if (params.cNamedArgs != 0 || count != func.params.size() || (count != 0 && params.rgvarg == nullptr))
        return false;
    for (UINT i = 0; i < count; ++i)
        if (!IsExactIn(params.rgvarg[count - 1 - i], func.params[i]))
            return false;
    return true;
}

void BindExactDispArgs(const FuncDesc& func, const DISPPARAMS& params, CDispArgs& args)
{
    // Nothing to convert: the arguments are read where the caller keeps them.
    args.m_func = &func;
    // Borrowed, not copied: the caller's array must stay in place and unchanged for as long as
    // args is read.
    args.m_values = params.rgvarg;
    args.m_count = params.cArgs;
    args.m_borrowedReversed = true;
}

// Checks the call against the description and stores shallow copies in declared order. On failure
// args is left empty; *puArgErr is written only when a particular argument is at fault.
HRESULT BindDispArgs(const FuncDesc& func, const DISPPARAMS* params, CDispArgs& args, UINT* puArgErr)
{
    args.m_func = &func;
    args.Resize(0);
    // Null params counts as a call without arguments, which is valid for a method that declares
    // none.
    UINT count = params ? params->cArgs : 0;
    if (params && params->cNamedArgs != 0)
        return DISP_E_NONAMEDARGS;
    if (count != func.params.size())
        return DISP_E_BADPARAMCOUNT;
    if (count != 0 && params->rgvarg == nullptr)
        return E_INVALIDARG;

    args.Resize(count);
    for (UINT i = 0; i < count; ++i) {
        const ParamDesc& p = func.params[i];
        // Declared position to rgvarg index: of three arguments, the first (i = 0) is at index 2.
        // The same index is reported on error.
        UINT index = count - 1 - i;
        const VARIANT& given = params->rgvarg[index];
        VARIANT& out = args.m_values[i];
        // Nearly always the caller passes exactly the described in-type.
        if (IsExactIn(given, p)) {
            out = given;
            continue;
        }
        VariantInit(&out);
        HRESULT hr = S_OK;
        if (p.vt & VT_BYREF) {
            // Out-parameter: exactly the pointer type; null only where allowed.
            if (given.vt != p.vt)
                hr = DISP_E_TYPEMISMATCH;
            else if (given.piVal == nullptr && !p.nullAllowed)
                hr = E_POINTER;
            else
                out = given;
        } else {
            // Only in-arguments are converted. An out-parameter needs the exact pointer type,
            // since the body writes through it.
            hr = ConvertIn(given, p.vt, out);
        }
        if (FAILED(hr)) {
            if (puArgErr)
                *puArgErr = index;
            // Drops the arguments bound so far, so no half-filled list can be read.
            args.Resize(0);
            return hr;
        }
    }
    return S_OK;
}

VARIANT* CDispArgs::Resize(UINT count)
{
    // Resized storage is the object's own and in declared order, so a borrowed, reversed view ends
    // here.
    m_borrowedReversed = false;
    if (count > kInline) {
        // Larger calls use the vector. Slots that already exist are not reset, so the binder has
        // to write each one.
        m_more.resize(count);
        m_values = m_more.data();
    } else {
        m_values = m_inline;
    }
    m_count = count;
    return m_values;
}

// Every typed accessor below reads through here. The requested type is compared with the
// description, not with the value, because binding has already matched the two. A mismatch is
// thrown, and CallBody turns it into DISP_E_EXCEPTION.
const VARIANT& CDispArgs::At(UINT i, VARTYPE vt) const
{
    if (m_func == nullptr || i >= m_count)
        throw std::logic_error("dispatch argument " + std::to_string(i) + " does not exist");
    if (m_func->params[i].vt != vt)
        throw std::logic_error("dispatch argument " + std::string(m_func->params[i].name) + " of " +
                               std::string(m_func->name) + " is " + VarTypeName(m_func->params[i].vt) +
                               ", read as " + VarTypeName(vt));
    // A borrowed array is still in call order: with three arguments, i = 0 reads m_values[2].
    return m_borrowedReversed ? m_values[m_count - 1 - i] : m_values[i];
}

SHORT CDispArgs::Short(UINT i) const { return At(i, VT_I2).iVal; }
LONG CDispArgs::Long(UINT i) const { return At(i, VT_I4).lVal; }
// Any nonzero value counts as true, so 1 is accepted as well as VARIANT_TRUE (-1).
bool CDispArgs::Bool(UINT i) const { return At(i, VT_BOOL).boolVal != VARIANT_FALSE; }
DATE CDispArgs::Date(UINT i) const { return At(i, VT_DATE).date; }
BSTR CDispArgs::Bstr(UINT i) const { return At(i, VT_BSTR).bstrVal; }
IUnknown* CDispArgs::Unknown(UINT i) const { return At(i, VT_UNKNOWN).punkVal; }
IDispatch* CDispArgs::Dispatch(UINT i) const { return At(i, VT_DISPATCH).pdispVal; }
// The Ref accessors return the caller's own pointers, so writes land in the caller's variables.
// Where the parameter has nullAllowed, the pointer can be null and the body must test it.
SHORT* CDispArgs::ShortRef(UINT i) const { return At(i, VT_I2 | VT_BYREF).piVal; }
LONG* CDispArgs::LongRef(UINT i) const { return At(i, VT_I4 | VT_BYREF).plVal; }
VARIANT_BOOL* CDispArgs::BoolRef(UINT i) const { return At(i, VT_BOOL | VT_BYREF).pboolVal; }
BSTR* CDispArgs::BstrRef(UINT i) const { return At(i, VT_BSTR | VT_BYREF).pbstrVal; }
DATE* CDispArgs::DateRef(UINT i) const { return At(i, VT_DATE | VT_BYREF).pdate; }

// ---- Invoke -------------------------------------------------------------------

namespace {
// Fills the caller's exception record, if there is one, with "interface.method" as source. The
// returned code is DISP_E_EXCEPTION; E_FAIL goes into the record.
HRESULT Exception(EXCEPINFO* info, const InterfaceDesc& desc, const FuncDesc& func, const char* what)
{
    if (info) {
        info->wCode = 0;
        info->source = std::string(desc.name) + "." + std::string(func.name);
        info->description = what;
        info->scode = E_FAIL;
    }
    return DISP_E_EXCEPTION;
}

// Runs the body of a bound call and hands its result over.
HRESULT CallBody(const InterfaceDesc& desc, const FuncDesc& func, const CDispArgs& args, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, DispatchBodyFn body, void* self)
{
    CVariant result;
    HRESULT hr = S_OK;
    // No C++ exception leaves this function; each becomes a result code. bad_alloc comes first
    // because the std::exception handler would otherwise catch it.
    try {
        hr = body(self, func, args, result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        return Exception(pExcepInfo, desc, func, e.what());
    } catch (...) {
        return Exception(pExcepInfo, desc, func, "unknown exception");
    }
    if (FAILED(hr))
        return hr;
    // The body must answer with the described type: the host decodes by it.
    VARTYPE expected = func.result == VT_VOID ? static_cast<VARTYPE>(VT_EMPTY) : func.result;
    if (result.vt() != expected)
        return E_UNEXPECTED;
    if (pVarResult) {
        // The caller's old value is released first, as the assignment would overwrite its only
        // pointer.
        if (OwnsResource(*pVarResult))
            VariantClear(pVarResult);
        *pVarResult = result.Detach();
    }
    // Returns hr rather than S_OK, so a success code such as S_FALSE reaches the caller.
    return hr;
}
} // namespace

HRESULT DispatchInvoke(const InterfaceDesc& desc, DISPID id, WORD wFlags, DISPPARAMS* params, VARIANT* pVarResult,
                       EXCEPINFO* pExcepInfo, UINT* puArgErr, const DispatchBody& body)
{
    // Adapts the callable to the plain function pointer form: its address travels as self. The
    // lambda restores the const, and the callable is needed only until this call returns.
    auto call = [](void* self, const FuncDesc& f, const CDispArgs& a, CVariant& r) {
        return (*static_cast<const DispatchBody*>(self))(f, a, r);
    };
    return DispatchInvoke(desc, id, wFlags, params, pVarResult, pExcepInfo, puArgErr, call,
                          const_cast<DispatchBody*>(&body));
}

HRESULT DispatchInvoke(const InterfaceDesc& desc, DISPID id, WORD wFlags, DISPPARAMS* params, VARIANT* pVarResult,
                       EXCEPINFO* pExcepInfo, UINT* puArgErr, DispatchBodyFn body, void* self)
{
    const FuncDesc* func = desc.Find(id);
    // Other flags may be set beside DISPATCH_METHOD, but a pure property access is answered as an
    // unknown member.
    if (func == nullptr || (wFlags & DISPATCH_METHOD) == 0)
        return DISP_E_MEMBERNOTFOUND;
    CDispArgs args;
    HRESULT hr = BindDispArgs(*func, params, args, puArgErr);
    if (FAILED(hr))
        return hr;
    return CallBody(desc, *func, args, pVarResult, pExcepInfo, body, self);
}

// Shortcut without checks or conversion: call it only when MatchesExactly holds for the same func
// and params. The method's result and any exception text are dropped; the caller gets just the
// HRESULT.
HRESULT DispatchInvokeExact(const InterfaceDesc& desc, const FuncDesc& func, const DISPPARAMS& params,
                            DispatchBodyFn body, void* self)
{
    CDispArgs args;
    BindExactDispArgs(func, params, args);
    return CallBody(desc, func, args, nullptr, nullptr, body, self);
}
