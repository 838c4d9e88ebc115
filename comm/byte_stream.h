// Deadlines and pauses of the telegrams' byte-stream operations (framing, reception,
// sending with acknowledgement), kept in one place so tests can shorten them.
// Thread-safe: the values are copied under a lock; replace them only while no
// byte-stream operation runs.
#pragma once

#include "platform/base/types.h"

#include <functional>

struct ByteStreamTiming {
    DWORD frameDeadline = 2000;     // header-based frame: each of its two reads
    DWORD rawDeadline = 2500;       // raw telegram: the whole telegram
    DWORD rawPreamblePause = 100;   // raw telegram: after its preamble
    DWORD rawDataPause = 10;        // raw telegram: after its first nine bytes
    DWORD rawAckWait = 5000;        // raw telegram: one wait for the acknowledgement
    // Every pause (m_dwDelay, the raw pauses, command 64) goes through this;
    // empty means the platform's Sleep.
    std::function<void(DWORD)> sleep;
};

ByteStreamTiming GetByteStreamTiming();
// Installs new values and returns the previous ones, so a test can put them back.
ByteStreamTiming SetByteStreamTiming(ByteStreamTiming timing);
