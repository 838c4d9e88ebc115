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

    CArchive& operator<<(BYTE value);
    CArchive& operator<<(WORD value);
    CArchive& operator<<(DWORD value);
    CArchive& operator<<(int32_t value);
    CArchive& operator>>(BYTE& value);
    CArchive& operator>>(WORD& value);
    CArchive& operator>>(DWORD& value);
    CArchive& operator>>(int32_t& value);

    // Load: reads up to count bytes, calling the file's Read as often as needed (a
    // socket file returns what one receive delivers); returns fewer only when the
    // stream ends (the file's Read returned 0).
    UINT Read(void* buf, UINT count);
    // Load: reads exactly count bytes or throws CArchiveException(endOfFile).
    void ReadExact(void* buf, UINT count);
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
    UINT GetBufferSize() const { return m_nBufferSize; }
    CFile* GetFile() const { return m_pFile; }

private:
    void CheckLoad() const;
    void CheckStore() const;
    // Load: reads from the file until at least needed bytes are buffered, or the
    // stream ends (returns false then).
    bool FillBuffer(UINT needed);
    void WriteBuffer();
    template <class T>
    void PutNumber(T value);
    template <class T>
    T GetNumber();

    CFile* m_pFile;
    Mode m_mode;
    UINT m_nBufferSize;
    std::unique_ptr<BYTE[]> m_buffer;
    UINT m_nStart = 0;   // load: next unread byte; store: always 0
    UINT m_nEnd = 0;     // load: end of the buffered bytes; store: bytes waiting
};
