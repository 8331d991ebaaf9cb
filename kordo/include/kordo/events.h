// Manual-reset events kept in a caller's void* variable. Every function takes
// the address of that variable; a null handle means there is no event.
// Results: 0, or an error number (0x80 and 0x102 as wait results).
#pragma once

#include "kordo/export.h"

namespace Kordo {

KORDO_API void EventNullify(void** event);
KORDO_API bool IsEventNull(void** event);
// Creates an unset manual-reset event into *event.
KORDO_API long EventInitialize(void** event);
// Destroys the event and nulls the handle. A thread still waiting on it keeps
// the event alive until its wait returns.
KORDO_API long EventTerminate(void** event);
// 0 when set, 0x102 when ms elapsed first; ms 0 tests without waiting.
KORDO_API long WaitForEvent(void** event, unsigned long ms);
KORDO_API long SignalEvent(void** event);
KORDO_API long UnsignalEvent(void** event);

}  // namespace Kordo
