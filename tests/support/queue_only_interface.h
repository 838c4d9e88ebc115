// A communication interface that has only the shared receive queue: for tests and
// benchmarks of the queue and its arrival notice, where no link is needed.
#pragma once

#include "comm/comm_interface.h"

class QueueOnlyInterface : public CCommInterface {
public:
    BOOL Open(const std::string&) override { return TRUE; }
    BOOL Close() override { return TRUE; }
    BOOL Send(CBasicTelegram*) override { return FALSE; }
    DWORD WriteBytes(const void*, DWORD) override { return 0; }
    DWORD ReadBytes(void*, DWORD) override { return 0; }
    DWORD Poll(DWORD) override { return 0; }
    BOOL Configure(BOOL, DWORD) override { return FALSE; }
    BOOL SerializeSettings(CArchive&) override { return FALSE; }
};
