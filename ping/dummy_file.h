// A file object without a file behind it: every file operation does nothing and
// reports zero or success. It carries the object's last error code for the
// classes built on it. Used by one thread at a time.
#pragma once

#include "platform/store/file.h"
#include "platform/base/types.h"

class CDummyFile : public CFile {
public:
    CDummyFile() = default;
    CDummyFile(const CDummyFile&) = delete;
    CDummyFile& operator=(const CDummyFile&) = delete;
    ~CDummyFile() override = default;

    UINT Read(void* buf, UINT count) override;
    void Write(const void* buf, UINT count) override;
    void Flush() override {}

    virtual BOOL Open(const char* pszFileName, UINT nOpenFlags);
    virtual void Close() {}
    virtual void Abort() {}
    virtual LONG Seek(LONG lOff, UINT nFrom);
    virtual DWORD GetPosition() const { return 0; }
    virtual DWORD GetLength() const { return 0; }
    virtual void SetLength(DWORD dwNewLen);
    virtual void LockRange(DWORD dwPos, DWORD dwCount);
    virtual void UnlockRange(DWORD dwPos, DWORD dwCount);

    // The last error code of this object; 0 after construction.
    DWORD GetLastErrorCode() const { return m_dwLastError; }

protected:
    DWORD m_dwLastError = 0;
};
