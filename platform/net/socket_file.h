// A CFile over a blocking socket, for the archive streams of a connection. Used by
// the thread that owns the socket; the socket outlives the file and is not owned.
#pragma once

#include "platform/net/async_socket.h"
#include "platform/store/file.h"

// Reads and writes go through the socket's virtual Receive and Send, so a derived
// socket's time-outs apply. Failures throw CFileException(genericException, error)
// with the Windows Sockets error of the call (10053 for a time-out).
class CSocketFile : public CFile {
public:
    // bArchiveCompatible: a Read returns what one Receive gives (0 when the peer has
    // closed), which is what an archive expects. Otherwise Read waits for all bytes
    // asked for, or the peer's close.
    explicit CSocketFile(CSocket* pSocket, BOOL bArchiveCompatible = TRUE);

    UINT Read(void* buf, UINT count) override;
    // All bytes or an exception; a Send that takes nothing counts as a failure.
    void Write(const void* buf, UINT count) override;

    CSocket* m_pSocket;
    BOOL m_bArchiveCompatible;
};
