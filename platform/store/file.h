// File-like objects and the exceptions of the stream classes. A CFile is read and
// written by one thread at a time; whoever creates it owns it.
#pragma once

#include "platform/base/types.h"

#include <exception>
#include <string>

// Thrown by a CFile when reading or writing fails. m_lOsError carries the
// Windows Sockets number of the failure for socket files (10053 for a time-out).
class CFileException : public std::exception {
public:
    enum Cause { none, genericException, fileNotFound, badPath, tooManyOpenFiles, accessDenied,
                 invalidFile, removeCurrentDir, directoryFull, badSeek, hardIO, sharingViolation,
                 lockViolation, diskFull, endOfFile };

    CFileException(Cause cause, LONG osError) : m_cause(cause), m_lOsError(osError)
    {
        m_what = "file exception, cause " + std::to_string(cause) + ", error " + std::to_string(osError);
    }
    const char* what() const noexcept override { return m_what.c_str(); }

    Cause m_cause;
    LONG m_lOsError;

private:
    std::string m_what;
};

// Thrown by an archive. endOfFile: the stream ended inside a value (a record cut
// short). badRecord: the bytes cannot be a record (unknown start byte, a length
// out of range); the stream position is then unknown and the connection must go.
class CArchiveException : public std::exception {
public:
    enum Cause { none, genericException, readOnly, endOfFile, writeOnly, badIndex, badClass,
                 badSchema, bufferFull, badRecord };

    explicit CArchiveException(Cause cause) : m_cause(cause)
    {
        m_what = "archive exception, cause " + std::to_string(cause);
    }
    const char* what() const noexcept override { return m_what.c_str(); }

    Cause m_cause;

private:
    std::string m_what;
};

// A byte source and sink.
class CFile {
public:
    virtual ~CFile() = default;

    // Reads up to count bytes into buf; returns how many were read, 0 at the end
    // of the data. Throws CFileException on failure.
    virtual UINT Read(void* buf, UINT count) = 0;

    // Writes all count bytes or throws CFileException.
    virtual void Write(const void* buf, UINT count) = 0;

    virtual void Flush() {}

    // Storing in place, for files that keep their bytes in memory: a store archive
    // then writes a whole record straight into the file's storage (one copy of the
    // bytes) instead of into its buffer first. The archive asks once, when it is made.
    // Files without it (the default) say false and give null.
    virtual bool StoresInPlace() const { return false; }
    // Room for count bytes behind the file's bytes, good until the next call on the
    // file, or null; CommitInPlace(n) then adds the first n of them (n <= count) to the
    // file. Room that is not committed leaves the file as it was.
    virtual BYTE* ReserveInPlace(UINT /*count*/) { return nullptr; }
    virtual void CommitInPlace(UINT /*count*/) {}
};
