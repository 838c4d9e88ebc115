// Connection point: a locked list of sinks, called from a snapshot so that the
// handlers can change the list.
#include "platform/com/com_events.h"

#include <algorithm>
#include <array>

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
    return Fire(id, argsInOrder, {});
}

HRESULT CConnectionPoint::FireEvent(DISPID id, std::vector<CVariant>&& argsInOrder)
{
    return Fire(id, argsInOrder, argsInOrder);
}

HRESULT CConnectionPoint::FireEventTaking(DISPID id, std::span<CVariant> argsInOrder)
{
    return Fire(id, argsInOrder, argsInOrder);
}

namespace {

// The arguments of one call, last one first, in storage of the event's own: on the
// stack for the events there are (at most a dozen arguments).
class ReversedArgs {
public:
    explicit ReversedArgs(std::size_t n) : m_n(n)
    {
        if (n > kInline)
            m_heap.resize(n);
        m_v = n > kInline ? m_heap.data() : m_inline;
        for (std::size_t i = 0; i < n; ++i)
            VariantInit(&m_v[i]);
        m_params = {n ? m_v : nullptr, nullptr, static_cast<UINT>(n), 0};
    }
    ~ReversedArgs()
    {
        for (std::size_t i = 0; i < m_n; ++i)
            if (OwnsResource(m_v[i]))
                VariantClear(&m_v[i]);
    }
    ReversedArgs(const ReversedArgs&) = delete;
    ReversedArgs& operator=(const ReversedArgs&) = delete;

    // A copy of every argument; on failure (no memory) the call is not made.
    bool CopyFrom(std::span<const CVariant> args)
    {
        for (std::size_t i = 0; i < m_n; ++i)
            if (FAILED(VariantCopy(&m_v[m_n - 1 - i], &args[i].get())))
                return false;
        return true;
    }
    // The arguments themselves; args keeps empty VARIANTs.
    void TakeFrom(std::span<CVariant> args)
    {
        for (std::size_t i = 0; i < m_n; ++i)
            m_v[m_n - 1 - i] = args[i].Detach();
    }
    DISPPARAMS* get() { return &m_params; }

private:
    static constexpr std::size_t kInline = 12;
    std::size_t m_n;
    VARIANT m_inline[kInline];
    std::vector<VARIANT> m_heap;
    VARIANT* m_v;
    DISPPARAMS m_params;
};

}  // namespace

HRESULT CConnectionPoint::Fire(DISPID id, std::span<const CVariant> argsInOrder, std::span<CVariant> own)
{
    // A snapshot, so that handlers may advise and unadvise; nearly always one sink,
    // kept without an allocation.
    constexpr std::size_t kInline = 4;
    std::array<Connection, kInline> few{};
    std::vector<Connection> many;
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        count = m_connections.size();
        if (count <= kInline)
            std::copy(m_connections.begin(), m_connections.end(), few.begin());
        else
            many = m_connections;
    }
    const Connection* snapshot = count <= kInline ? few.data() : many.data();
    HRESULT first = S_OK;
    for (std::size_t i = 0; i < count; ++i) {
        const Connection& c = snapshot[i];
        // Disconnected by an earlier handler of this event? (Before the first handler
        // the snapshot is the list.)
        if (i > 0 && !IsConnected(c.cookie))
            continue;
        // Each sink gets its own copy: a handler may not change what the next one sees.
        // The last one may have the event's own arguments: no one looks at them after.
        ReversedArgs args(argsInOrder.size());
        if (!own.empty() && i + 1 == count)
            args.TakeFrom(own);
        else if (!args.CopyFrom(argsInOrder)) {
            if (SUCCEEDED(first))
                first = E_OUTOFMEMORY;
            continue;
        }
        CVariant result;
        HRESULT hr = c.sink->Invoke(id, DISPATCH_METHOD, args.get(), &result.get(), nullptr, nullptr);
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}
