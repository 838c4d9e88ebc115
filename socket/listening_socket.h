// The server side's listening socket, which passes each waiting peer to its owner,
// and the list in which the owner keeps its connected client sockets.
// WARNING: the listening socket is used on the thread that created it, where its
// accept notifications arrive. The list holds pointers only and has no lock.
#pragma once

#include "platform/net/async_socket.h"
#include "socket/socket_owner.h"

#include <algorithm>
#include <cstddef>
#include <list>

class CClientSocket;

class CListeningSocket : public CSocket {
public:
    // The owner then calls Create(port, SOCK_STREAM, FD_ALL_EVENTS) and Listen(5), and
    // accepts into a new CClientSocket when OnSocketAccept is called.
    explicit CListeningSocket(CSocketOwner* pOwner);
    ~CListeningSocket() override;

    CSocketOwner* const m_pOwner;

protected:
    // A peer is waiting: the owner decides. Nothing is accepted here.
    void OnAccept(int nErrorCode) override;
};

// Connected client sockets by pointer; neither creates nor destroys them.
class CClientSocketList : public std::list<CClientSocket*> {
public:
    void AddTail(CClientSocket* pSocket) { push_back(pSocket); }
    // FALSE when the socket is not in the list.
    bool Remove(CClientSocket* pSocket)
    {
        auto it = std::find(begin(), end(), pSocket);
        if (it == end())
            return false;
        erase(it);
        return true;
    }
    bool Contains(const CClientSocket* pSocket) const { return std::find(begin(), end(), pSocket) != end(); }
    CClientSocket* GetHead() const { return empty() ? nullptr : front(); }
    std::size_t GetCount() const { return size(); }
    bool IsEmpty() const { return empty(); }
};
