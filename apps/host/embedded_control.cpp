// Embedding a control as a container does, and the text of a failed call's result.
#include "apps/host/embedded_control.h"

#include <cstdio>
#include <utility>

// Hands the events to the embedder's callback until it is detached; the control may
// keep the sink a little longer than the embedder keeps the control.
class CEmbeddedControl::CCallbackSink final : public CDispatchImpl<> {
public:
    CCallbackSink(const InterfaceDesc& events, EventHandler handler)
        : CDispatchImpl<>(events), m_handler(std::move(handler))
    {
    }
    // Dropping the handler also frees what it captured, while the sink itself lives until its last
    // reference goes.
    void Detach() { m_handler = nullptr; }

protected:
    // Answers S_OK whether or not a handler is left, so a control that still fires at a detached
    // sink sees no failure. The result variant is left untouched.
    HRESULT OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant&) override
    {
        if (m_handler)
            m_handler(func, args);
        return S_OK;
    }

private:
    EventHandler m_handler;
};

CEmbeddedControl::CEmbeddedControl() = default;

CEmbeddedControl::~CEmbeddedControl()
{
    Release();
}

bool CEmbeddedControl::Embed(IUnknown* control, const InterfaceDesc& methods, const InterfaceDesc& events,
                             EventHandler onEvent, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        Release();
        return false;
    };
    // A second Embed first drops what the earlier one held. That may release the old control, so a
    // caller that passes the same control again needs a reference of its own: m_control takes one
    // only further down.
    Release();
    if (control == nullptr)
        return fail("no control object");
    m_control = control;
    // The control's own dispatch interface id first, as a container asks for it.
    if (FAILED(control->QueryInterface(methods.iid, m_dispatch.PutVoid())) &&
        FAILED(control->QueryInterface(IID_IDispatch, m_dispatch.PutVoid())))
        return fail("the control has no dispatch interface");

    CComPtr<IConnectionPointContainer> container;
    // Success with m_cookie still 0, so HasEventSink tells such a control apart from a connected
    // one.
    if (FAILED(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())))
        return true;  // an object without events
    HRESULT hr = container->FindConnectionPoint(events.iid, m_point.Put());
    if (FAILED(hr))
        return fail("the control has no connection point for " + std::string(events.name) + ": " +
                    HresultText(hr));
    m_sink = MakeComObject<CCallbackSink>(events, std::move(onEvent));
    hr = m_point->Advise(static_cast<IDispatch*>(m_sink.get()), &m_cookie);
    if (FAILED(hr)) {
        // Release takes a nonzero cookie as a live connection; 0 keeps it from calling Unadvise
        // for one that was never made.
        m_cookie = 0;
        return fail("the control refused the event sink: " + HresultText(hr));
    }
    return true;
}

void CEmbeddedControl::Release()
{
    // Unadvise needs both the point and its cookie, so it runs before either is cleared. Detach
    // follows for a control that still holds the sink, and the reference to the control itself
    // goes last.
    if (m_point && m_cookie != 0)
        m_point->Unadvise(m_cookie);
    m_cookie = 0;
    m_point = nullptr;
    if (m_sink)
        m_sink->Detach();
    m_sink = nullptr;
    m_dispatch = nullptr;
    m_control = nullptr;
}

namespace {

std::string HexCode(HRESULT hr)
{
    char buf[16];
    // HRESULT is signed and failures are negative; the cast prints the bare 32 bits, so E_NOTIMPL
    // reads 0x80004001. Ten characters and the terminator fit the buffer.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

}  // namespace

std::string HresultText(HRESULT hr)
{
    // Stays null for a code not listed below, which then appears as the hex number alone.
    const char* text = nullptr;
    switch (hr) {
    case DISP_E_MEMBERNOTFOUND: text = "member not found"; break;
    case DISP_E_PARAMNOTFOUND: text = "parameter not found"; break;
    case DISP_E_TYPEMISMATCH: text = "type mismatch"; break;
    case DISP_E_UNKNOWNNAME: text = "unknown name"; break;
    case DISP_E_NONAMEDARGS: text = "named arguments not supported"; break;
    case DISP_E_BADVARTYPE: text = "bad variant type"; break;
    case DISP_E_EXCEPTION: text = "exception"; break;
    case DISP_E_OVERFLOW: text = "value out of range"; break;
    case DISP_E_BADPARAMCOUNT: text = "wrong number of arguments"; break;
    case DISP_E_PARAMNOTOPTIONAL: text = "argument missing"; break;
    case E_POINTER: text = "null pointer"; break;
    case E_INVALIDARG: text = "invalid argument"; break;
    case E_OUTOFMEMORY: text = "out of memory"; break;
    case E_NOTIMPL: text = "not implemented"; break;
    case E_FAIL: text = "failed"; break;
    case REGDB_E_CLASSNOTREG: text = "class not registered"; break;
    case CLASS_E_CLASSNOTAVAILABLE: text = "class not available"; break;
    case CO_E_CLASSSTRING: text = "invalid class string"; break;
    case CO_E_DLLNOTFOUND: text = "module cannot be loaded"; break;
    case CO_E_ERRORINDLL: text = "error in the module"; break;
    case E_DLL_INIT_FAILED: text = "module failed to start"; break;
    default: break;
    }
    return text ? HexCode(hr) + " (" + text + ")" : HexCode(hr);
}

