#include "platform/store/memfile.h"

#include <algorithm>
#include <cstring>

CMemFile::CMemFile(const void* data, std::size_t size)
    : m_data(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size)
{
}

UINT CMemFile::Read(void* buf, UINT count)
{
    ++m_nReadCalls;
    if (m_lReadError != 0)
        throw CFileException(CFileException::genericException, m_lReadError);
    std::size_t n = std::min<std::size_t>(count, m_data.size() - m_nPosition);
    if (m_nReadChunk != 0)
        n = std::min<std::size_t>(n, m_nReadChunk);
    if (n > 0)
        std::memcpy(buf, m_data.data() + m_nPosition, n);
    m_nPosition += n;
    return static_cast<UINT>(n);
}

void CMemFile::Write(const void* buf, UINT count)
{
    if (m_lWriteError != 0)
        throw CFileException(CFileException::genericException, m_lWriteError);
    const auto* bytes = static_cast<const BYTE*>(buf);
    m_data.insert(m_data.end(), bytes, bytes + count);
}

void CMemFile::Clear()
{
    m_data.clear();
    m_nPosition = 0;
}
