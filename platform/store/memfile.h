// An in-memory CFile for tests, tools and records made before they are sent: bytes
// written are appended, reads take them from a read position. A store archive writes
// whole records into it in place. It can deliver reads in small pieces (as a socket
// delivers what one receive gives) and fail on demand. One thread at a time.
#pragma once

#include "platform/store/file.h"
#include "platform/base/types.h"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

class CMemFile : public CFile {
public:
    CMemFile() = default;
    explicit CMemFile(const std::vector<BYTE>& data) : CMemFile(data.data(), data.size()) {}
    CMemFile(const void* data, std::size_t size);

    // Up to count bytes from the read position (at most the read chunk size);
    // 0 at the end of the data. Throws CFileException when a read failure is set.
    UINT Read(void* buf, UINT count) override;
    // Appends the bytes. Throws CFileException when a write failure is set.
    void Write(const void* buf, UINT count) override;

    // In place unless switched off. No room is given while switched off or while a
    // write failure is set: the archive then uses its buffer, which meets the failure
    // when it is written.
    bool StoresInPlace() const override { return m_bStoresInPlace; }
    BYTE* ReserveInPlace(UINT count) override;
    void CommitInPlace(UINT count) override;
    // Off: store archives write through their buffer, as to any other file.
    void SetStoresInPlace(bool on) { m_bStoresInPlace = on; }

    // All bytes held, read or not: a copy, and a view that is good until the next write.
    std::vector<BYTE> Data() const { return {m_storage.get(), m_storage.get() + m_nSize}; }
    std::span<const BYTE> Bytes() const { return {m_storage.get(), m_nSize}; }
    std::size_t GetLength() const { return m_nSize; }
    std::size_t GetPosition() const { return m_nPosition; }
    void SeekToBegin() { m_nPosition = 0; }
    // Drops every byte and rewinds; the storage is kept for the next bytes.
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
    // Storage for at least size bytes, the bytes held kept.
    void Reserve(std::size_t size);

    // Storage of its own rather than a vector: room handed out for storing in place
    // is not part of the bytes until it is committed.
    std::unique_ptr<BYTE[]> m_storage;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
    std::size_t m_nPosition = 0;
    UINT m_nReadChunk = 0;
    std::size_t m_nReadCalls = 0;
    LONG m_lReadError = 0;
    LONG m_lWriteError = 0;
    bool m_bStoresInPlace = true;
};
