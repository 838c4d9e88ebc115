// Buffered record streams over a CFile: an archive either loads (reads) or stores
// (writes), with a 4096-byte buffer of its own. One thread at a time; the archive
// does not own its file, and the file must outlive it unless the archive is detached.
#pragma once

#include "platform/store/file.h"
#include "platform/base/types.h"

#include <cstdint>
#include <memory>

// Numbers travel little-endian (least significant byte first) in both modes.
// Errors: a read that needs more bytes than the stream still delivers throws
// CArchiveException(endOfFile); using a load archive for writing throws readOnly,
// a store archive for reading writeOnly, a detached archive genericException.
// The file's own failures pass through as CFileException.
class CArchive {
public:
    enum Mode { store = 0, load = 1 };
    static constexpr UINT DEFAULT_BUFFER_SIZE = 4096;

    CArchive(CFile* pFile, Mode mode, UINT bufferSize = DEFAULT_BUFFER_SIZE);
    // A store archive still attached to its file flushes what it holds; failures are
    // swallowed (a destructor does not throw). A detached archive writes nothing.
    ~CArchive();

    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    bool IsLoading() const { return m_mode == load; }
    bool IsStoring() const { return m_mode == store; }

    CArchive& operator<<(BYTE value) { PutNumber(value); return *this; }
    CArchive& operator<<(WORD value) { PutNumber(value); return *this; }
    CArchive& operator<<(DWORD value) { PutNumber(value); return *this; }
    CArchive& operator<<(int32_t value) { PutNumber(static_cast<uint32_t>(value)); return *this; }
    CArchive& operator>>(BYTE& value) { value = GetNumber<BYTE>(); return *this; }
    CArchive& operator>>(WORD& value) { value = GetNumber<WORD>(); return *this; }
    CArchive& operator>>(DWORD& value) { value = GetNumber<DWORD>(); return *this; }
    CArchive& operator>>(int32_t& value)
    {
        value = static_cast<int32_t>(GetNumber<uint32_t>());
        return *this;
    }

    // Load: reads up to count bytes, calling the file's Read as often as needed (a
    // socket file returns what one receive delivers); returns fewer only when the
    // stream ends (the file's Read returned 0).
    UINT Read(void* buf, UINT count);
    // Load: reads exactly count bytes or throws CArchiveException(endOfFile).
    void ReadExact(void* buf, UINT count);
    // Load: reads count bytes and throws them away; endOfFile as ReadExact.
    void Skip(UINT count);
    // Store: buffers the bytes, writing full buffers to the file.
    void Write(const void* buf, UINT count);

    // Store: writes the buffered bytes to the file and flushes the file.
    // Load: nothing to do.
    void Flush();
    // Flushes (store) and detaches from the file.
    void Close();
    // Detaches from the file without writing: bytes still buffered are dropped and
    // destroying the archive writes nothing (the output stream was lost).
    void Detach();

    // Load: no unread bytes in the buffer (another record would need the file).
    // Store: nothing waiting to be written.
    bool IsBufferEmpty() const { return m_nStart == m_nEnd; }

    // Direct access to the buffer, for codecs that take or give a whole record at once
    // when it fits (the archive keeps owning the bytes; a pointer is good until the
    // next call on the archive).
    // Load: the unread buffered bytes (null and 0 when not loading); Consume(n) then
    //   marks n of them (n <= the count given) as read.
    const BYTE* Buffered(UINT& count) const
    {
        count = Loading() ? m_nEnd - m_nStart : 0;
        return count ? m_buffer.get() + m_nStart : nullptr;
    }
    void Consume(UINT count) { m_nStart += count; }
    // Load: reads from the file until at least count bytes are buffered (count at
    //   most the buffer size); false when the stream ends first. It waits only for
    //   bytes the caller is going to read anyway.
    bool Prefetch(UINT count)
    {
        if (Loading() && m_nEnd - m_nStart >= count)
            return true;
        CheckLoad();
        return FillBuffer(count);
    }
    // Store: room for count bytes behind those waiting, or null when they would not
    //   fit without writing the buffer (or the archive does not store); Commit(n)
    //   then adds the n bytes written there. With nothing waiting, a file that stores
    //   in place (CFile::StoresInPlace) gives the room itself, whatever the buffer's
    //   size, and the bytes are the file's at once.
    BYTE* Room(UINT count)
    {
        if (!Storing())
            return nullptr;
        if (m_bInPlace && m_nEnd == 0) {
            if (BYTE* room = m_pFile->ReserveInPlace(count)) {
                m_bRoomInPlace = true;
                return room;
            }
        }
        m_bRoomInPlace = false;
        return count < m_nBufferSize - m_nEnd ? m_buffer.get() + m_nEnd : nullptr;
    }
    void Commit(UINT count)
    {
        if (m_bRoomInPlace) {
            m_bRoomInPlace = false;
            m_pFile->CommitInPlace(count);
            return;
        }
        m_nEnd += count;
    }
    UINT GetBufferSize() const { return m_nBufferSize; }
    CFile* GetFile() const { return m_pFile; }

private:
    void CheckLoad() const;
    void CheckStore() const;
    // Load: reads from the file until at least needed bytes are buffered, or the
    // stream ends (returns false then).
    bool FillBuffer(UINT needed);
    void WriteBuffer();
    // The common case inline (the bytes fit in the buffer or are buffered already);
    // everything else, and every error, in the out-of-line paths.
    bool Storing() const { return m_pFile && m_mode == store; }
    bool Loading() const { return m_pFile && m_mode == load; }
    void WriteSlow(const void* buf, UINT count);
    template <class T>
    void PutNumber(T value)
    {
        // Strictly below the room left: a buffer that becomes full is written at once.
        if (Storing() && sizeof(T) < m_nBufferSize - m_nEnd) {
            BYTE* out = m_buffer.get() + m_nEnd;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                out[i] = static_cast<BYTE>(static_cast<uint64_t>(value) >> (8 * i));
            m_nEnd += sizeof(T);
            return;
        }
        BYTE bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<BYTE>(static_cast<uint64_t>(value) >> (8 * i));
        WriteSlow(bytes, sizeof(T));
    }
    template <class T>
    T GetNumber()
    {
        if (!Loading() || m_nEnd - m_nStart < sizeof(T))
            FillForNumber(sizeof(T));
        uint64_t u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            u |= static_cast<uint64_t>(m_buffer[m_nStart + i]) << (8 * i);
        m_nStart += sizeof(T);
        return static_cast<T>(u);
    }
    // Checks the mode and buffers size bytes, or throws.
    void FillForNumber(UINT size);

    CFile* m_pFile;
    Mode m_mode;
    UINT m_nBufferSize;
    std::unique_ptr<BYTE[]> m_buffer;
    UINT m_nStart = 0;   // load: next unread byte; store: always 0
    UINT m_nEnd = 0;     // load: end of the buffered bytes; store: bytes waiting
    bool m_bInPlace;             // store: the file stores in place
    bool m_bRoomInPlace = false; // the last Room is the file's
};
