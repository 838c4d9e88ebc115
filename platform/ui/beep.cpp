/*
 * Reports success whatever the type, and touches no state.
 */
#include "platform/ui/beep.h"

BOOL MessageBeep(UINT)
{
    return TRUE;
}
