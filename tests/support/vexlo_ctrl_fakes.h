// Stand-ins around a CVexloCtrl in tests: a link that records what is sent, an event
// sink that records the _DVexloEvents calls with checked argument types, a level-meter
// object and a message-box hook that records. Header only (the test binary links the
// control library). One thread, the test's.
#pragma once

#include "control/messages.h"
#include "control/typelib.h"
#include "comm/comm_interface.h"
#include "comm/link_telegrams.h"
#include "platform/com/com.h"
#include "platform/com/com_dispatch.h"
#include "platform/com/com_events.h"
#include "platform/base/last_error.h"
#include "platform/ui/messagebox.h"
#include "support/temp_config_home.h"
#include "telegram/basic_telegram.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlo_test {

// ---- A link without a network -------------------------------------------------------

// Records a copy of every telegram sent while "connected"; Open and Close behave like
// the TCP/IP link's client role towards the consumer: Open connects (queues
// CMD_LINK_CONNECTED), Close queues CMD_LINK_CLOSED (reason 3) when connected.
class CFakeCommInterface : public CCommInterface {
public:
    BOOL Open(const std::string& name) override
    {
        ++openCalls;
        Close();
        m_strName = name;
        if (!openSucceeds) {
            SetLastError(openError);
            return FALSE;
        }
        m_bOpen = TRUE;
        connected = true;
        PutReceived(MakeConnectedReport("fake"));
        return TRUE;
    }
    BOOL Close() override
    {
        ++closeCalls;
        if (connected) {
            connected = false;
            PutReceived(MakeClosedReport(CLOSE_LOCAL, CIPAdresse(), 0));
        }
        m_bOpen = FALSE;
        return TRUE;
    }
    BOOL Send(CBasicTelegram* telegram) override
    {
        if (!connected || telegram == nullptr)
            return FALSE;
        const int n = telegram->GetLength();
        sent.emplace_back(telegram->m_pData, telegram->m_pData + n);
        return TRUE;
    }
    DWORD WriteBytes(const void*, DWORD) override { return 0; }
    DWORD ReadBytes(void*, DWORD) override { return 0; }
    DWORD Poll(DWORD) override { return 0; }
    BOOL Configure(BOOL, DWORD) override { return FALSE; }
    BOOL SerializeSettings(CArchive&) override { return FALSE; }
    BOOL IsConnected() override { return connected ? TRUE : FALSE; }

    // The link lost its connection, as a failed write would report it.
    void DropConnection(BYTE reason = CLOSE_THREAD_ENDED)
    {
        connected = false;
        PutReceived(MakeClosedReport(reason, CIPAdresse(), 0));
    }

    // A telegram from the server: queued as the connection thread would.
    void Deliver(const CBasicTelegram& telegram) { PutReceived(telegram.Clone()); }

    // Names of the sent telegrams as the catalogue calls them.
    std::vector<std::string> SentNames() const
    {
        std::vector<std::string> names;
        for (const auto& bytes : sent) {
            CQMXStyleTelegram tg;
            tg.PutBytes(0, bytes.data(), static_cast<int>(bytes.size()), false);
            const char* name = MessageName(tg, Direction::ToServer);
            names.push_back(name ? name : "?");
        }
        return names;
    }

    bool openSucceeds = true;
    DWORD openError = 10061;
    bool connected = false;
    int openCalls = 0;
    int closeCalls = 0;
    std::vector<std::vector<BYTE>> sent;
};

// ---- Event sink ---------------------------------------------------------------------

// One raised event: its name and arguments rendered as text, e.g.
// NewCommand("S1",11,5,"AVALS"); absent texts render as null, a type other than the
// described one as "<vt N>".
struct RecordedEvent {
    DISPID id = 0;
    std::string name;
    std::vector<CVariant> args;
    std::string text;
};

// "<what>"; appended in steps (GCC 12 warns falsely about literal + temporary string).
inline std::string Angled(const std::string& what)
{
    std::string s(1, '<');
    s += what;
    s += '>';
    return s;
}

