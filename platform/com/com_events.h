// Event sinks: the host connects an IDispatch sink to an object's outgoing
// (source) interface with Advise and disconnects it with Unadvise; the object
// raises an event with FireEvent, which calls every connected sink synchronously,
// in the firing thread, in the order they were connected. Advise and Unadvise
// publish a new list under a lock; firing reads the list published last without
// one, and the calls are made outside any lock, so a sink may Advise, Unadvise or
// fire again from inside its handler.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_dispatch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct IConnectionPoint : IUnknown {
    static constexpr IID iid{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

    virtual HRESULT GetConnectionInterface(IID* piid) = 0;
    // Connects a sink (asked for the source interface's id, else for IDispatch)
    // and holds one reference to it. *pdwCookie (never 0) identifies the connection.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie not (or no longer) connected.
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID iid{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

    // CONNECT_E_NOCONNECTION when the object has no such source interface.
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

inline constexpr IID IID_IConnectionPoint = IConnectionPoint::iid;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::iid;

// The connection point of one source interface, as a member of the object that
// fires the events: its reference count is the owner's, so a host holding the
// connection point keeps the owner alive.
class CConnectionPoint final : public IConnectionPoint {
public:
    CConnectionPoint(IUnknown& owner, const IID& sourceIid) : m_owner(owner), m_iid(sourceIid) {}
    ~CConnectionPoint() override;
    CConnectionPoint(const CConnectionPoint&) = delete;
    CConnectionPoint& operator=(const CConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return m_owner.AddRef(); }
    ULONG Release() override { return m_owner.Release(); }

    HRESULT GetConnectionInterface(IID* piid) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;

    // Calls dispatch id `id` with the arguments in declaration order on every
    // sink connected now and still connected when its turn comes. S_OK, or the
    // first failure a sink returned (the others are called all the same).
    HRESULT FireEvent(DISPID id, const std::vector<CVariant>& argsInOrder);
    // The same; the arguments are the event's own, so the last sink gets them
    // themselves instead of a copy (with one sink, none is copied).
    HRESULT FireEvent(DISPID id, std::vector<CVariant>&& argsInOrder);
    // The same with the arguments in storage of the caller's (no vector): the last
    // sink takes them and leaves empty VARIANTs behind.
    HRESULT FireEventTaking(DISPID id, std::span<CVariant> argsInOrder);
    // The same with the arguments as the call passes them, last one first, in the
    // caller's storage: the last sink is called with them as they are, the others with
    // copies. The caller keeps them and clears them after.
    HRESULT FireEventInPlace(DISPID id, VARIANT* reversed, UINT count);

    // Drops every connection (for the owner's teardown).
    void UnadviseAll();
    std::size_t ConnectionCount() const;

private:
    struct Connection {
        DWORD cookie;
        CComPtr<IDispatch> sink;
        // A sink that follows a type description: its members by dispatch id, looked
        // up once on Advise, called directly with arguments of their exact types.
        // The same object as sink, which holds the one reference the connection has.
        IDescribedDispatch* described = nullptr;
        std::vector<const FuncDesc*> members;

        HRESULT Call(DISPID id, DISPPARAMS& params) const;
    };
    using List = std::vector<Connection>;
    class FireScope;
    bool IsConnected(DWORD cookie) const;
    // Calls every sink of a snapshot; the last one gets the arguments themselves when
    // own is not empty (then it is the same arguments, which may be consumed).
    HRESULT Fire(DISPID id, std::span<const CVariant> argsInOrder, std::span<CVariant> own);
    // Under m_mutex: makes next the list that firing sees; the one before is kept
    // until no fire is under way. Returns what may be released now (outside the lock).
    std::vector<std::unique_ptr<const List>> Publish(std::unique_ptr<const List> next);
    // Under m_mutex: the lists let go of, when no fire is under way (else nothing).
    std::vector<std::unique_ptr<const List>> TakeRetiredIfQuiet();
    // The list published last, held for a fire: it stays alive until EndFire.
    const List* BeginFire();
    void EndFire();

    IUnknown& m_owner;
    const IID m_iid;
    mutable std::mutex m_mutex;
    // Written under m_mutex; firing reads m_published only.
    std::unique_ptr<const List> m_connections{std::make_unique<const List>()};
    std::atomic<const List*> m_published{m_connections.get()};
    std::vector<std::unique_ptr<const List>> m_retired;
    std::atomic<bool> m_hasRetired{false};
    std::atomic<int> m_firing{0};  // fires under way, in any thread
    DWORD m_nextCookie = 1;
};
