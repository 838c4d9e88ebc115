// The core of the COM-like object model: HRESULT values, IUnknown with its
// interface ids, CUnknownImpl (the reference-counted implementation of IUnknown)
// and the smart pointer CComPtr. Reference counts are atomic, so objects may be
// AddRef'd and Released from any thread; what an object does beyond that is its
// own contract. An object made with MakeComObject deletes itself on its last Release.
#pragma once

#include "platform/com/com_guid.h"
#include "platform/base/types.h"

#include <atomic>
#include <cstddef>
#include <utility>

// ---- Result codes (the numeric values of the original platform) ----------

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
// A module whose start (its application's InitInstance) failed: the code of a
// library whose initialisation routine failed.
inline constexpr HRESULT E_DLL_INIT_FAILED = static_cast<HRESULT>(0x8007045Au);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000Fu);
// The self-registration and connection-point codes share their numbers.
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

// ---- IUnknown ---------------------------------------------------------------

// Every interface derives from IUnknown and carries its id as `iid`. Objects are
// destroyed only through Release, hence the protected destructor.
struct IUnknown {
    static constexpr IID iid{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

    // On success *ppv holds the interface (one reference added); on failure
    // *ppv is null. E_POINTER when ppv is null.
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::iid;

// ---- Module object count ----------------------------------------------------

// Live objects and server locks of the module; DllCanUnloadNow looks at both.
void ComModuleObjectCreated();
void ComModuleObjectDestroyed();
void ComModuleLock(bool lock);
LONG ComModuleObjectCount();
LONG ComModuleLockCount();

// ---- CUnknownImpl -----------------------------------------------------------

// Implements IUnknown for an object that offers the C++ interfaces `Interfaces`.
// QueryInterface answers IID_IUnknown (always the first interface's pointer, so
// identity comparisons work), each interface's own iid, and whatever
// QueryExtraInterface adds (for example a dispatch interface id answered with the
// IDispatch pointer). The count starts at 0; MakeComObject gives the first reference.
template <class... Interfaces>
class CUnknownImpl : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "an object implements at least one interface");

public:
    CUnknownImpl() { ComModuleObjectCreated(); }
    CUnknownImpl(const CUnknownImpl&) = delete;
    CUnknownImpl& operator=(const CUnknownImpl&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        void* found = nullptr;
        if (riid == IID_IUnknown)
            found = static_cast<IUnknown*>(static_cast<First*>(this));
        else
            ((found = found != nullptr ? found : Match<Interfaces>(riid)), ...);
        if (found == nullptr)
            found = QueryExtraInterface(riid);
        if (found == nullptr)
            return E_NOINTERFACE;
        AddRef();
        *ppv = found;
        return S_OK;
    }

    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override
    {
        ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~CUnknownImpl() override { ComModuleObjectDestroyed(); }

    // Further interface ids; return the interface pointer (no AddRef) or null.
    virtual void* QueryExtraInterface(REFIID) { return nullptr; }

    // The canonical IUnknown of this object.
    IUnknown* GetUnknown() { return static_cast<First*>(this); }

private:
    template <class First_, class...>
    struct Head {
        using type = First_;
    };
    using First = typename Head<Interfaces...>::type;

    template <class I>
    void* Match(REFIID riid)
    {
        return riid == I::iid ? static_cast<void*>(static_cast<I*>(this)) : nullptr;
    }

    std::atomic<ULONG> m_refs{0};
};

// ---- CComPtr ----------------------------------------------------------------

// Holds one reference to an interface. Copying adds a reference, moving does not.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    CComPtr(std::nullptr_t) {}
    CComPtr(T* p) : m_p(p) { AddRefIf(); }
    CComPtr(const CComPtr& o) : m_p(o.m_p) { AddRefIf(); }
    CComPtr(CComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(const CComPtr& o)
    {
        CComPtr(o).Swap(*this);
        return *this;
    }
    CComPtr& operator=(CComPtr&& o) noexcept
    {
        CComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    CComPtr& operator=(T* p)
    {
        CComPtr(p).Swap(*this);
        return *this;
    }
    CComPtr& operator=(std::nullptr_t)
    {
        Release();
        return *this;
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Drops the held reference.
    void Release()
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    // Takes over a reference the caller owns; returns it again with Detach.
    void Attach(T* p)
    {
        Release();
        m_p = p;
    }
    T* Detach() { return std::exchange(m_p, nullptr); }

    // Out-parameter slots for calls that hand back a reference
    // (QueryInterface(iid, ptr.PutVoid())); the held reference is dropped first.
    T** Put()
    {
        Release();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // QueryInterface for the interface Q by its iid.
    template <class Q>
    HRESULT QueryInterface(CComPtr<Q>& out) const
    {
        if (m_p == nullptr) {
            out = nullptr;
            return E_POINTER;
        }
        return m_p->QueryInterface(Q::iid, out.PutVoid());
    }

    void Swap(CComPtr& o) noexcept { std::swap(m_p, o.m_p); }

    friend bool operator==(const CComPtr& a, const CComPtr& b) { return a.m_p == b.m_p; }
    friend bool operator==(const CComPtr& a, std::nullptr_t) { return a.m_p == nullptr; }

private:
    void AddRefIf()
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }

    T* m_p = nullptr;
};

// Makes a reference-counted object and hands out its first reference.
template <class T, class... Args>
CComPtr<T> MakeComObject(Args&&... args)
{
    return CComPtr<T>(new T(std::forward<Args>(args)...));
}