inline std::string RenderArg(const VARIANT& v)
{
    char buf[64];
    switch (v.vt) {
    case VT_I2: return std::to_string(v.iVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_DATE: std::snprintf(buf, sizeof buf, "%.6f", v.date); return buf;
    case VT_BSTR: {
        if (!v.bstrVal)
            return "null";
        std::string s(1, '"');
        s += BstrView(v.bstrVal);
        s += '"';
        return s;
    }
    default: return Angled("vt " + std::to_string(v.vt));
    }
}

class CEventRecorder : public CUnknownImpl<IDispatch> {
public:
    HRESULT GetIDsOfNames(const char* const*, UINT, DISPID*) override { return E_NOTIMPL; }

    HRESULT Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        RecordedEvent e;
        e.id = id;
        const FuncDesc* f = DVexloEventsInterface().Find(id);
        e.name = f ? std::string(f->name) : "event" + std::to_string(id);
        const UINT n = params ? params->cArgs : 0;
        std::string text = e.name + "(";
        for (UINT i = 0; i < n; ++i) {
            const VARIANT& v = params->rgvarg[n - 1 - i];  // last argument first
            CVariant copy;
            VariantCopy(&copy.get(), &v);
            const bool typeOk = f && i < f->params.size() && f->params[i].vt == v.vt;
            if (i)
                text += ',';
            if (typeOk) {
                text += RenderArg(v);
            } else {
                text += Angled("vt " + std::to_string(v.vt));
            }
            e.args.push_back(std::move(copy));
        }
        if (f && f->params.size() != n)
            text += Angled(std::to_string(n) + " args");
        e.text = text + ")";
        events.push_back(e);
        if (onEvent)
            onEvent(events.back());
        return S_OK;
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> t;
        for (const auto& e : events)
            t.push_back(e.text);
        return t;
    }
    void Clear() { events.clear(); }
    ULONG Refs()
    {
        AddRef();
        return Release();
    }

    std::vector<RecordedEvent> events;
    std::function<void(const RecordedEvent&)> onEvent;
};

// Connects a sink to the control's events for its lifetime.
class CEventConnection {
public:
    CEventConnection(IUnknown* source, IUnknown* sink)
    {
        CComPtr<IConnectionPointContainer> cpc;
        if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid())) ||
            FAILED(cpc->FindConnectionPoint(DIID__DVexloEvents, m_cp.Put())) || FAILED(m_cp->Advise(sink, &m_cookie)))
            throw std::runtime_error("cannot connect the event sink");
    }
    ~CEventConnection()
    {
        if (m_cp)
            m_cp->Unadvise(m_cookie);
    }
    CEventConnection(const CEventConnection&) = delete;
    CEventConnection& operator=(const CEventConnection&) = delete;

private:
    CComPtr<IConnectionPoint> m_cp;
    DWORD m_cookie = 0;
};

// ---- Level meter --------------------------------------------------------------------

// A host object with (or, withInterface false, without) the level-meter interface.
// Records the 16 levels of every call of dispatch id 1; may fail or throw instead.
class CTestMeter : public CUnknownImpl<IDispatch> {
public:
    enum class Behaviour { Record, Fail, Throw };

    explicit CTestMeter(bool withInterface = true) : m_withInterface(withInterface) {}

    HRESULT GetIDsOfNames(const char* const*, UINT, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ++calls;
        if (onCall)
            onCall();
        if (behaviour == Behaviour::Throw)
            throw std::runtime_error("meter broken");
        if (behaviour == Behaviour::Fail)
            return E_FAIL;
        if (id != dispidLevelMeterSetLevels || params == nullptr || params->cArgs != 1 ||
            params->rgvarg[0].vt != (VT_I2 | VT_BYREF))
            return DISP_E_TYPEMISMATCH;
        const SHORT* p = params->rgvarg[0].piVal;
        lastPointer = p;
        levels.emplace_back(p, p + 16);
        return S_OK;
    }

    ULONG Refs()
    {
        AddRef();
        return Release();
    }

    Behaviour behaviour = Behaviour::Record;
    int calls = 0;
    const SHORT* lastPointer = nullptr;
    std::vector<std::vector<SHORT>> levels;
    std::function<void()> onCall;

protected:
    void* QueryExtraInterface(REFIID riid) override
    {
        return m_withInterface && riid == DIID_VexloLevelMeter ? static_cast<IDispatch*>(this) : nullptr;
    }

private:
    bool m_withInterface;
};

// ---- Message boxes -------------------------------------------------------------------

// Records the texts of message boxes and answers OK; puts the old hook back.
class CMessageBoxRecorder {
public:
    CMessageBoxRecorder()
    {
        m_old = SetMessageBoxHook([this](const std::string& text, UINT) {
            texts.push_back(text);
            if (onBox)
                onBox();
            return IDOK;
        });
    }
    ~CMessageBoxRecorder() { SetMessageBoxHook(m_old); }
    CMessageBoxRecorder(const CMessageBoxRecorder&) = delete;
    CMessageBoxRecorder& operator=(const CMessageBoxRecorder&) = delete;

    std::vector<std::string> texts;
    std::function<void()> onBox;

private:
    MessageBoxHook m_old;
};

} // namespace vexlo_test
