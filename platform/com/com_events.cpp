// Connection point: a locked list of sinks, called from a snapshot so that the
// handlers can change the list.
#include "platform/com/com_events.h"

#include <algorithm>

CConnectionPoint::~CConnectionPoint() { UnadviseAll(); }

HRESULT CConnectionPoint::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IConnectionPoint || riid == IID_IUnknown) {
        AddRef();
        *ppv = static_cast<IConnectionPoint*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CConnectionPoint::GetConnectionInterface(IID* piid)
{
    if (piid == nullptr)
        return E_POINTER;
    *piid = m_iid;
    return S_OK;
}

HRESULT CConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (pdwCookie != nullptr)
        *pdwCookie = 0;
    if (pUnkSink == nullptr || pdwCookie == nullptr)
        return E_POINTER;
    CComPtr<IDispatch> sink;
    if (FAILED(pUnkSink->QueryInterface(m_iid, sink.PutVoid())) &&
        FAILED(pUnkSink->QueryInterface(IID_IDispatch, sink.PutVoid())))
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(m_mutex);
    DWORD cookie = m_nextCookie++;
    if (m_nextCookie == 0)
        m_nextCookie = 1;
    m_connections.push_back({cookie, std::move(sink)});
    *pdwCookie = cookie;
    return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD dwCookie)
{
    CComPtr<IDispatch> released; // let go of the sink outside the lock
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_connections.begin(), m_connections.end(),
                               [&](const Connection& c) { return c.cookie == dwCookie; });
        if (it == m_connections.end())
            return CONNECT_E_NOCONNECTION;
        released = std::move(it->sink);
        m_connections.erase(it);
    }
    return S_OK;
}

void CConnectionPoint::UnadviseAll()
{
    std::vector<Connection> released;
    {
        std::lock_guard lock(m_mutex);
        released.swap(m_connections);
    }
}

std::size_t CConnectionPoint::ConnectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

bool CConnectionPoint::IsConnected(DWORD cookie) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [&](const Connection& c) { return c.cookie == cookie; });
}

HRESULT CConnectionPoint::FireEvent(DISPID id, const std::vector<CVariant>& argsInOrder)
{
    std::vector<Connection> snapshot;
    {
        std::lock_guard lock(m_mutex);
        snapshot = m_connections;
    }
    HRESULT first = S_OK;
    for (const Connection& c : snapshot) {
        if (!IsConnected(c.cookie))
            continue; // disconnected by an earlier handler of this event
        // Each sink gets its own copy: a handler may not change what the next one sees.
        CVariant result;
        HRESULT hr = InvokeMethod(c.sink.get(), id, argsInOrder, &result.get());
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}
