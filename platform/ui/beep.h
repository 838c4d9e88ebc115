// The system's alert sound. Thread-safe; owns nothing.
#pragma once

#include "platform/base/types.h"

// Stands in for the Windows alert sound of the given type (0: the default beep).
// This platform has no sound device to address: the call does nothing audible and
// returns TRUE, so callers that beep as a courtesy behave as on a silent machine.
BOOL MessageBeep(UINT type);
