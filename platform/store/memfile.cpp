/*
 * Keeps all bytes in one growing block where position <= size <= capacity; writes append at the
 * size and reads advance the position, so neither disturbs the other. Storing in place runs
 * ReserveInPlace, fill, CommitInPlace with no other write between, since an append would use the
 * same room and growth moves the block.
 */
#include "platform/store/memfile.h"

#include <algorithm>
#include <cstring>

CMemFile::CMemFile(const void* data, std::size_t size)
{
    Reserve(size);
    if (size > 0)
        std::memcpy(m_storage.get(), data, size);
    m_nSize = size;
}

void CMemFile::Reserve(std::size_t size)
{
    // With 256 bytes of capacity, a need of 300 gives 512 and a need of 1000 gives exactly 1000.
    if (size <= m_nCapacity)
        return;
    // Doubling: a file written record by record is copied a logarithmic number of times.
    const std::size_t capacity = std::max({size, 2 * m_nCapacity, std::size_t{256}});
    auto grown = std::make_unique_for_overwrite<BYTE[]>(capacity);
    if (m_nSize > 0)
        std::memcpy(grown.get(), m_storage.get(), m_nSize);
    m_storage = std::move(grown);
    m_nCapacity = capacity;
}

UINT CMemFile::Read(void* buf, UINT count)
{
    // Counted before the failure check, so a call that throws counts too.
    ++m_nReadCalls;
    if (m_lReadError != 0)
        throw CFileException(CFileException::genericException, m_lReadError);
    // Cannot wrap, as the position never passes the size.
    std::size_t n = std::min<std::size_t>(count, m_nSize - m_nPosition);
    if (m_nReadChunk != 0)
        n = std::min<std::size_t>(n, m_nReadChunk);
    if (n > 0)
        std::memcpy(buf, m_storage.get() + m_nPosition, n);
    m_nPosition += n;
    return static_cast<UINT>(n);
}

void CMemFile::Write(const void* buf, UINT count)
{
    if (m_lWriteError != 0)
        throw CFileException(CFileException::genericException, m_lWriteError);
    if (count == 0)
        return;
    Reserve(m_nSize + count);
    std::memcpy(m_storage.get() + m_nSize, buf, count);
    m_nSize += count;
}

BYTE* CMemFile::ReserveInPlace(UINT count)
{
    if (!m_bStoresInPlace || m_lWriteError != 0)
        return nullptr;
    Reserve(m_nSize + count);
    return m_storage.get() + m_nSize;
}

void CMemFile::CommitInPlace(UINT count)
{
    // Never beyond the storage: what was reserved last is all there is.
    m_nSize = std::min(m_nSize + count, m_nCapacity);
}

void CMemFile::Clear()
{
    m_nSize = 0;
    m_nPosition = 0;
}
