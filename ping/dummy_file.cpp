// File operations that do nothing.
#include "ping/dummy_file.h"

UINT CDummyFile::Read(void*, UINT) { return 0; }
void CDummyFile::Write(const void*, UINT) {}
BOOL CDummyFile::Open(const char*, UINT) { return TRUE; }
// Whatever the offset and origin, the position reported is 0, the same value GetPosition gives;
// nothing is remembered.
LONG CDummyFile::Seek(LONG, UINT) { return 0; }
void CDummyFile::SetLength(DWORD) {}
void CDummyFile::LockRange(DWORD, DWORD) {}
void CDummyFile::UnlockRange(DWORD, DWORD) {}
