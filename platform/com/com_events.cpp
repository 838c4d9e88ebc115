// Connection point: a locked list of sinks, called from a snapshot so that the
// handlers can change the list.
#include "platform/com/com_events.h"

#include <algorithm>
#include <array>

namespace {
// Dispatch ids below this are bound on Advise; events have small ids.
constexpr DISPID kBoundIds = 64;
}  // namespace

CConnectionPoint::~CConnectionPoint() { UnadviseAll(); }

HRESULT CConnectionPoint::Connection::Call(DISPID id, DISPPARAMS& params) const
{
    if (id >= 0 && static_cast<std::size_t>(id) < members.size())
        if (const FuncDesc* member = members[static_cast<std::size_t>(id)];
            member != nullptr && MatchesExactly(*member, params))
            return described->InvokeExact(*member, params);
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = sink->Invoke(id, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    VariantClearKnown(result);
    return hr;
}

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
    Connection connection{0, std::move(sink), nullptr, {}};
    CComPtr<IDescribedDispatch> described;
    if (SUCCEEDED(connection.sink->QueryInterface(IID_IDescribedDispatch, described.PutVoid()))) {
        connection.described = described.get();
        for (const FuncDesc& f : described->Description().funcs)
            if (f.id >= 0 && f.id < kBoundIds) {
                if (connection.members.size() <= static_cast<std::size_t>(f.id))
                    connection.members.resize(static_cast<std::size_t>(f.id) + 1);
                if (connection.members[static_cast<std::size_t>(f.id)] == nullptr)
                    connection.members[static_cast<std::size_t>(f.id)] = &f;  // the first, as Find has it
            }
    }
    std::vector<std::unique_ptr<const List>> released;  // let go of outside the lock
    {
        std::lock_guard lock(m_mutex);
        DWORD cookie = m_nextCookie++;
        if (m_nextCookie == 0)
            m_nextCookie = 1;
        auto next = std::make_unique<List>(*m_connections);
        connection.cookie = cookie;
        next->push_back(std::move(connection));
        released = Publish(std::move(next));
        *pdwCookie = cookie;
    }
    return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD dwCookie)
{
    std::vector<std::unique_ptr<const List>> released;  // let go of the sink outside the lock
    {
        std::lock_guard lock(m_mutex);
        const List& now = *m_connections;
        auto it = std::find_if(now.begin(), now.end(), [&](const Connection& c) { return c.cookie == dwCookie; });
        if (it == now.end())
            return CONNECT_E_NOCONNECTION;
        auto next = std::make_unique<List>(now);
        next->erase(next->begin() + (it - now.begin()));
        released = Publish(std::move(next));
    }
    return S_OK;
}

void CConnectionPoint::UnadviseAll()
{
    std::vector<std::unique_ptr<const List>> released;
    {
        std::lock_guard lock(m_mutex);
        released = Publish(std::make_unique<const List>());
    }
}

std::vector<std::unique_ptr<const CConnectionPoint::List>> CConnectionPoint::Publish(std::unique_ptr<const List> next)
{
    m_published.store(next.get());
    m_retired.push_back(std::move(m_connections));
    m_connections = std::move(next);
    m_hasRetired.store(true);
    return TakeRetiredIfQuiet();
}

std::vector<std::unique_ptr<const CConnectionPoint::List>> CConnectionPoint::TakeRetiredIfQuiet()
{
    // A fire that began after the list was published sees the new one; one that began
    // before is counted in m_firing until it ends.
    std::vector<std::unique_ptr<const List>> quiet;
    if (m_firing.load() == 0) {
        quiet.swap(m_retired);
        m_hasRetired.store(false);
    }
    return quiet;
}

const CConnectionPoint::List* CConnectionPoint::BeginFire()
{
    m_firing.fetch_add(1);
    return m_published.load();
}

void CConnectionPoint::EndFire()
{
    if (m_firing.fetch_sub(1) != 1 || !m_hasRetired.load())
        return;
    // The last fire under way has ended after a list was replaced: the old ones (and
    // the sinks only they hold) go now, as they would have without a fire.
    std::vector<std::unique_ptr<const List>> released;
    std::lock_guard lock(m_mutex);
    released = TakeRetiredIfQuiet();
}

std::size_t CConnectionPoint::ConnectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connections->size();
}

bool CConnectionPoint::IsConnected(DWORD cookie) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_connections->begin(), m_connections->end(),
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
            VariantClearKnown(m_v[i]);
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
    // A copy of arguments already in call order (last one first).
    bool CopyReversed(const VARIANT* reversed)
    {
        for (std::size_t i = 0; i < m_n; ++i)
            if (FAILED(VariantCopy(&m_v[i], &reversed[i])))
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

// Holds the published list for one fire.
class CConnectionPoint::FireScope {
public:
    explicit FireScope(CConnectionPoint& point) : m_point(point), m_list(*point.BeginFire()) {}
    ~FireScope() { m_point.EndFire(); }
    FireScope(const FireScope&) = delete;
    FireScope& operator=(const FireScope&) = delete;

    // Calls call(connection, last) for every sink of the list that is still connected when
    // its turn comes (before the first handler the list is the current one); S_OK or
    // the first failure.
    template <class Call>
    HRESULT ForEach(Call&& call)
    {
        HRESULT first = S_OK;
        const std::size_t count = m_list.size();
        for (std::size_t i = 0; i < count; ++i) {
            const Connection& c = m_list[i];
            if (i > 0 && !m_point.IsConnected(c.cookie))
                continue;
            const HRESULT hr = call(c, i + 1 == count);
            if (FAILED(hr) && SUCCEEDED(first))
                first = hr;
        }
        return first;
    }

private:
    CConnectionPoint& m_point;
    const List& m_list;
};

HRESULT CConnectionPoint::Fire(DISPID id, std::span<const CVariant> argsInOrder, std::span<CVariant> own)
{
    FireScope scope(*this);
    return scope.ForEach([&](const Connection& sink, bool last) {
        // Each sink gets its own copy: a handler may not change what the next one sees.
        // The last one may have the event's own arguments: no one looks at them after.
        ReversedArgs args(argsInOrder.size());
        if (!own.empty() && last)
            args.TakeFrom(own);
        else if (!args.CopyFrom(argsInOrder))
            return E_OUTOFMEMORY;
        return sink.Call(id, *args.get());
    });
}

HRESULT CConnectionPoint::FireEventInPlace(DISPID id, VARIANT* reversed, UINT count)
{
    FireScope scope(*this);
    return scope.ForEach([&](const Connection& sink, bool last) {
        if (last) {
            DISPPARAMS params{count ? reversed : nullptr, nullptr, count, 0};
            return sink.Call(id, params);
        }
        ReversedArgs copy(count);
        if (!copy.CopyReversed(reversed))
            return E_OUTOFMEMORY;
        return sink.Call(id, *copy.get());
    });
}
