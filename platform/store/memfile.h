// An in-memory CFile for tests and tools: bytes written are appended, reads take
// them from a read position. It can deliver reads in small pieces (as a socket
// delivers what one receive gives) and fail on demand. One thread at a time.
#pragma once

#include "platform/store/file.h"
#include "platform/base/types.h"

#include <cstddef>
#include <vector>

class CMemFile : public CFile {
public:
    CMemFile() = default;
    explicit CMemFile(std::vector<BYTE> data) : m_data(std::move(data)) {}
    CMemFile(const void* data, std::size_t size);

    // Up to count bytes from the read position (at most the read chunk size);
    // 0 at the end of the data. Throws CFileException when a read failure is set.
    UINT Read(void* buf, UINT count) override;
    // Appends the bytes. Throws CFileException when a write failure is set.
    void Write(const void* buf, UINT count) override;

    // All bytes held, read or not.
    const std::vector<BYTE>& Data() const { return m_data; }
    std::size_t GetLength() const { return m_data.size(); }
    std::size_t GetPosition() const { return m_nPosition; }
    void SeekToBegin() { m_nPosition = 0; }
    // Drops every byte and rewinds.
    void Clear();

    // Largest piece one Read call delivers (0: no limit).
    void SetReadChunk(UINT max) { m_nReadChunk = max; }
    // Number of Read calls so far.
    std::size_t GetReadCalls() const { return m_nReadCalls; }
    // A non-zero error makes every following Read or Write throw
    // CFileException(genericException, error); 0 makes them work again.
    void SetReadFailure(LONG error) { m_lReadError = error; }
    void SetWriteFailure(LONG error) { m_lWriteError = error; }

private:
    std::vector<BYTE> m_data;
    std::size_t m_nPosition = 0;
    UINT m_nReadChunk = 0;
    std::size_t m_nReadCalls = 0;
    LONG m_lReadError = 0;
    LONG m_lWriteError = 0;
};
