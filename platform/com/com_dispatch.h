// IDispatch, the late-bound interface the host calls the control through and the
// control calls event sinks and level meters through; plus the table-driven side:
// name lookup from a type description, argument checking (DISP_E_* for a wrong id,
// count or type), typed access to checked arguments, and CDispatchImpl that puts it
// together. Arguments travel as COM has them: DISPPARAMS::rgvarg holds the LAST
// argument first; CDispParams and InvokeMethod take them in declaration order and
// reverse them. Calls are synchronous in the caller's thread.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_typeinfo.h"
#include "platform/com/com_variant.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

struct DISPPARAMS {
    VARIANT* rgvarg;            // cArgs arguments, last one first
    DISPID* rgdispidNamedArgs;  // not supported: cNamedArgs must be 0
    UINT cArgs;
    UINT cNamedArgs;
};

// Filled when Invoke returns DISP_E_EXCEPTION.
struct EXCEPINFO {
    WORD wCode = 0;
    std::string source;
    std::string description;
    HRESULT scode = 0;
};

// Differs from the original in leaving out the interface id and locale arguments
// and the type-info accessors, which nothing here uses.
struct IDispatch : IUnknown {
    static constexpr IID iid{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

    // rgszNames[0] is a member name, the rest names of its parameters; they map
    // to the member's dispatch id and the parameters' positions. Unknown names get
    // DISPID_UNKNOWN and the call returns DISP_E_UNKNOWNNAME.
    virtual HRESULT GetIDsOfNames(const char* const* rgszNames, UINT cNames, DISPID* rgDispId) = 0;

    // pVarResult, if not null, must be an initialised VARIANT; it receives the
    // result. puArgErr, if not null, receives the rgvarg index of a bad argument.
    virtual HRESULT Invoke(DISPID dispIdMember, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};

inline constexpr IID IID_IDispatch = IDispatch::iid;

// ---- Calling ------------------------------------------------------------------

// Owns the arguments of one call, given in declaration order.
class CDispParams {
public:
    explicit CDispParams(std::vector<CVariant> argsInOrder);
    ~CDispParams();
    CDispParams(const CDispParams&) = delete;
    CDispParams& operator=(const CDispParams&) = delete;

    DISPPARAMS* get() { return &m_params; }

private:
    std::vector<VARIANT> m_reversed;
    DISPPARAMS m_params;
};

// Invokes a method by dispatch id with the arguments in declaration order.
HRESULT InvokeMethod(IDispatch* target, DISPID id, std::vector<CVariant> argsInOrder, VARIANT* pVarResult = nullptr,
                     EXCEPINFO* pExcepInfo = nullptr, UINT* puArgErr = nullptr);

// ---- Implementing -----------------------------------------------------------

// GetIDsOfNames from a type description.
HRESULT GetIDsOfNamesFromDesc(const InterfaceDesc& desc, const char* const* rgszNames, UINT cNames, DISPID* rgDispId);

// The arguments of one call after they passed the checks of DispatchInvoke, by
// declaration position. Accepted besides the exact type: the by-reference form of
// an in-parameter's type (read through), a VARIANT by reference (read through), a
// long for a short in its range and a short for a long, an IDispatch for an
// IUnknown. Out-parameters need exactly their pointer type. Asking for a position
// with another type than described is a programming fault and throws
// std::logic_error (which DispatchInvoke turns into DISP_E_EXCEPTION).
class CDispArgs {
public:
    CDispArgs() = default;
    CDispArgs(const CDispArgs&) = delete;  // the values may live inside the object
    CDispArgs& operator=(const CDispArgs&) = delete;

    UINT Count() const { return m_count; }

    SHORT Short(UINT i) const;
    LONG Long(UINT i) const;
    bool Bool(UINT i) const;
    DATE Date(UINT i) const;
    // The caller's BSTR, borrowed; null = absent.
    BSTR Bstr(UINT i) const;
    std::string_view Text(UINT i) const { return BstrView(Bstr(i)); }
    std::optional<std::string> OptionalText(UINT i) const { return BstrToOptional(Bstr(i)); }
    // Borrowed, may be null; AddRef to keep it.
    IUnknown* Unknown(UINT i) const;
    IDispatch* Dispatch(UINT i) const;
    // Out-parameters; null only where the description allows it.
    SHORT* ShortRef(UINT i) const;
    LONG* LongRef(UINT i) const;
    VARIANT_BOOL* BoolRef(UINT i) const;
    BSTR* BstrRef(UINT i) const;
    DATE* DateRef(UINT i) const;

private:
    friend HRESULT BindDispArgs(const FuncDesc&, const DISPPARAMS*, CDispArgs&, UINT*);
    friend void BindExactDispArgs(const FuncDesc&, const DISPPARAMS&, CDispArgs&);
    const VARIANT& At(UINT i, VARTYPE vt) const;

    // Room for count values: inside the object for the methods and events there are,
    // so binding a call allocates nothing.
    VARIANT* Resize(UINT count);

    const FuncDesc* m_func = nullptr;
    // Shallow: borrow the caller's strings and pointers.
    static constexpr UINT kInline = 24;
    VARIANT m_inline[kInline];
    std::vector<VARIANT> m_more;  // more than kInline
    VARIANT* m_values = m_inline;
    UINT m_count = 0;
    // m_values is the caller's rgvarg itself, last argument first (an exact call).
    bool m_borrowedReversed = false;
};

// Checks the call's arguments against func: count (DISP_E_BADPARAMCOUNT),
// named arguments (DISP_E_NONAMEDARGS), a missing one (DISP_E_PARAMNOTOPTIONAL),
// types (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW for a long out of a short's range),
// null out-pointers (E_POINTER). On failure *puArgErr is the bad argument's rgvarg index.
HRESULT BindDispArgs(const FuncDesc& func, const DISPPARAMS* params, CDispArgs& args, UINT* puArgErr);

// True when params passes func's arguments the way BindDispArgs takes them as they
// are: the described count, no named arguments, each of exactly its in-type.
bool MatchesExactly(const FuncDesc& func, const DISPPARAMS& params);
// Binds arguments that MatchesExactly accepted: as BindDispArgs would, without the checks.
void BindExactDispArgs(const FuncDesc& func, const DISPPARAMS& params, CDispArgs& args);

// The method itself: reads args, sets result (left VT_EMPTY for a method
// without result; otherwise exactly the described result type).
using DispatchBody = std::function<HRESULT(const FuncDesc& func, const CDispArgs& args, CVariant& result)>;

// Invoke by the description: DISP_E_MEMBERNOTFOUND for an unknown id or a call
// that is not DISPATCH_METHOD, the checks of BindDispArgs, then body. An
// exception out of body becomes DISP_E_EXCEPTION (E_OUTOFMEMORY for bad_alloc)
// with *pExcepInfo filled; nothing is thrown to the caller.
HRESULT DispatchInvoke(const InterfaceDesc& desc, DISPID id, WORD wFlags, DISPPARAMS* params, VARIANT* pVarResult,
                       EXCEPINFO* pExcepInfo, UINT* puArgErr, const DispatchBody& body);
// The same with the body as a plain function of an object: nothing is made per call.
using DispatchBodyFn = HRESULT (*)(void* self, const FuncDesc& func, const CDispArgs& args, CVariant& result);
HRESULT DispatchInvoke(const InterfaceDesc& desc, DISPID id, WORD wFlags, DISPPARAMS* params, VARIANT* pVarResult,
                       EXCEPINFO* pExcepInfo, UINT* puArgErr, DispatchBodyFn body, void* self);

// The checked call of one member whose arguments already passed MatchesExactly:
// what DispatchInvoke does after its lookup and checks, with no result wanted.
HRESULT DispatchInvokeExact(const InterfaceDesc& desc, const FuncDesc& func, const DISPPARAMS& params,
                            DispatchBodyFn body, void* self);

// Offered by an object whose Invoke follows a type description (CDispatchImpl). A
// caller that calls it often (an event source) looks a member up once and calls it
// with InvokeExact, which runs what Invoke would run for the same arguments but
// skips the lookup and the checks. Not for arguments that fail MatchesExactly:
// those go through Invoke.
struct IDescribedDispatch : IUnknown {
    static constexpr IID iid{0x5E0C1A7D, 0x3B92, 0x4F61, {0x8D, 0x2E, 0x71, 0x4A, 0x9C, 0x03, 0xB5, 0x6F}};

    virtual const InterfaceDesc& Description() const = 0;
    // func is a member of Description(); params passed MatchesExactly(func, params).
    // As Invoke with DISPATCH_METHOD and no result, exception info or error position.
    virtual HRESULT InvokeExact(const FuncDesc& func, const DISPPARAMS& params) = 0;
};

inline constexpr IID IID_IDescribedDispatch = IDescribedDispatch::iid;

// An object whose IDispatch is described by `desc`: QueryInterface also answers
// desc.iid (with the IDispatch pointer), GetIDsOfNames and Invoke follow the
// table, and OnInvoke does the work of the checked call. Further interfaces go in
// Others (for example IConnectionPointContainer); a class that overrides
// QueryExtraInterface again calls this one for the ids it does not know.
template <class... Others>
class CDispatchImpl : public CUnknownImpl<IDispatch, IDescribedDispatch, Others...> {
public:
    explicit CDispatchImpl(const InterfaceDesc& desc) : m_desc(desc) {}

    HRESULT GetIDsOfNames(const char* const* rgszNames, UINT cNames, DISPID* rgDispId) override
    {
        return GetIDsOfNamesFromDesc(m_desc, rgszNames, cNames, rgDispId);
    }

    // Final: InvokeExact stands for it.
    HRESULT Invoke(DISPID id, WORD wFlags, DISPPARAMS* params, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) final
    {
        return DispatchInvoke(m_desc, id, wFlags, params, pVarResult, pExcepInfo, puArgErr, &CallOnInvoke, this);
    }

    HRESULT InvokeExact(const FuncDesc& func, const DISPPARAMS& params) final
    {
        return DispatchInvokeExact(m_desc, func, params, &CallOnInvoke, this);
    }

    const InterfaceDesc& Description() const final { return m_desc; }

protected:
    virtual HRESULT OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant& result) = 0;

    void* QueryExtraInterface(REFIID riid) override
    {
        return riid == m_desc.iid ? static_cast<IDispatch*>(this) : nullptr;
    }

private:
    static HRESULT CallOnInvoke(void* self, const FuncDesc& f, const CDispArgs& a, CVariant& r)
    {
        return static_cast<CDispatchImpl*>(self)->OnInvoke(f, a, r);
    }

    const InterfaceDesc& m_desc;
};
