/*
 * Accepts a beep request, makes no sound and reports success.
 */
#include "platform/beep.h"

BOOL MessageBeep(UINT)
{
    return TRUE;
}
