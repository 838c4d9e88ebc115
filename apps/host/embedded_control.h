// A control embedded the way a container embeds it: its dispatch interface, and an
// event sink on its connection point that hands every event to a callback. Used by
// the scripting host and the demo's workstations.
// WARNING: one thread only, the one that owns the control. The object holds one
// reference to the control; Release (or the destructor) disconnects the sink first,
// and a sink the control still holds after that calls nobody.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_dispatch.h"
#include "platform/com/com_events.h"
#include "platform/com/com_typeinfo.h"

#include <functional>
#include <string>

class CEmbeddedControl {
public:
    using EventHandler = std::function<void(const FuncDesc& event, const CDispArgs& args)>;

    CEmbeddedControl();
    ~CEmbeddedControl();
    CEmbeddedControl(const CEmbeddedControl&) = delete;
    CEmbeddedControl& operator=(const CEmbeddedControl&) = delete;

    // Takes the control's dispatch interface (the methods' own id first, then
    // IID_IDispatch) and, when the control is a connection-point container, connects
    // a sink for the events' interface that calls onEvent. False with the reason
    // (and nothing held) when there is no dispatch interface, no connection point for
    // the events, or the sink is refused.
    bool Embed(IUnknown* control, const InterfaceDesc& methods, const InterfaceDesc& events,
               EventHandler onEvent, std::string* error);

    IDispatch* Dispatch() const { return m_dispatch.get(); }
    bool HasControl() const { return static_cast<bool>(m_control); }
    bool HasEventSink() const { return m_cookie != 0; }

    // Disconnects the sink, then releases the control. Idempotent.
    void Release();

private:
    class CCallbackSink;

    CComPtr<IUnknown> m_control;
    CComPtr<IDispatch> m_dispatch;
    CComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
    CComPtr<CCallbackSink> m_sink;
};

// "0x80004001 (not implemented)" and the like, for messages about failed calls.
std::string HresultText(HRESULT hr);
