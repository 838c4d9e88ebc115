// The owner of client and listening sockets: the TCP/IP interface. Abstract so the
// sockets can be tested with a fake owner. The owner outlives every socket it owns.
#pragma once

#include "platform/base/types.h"

class CClientSocket;

class CSocketOwner {
public:
    virtual ~CSocketOwner() = default;

    // Connection thread: data has arrived on the connection. The owner reads records
    // with ReadRecord until IsInputBufferEmpty(). Archive and file exceptions may
    // escape; the socket then ends the connection (CloseConnection, reason 6).
    virtual void OnSocketReceive(CClientSocket* connection) = 0;

    // Any thread: ends a connection (null = all) and reports it. Clears the
    // connection's m_pOwner under its m_csLink; the one caller that finds it set
    // stops the connection's thread.
    virtual void CloseConnection(CClientSocket* connection, BOOL sendNotice, BYTE reason, DWORD error) = 0;

    // Thread that created the listening socket: a peer is waiting.
    virtual void OnSocketAccept() = 0;
};
