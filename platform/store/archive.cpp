/*
 * Moves bytes between callers and a CFile through one buffer, in the direction fixed at
 * construction. Loading, the unread bytes lie from m_nStart to m_nEnd: FillBuffer extends that
 * span from the file and reads advance m_nStart. Storing, m_nEnd counts the bytes waiting until
 * WriteBuffer hands them to the file. Call Flush or Close before destruction to learn of a failed
 * write. After Close or Detach, m_pFile is null and further reads and writes throw.
 */
#include "platform/store/archive.h"

#include <algorithm>
#include <cstring>

// The buffer's allocation reads m_nBufferSize, so that member must stay declared before m_buffer.
CArchive::CArchive(CFile* pFile, Mode mode, UINT bufferSize)
    : m_pFile(pFile), m_mode(mode), m_nBufferSize(std::max<UINT>(bufferSize, 16)),
      // Not zeroed: only the bytes between m_nStart and m_nEnd are ever read, and a
      // connection's 64 KiB input buffer would otherwise be cleared at every Open.
      m_buffer(std::make_unique_for_overwrite<BYTE[]>(m_nBufferSize)),
      m_bInPlace(mode == store && pFile && pFile->StoresInPlace())
{
}

CArchive::~CArchive()
{
    if (m_pFile && IsStoring()) {
        try {
            WriteBuffer();
        } catch (...) {
            // Destroying a stream never throws; the connection is being dropped anyway.
        }
    }
}

void CArchive::CheckLoad() const
{
    if (!m_pFile)
        throw CArchiveException(CArchiveException::genericException);
    if (!IsLoading())
        throw CArchiveException(CArchiveException::writeOnly);
}

void CArchive::CheckStore() const
{
    if (!m_pFile)
        throw CArchiveException(CArchiveException::genericException);
    if (!IsStoring())
        throw CArchiveException(CArchiveException::readOnly);
}

bool CArchive::FillBuffer(UINT needed)
{
    if (m_nEnd - m_nStart >= needed)
        return true;
    // Move the unread rest to the front, then read behind it.
    if (m_nStart > 0) {
        // The two ranges can overlap. With a 16-byte buffer, m_nStart 14 and needed 4, two bytes
        // move to the front and Read may then add up to 14.
        std::memmove(m_buffer.get(), m_buffer.get() + m_nStart, m_nEnd - m_nStart);
        m_nEnd -= m_nStart;
        m_nStart = 0;
    }
    while (m_nEnd < needed) {
        const UINT got = m_pFile->Read(m_buffer.get() + m_nEnd, m_nBufferSize - m_nEnd);
        if (got == 0)
            return false;
        m_nEnd += got;
    }
    return true;
}

void CArchive::WriteBuffer()
{
    if (m_nEnd == 0)
        return;
    // Empty the buffer first: after a failed write the bytes are not sent again.
    const UINT count = m_nEnd;
    m_nEnd = 0;
    m_pFile->Write(m_buffer.get(), count);
}

void CArchive::FillForNumber(UINT size)
{
    CheckLoad();
    if (!FillBuffer(size))
        throw CArchiveException(CArchiveException::endOfFile);
}

UINT CArchive::Read(void* buf, UINT count)
{
    CheckLoad();
    auto* out = static_cast<BYTE*>(buf);
    UINT done = 0;
    while (done < count) {
        // Refills only when nothing is unread and asks for one byte, so a single successful file
        // Read is enough to go on.
        if (m_nStart == m_nEnd && !FillBuffer(1))
            break;
        const UINT take = std::min(count - done, m_nEnd - m_nStart);
        std::memcpy(out + done, m_buffer.get() + m_nStart, take);
        m_nStart += take;
        done += take;
    }
    return done;
}

void CArchive::ReadExact(void* buf, UINT count)
{
    if (Loading() && m_nEnd - m_nStart >= count) {
        std::memcpy(buf, m_buffer.get() + m_nStart, count);
        m_nStart += count;
        return;
    }
    // On a short stream the bytes that did arrive are already consumed and in buf when this
    // throws.
    if (Read(buf, count) != count)
        throw CArchiveException(CArchiveException::endOfFile);
}

void CArchive::Skip(UINT count)
{
    CheckLoad();
    while (count > 0) {
        if (m_nStart == m_nEnd && !FillBuffer(1))
            throw CArchiveException(CArchiveException::endOfFile);
        const UINT take = std::min(count, m_nEnd - m_nStart);
        m_nStart += take;
        count -= take;
    }
}

void CArchive::Write(const void* buf, UINT count)
{
    // Strictly less, so the buffer never stays full: with 4090 of 4096 bytes waiting, 5 more are
    // copied here but 6 go to WriteSlow, which writes the full buffer out.
    if (Storing() && count < m_nBufferSize - m_nEnd) {
        std::memcpy(m_buffer.get() + m_nEnd, buf, count);
        m_nEnd += count;
        return;
    }
    WriteSlow(buf, count);
}

void CArchive::WriteSlow(const void* buf, UINT count)
{
    CheckStore();
    const auto* in = static_cast<const BYTE*>(buf);
    while (count > 0) {
        const UINT take = std::min(count, m_nBufferSize - m_nEnd);
        std::memcpy(m_buffer.get() + m_nEnd, in, take);
        m_nEnd += take;
        in += take;
        count -= take;
        if (m_nEnd == m_nBufferSize)
            WriteBuffer();
    }
}

void CArchive::Flush()
{
    if (!m_pFile || IsLoading())
        return;
    WriteBuffer();
    m_pFile->Flush();
}

void CArchive::Close()
{
    // If this throws, the archive stays attached.
    Flush();
    m_pFile = nullptr;
    m_bRoomInPlace = false;
}

void CArchive::Detach()
{
    m_pFile = nullptr;
    m_bRoomInPlace = false;
    m_nStart = m_nEnd = 0;
}
