// Record-stream serialization of the telegram classes.
#include "telegram/basic_telegram.h"

#include "platform/file.h"

// The archive streams are not part of the library yet: fail loudly rather than
// pretend a telegram was written or read.
void CBasicTelegram::Serialize(CArchive&) { throw CArchiveException(CArchiveException::genericException); }

void CQMXStyleTelegram::Serialize(CArchive&) { throw CArchiveException(CArchiveException::genericException); }
