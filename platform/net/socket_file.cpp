// Socket reads and writes as file operations that throw on failure.
#include "platform/net/socket_file.h"

#include "platform/base/last_error.h"

#include <algorithm>
#include <climits>

namespace {

[[noreturn]] void ThrowSocketError()
{
    // Reads the calling thread's last error, so call this straight after the failing Receive or
    // Send, before another call can replace it.
    throw CFileException(CFileException::genericException, static_cast<LONG>(GetLastError()));
}

// The cast to int would turn a count above INT_MAX negative. Write's loop sends what is cut off:
// 3,000,000,000 bytes start with a Send of at most 2,147,483,647.
int ChunkLength(UINT count) { return static_cast<int>(std::min<UINT>(count, INT_MAX)); }

}  // namespace

CSocketFile::CSocketFile(CSocket* pSocket, BOOL bArchiveCompatible)
    : m_pSocket(pSocket), m_bArchiveCompatible(bArchiveCompatible)
{
}

UINT CSocketFile::Read(void* buf, UINT count)
{
    // The loop body runs before its condition is tested, so without this a zero count would still
    // reach Receive.
    if (count == 0)
        return 0;
    char* bytes = static_cast<char*>(buf);
    UINT done = 0;
    do {
        int n = m_pSocket->Receive(bytes + done, ChunkLength(count - done));
        if (n == SOCKET_ERROR)
            ThrowSocketError();
        if (n == 0)
            break;  // the peer has closed
        done += static_cast<UINT>(n);
    } while (!m_bArchiveCompatible && done < count);
    return done;
}

void CSocketFile::Write(const void* buf, UINT count)
{
    const char* bytes = static_cast<const char*>(buf);
    while (count > 0) {
        int n = m_pSocket->Send(bytes, ChunkLength(count));
        if (n == SOCKET_ERROR || n == 0)
            ThrowSocketError();  // 0: nothing taken (a blocking call already under way)
        bytes += n;
        count -= static_cast<UINT>(n);
    }
}
