// The listener side's report of a client connection (or of a bus start) to
// the application: onListenerConnection, traced before ("calling ...", level
// 3) and after (level 2) the call. No lock is held; an exception the
// application throws stops here.
#pragma once

#include <cstdint>

class CMirelApiEventManager;

void callBackListenerConnection(CMirelApiEventManager* eventManager, int32_t connID, int status, int32_t tag);
