// The client API object's own connection-level statuses, made by its
// connection threads and its disconnection. Each traces the call it is about
// to make (level 3), makes it, traces it as made (level 2) and keeps any
// exception the application throws from going further. None takes a lock.
// The calls shared with the listener side are in event_callbacks.h.
#pragma once

#include "event_callbacks.h"

class CMirelApiEventManager;
class CMirelApiInstance;

// Connection and service-connection statuses of a client API object. Nothing
// is called, and nothing traced, while the object is being destroyed.
void callBackConnectionStatus(CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status,
                              int tag);
void callBackServiceConnectionStatus(CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status,
                                     int tag);
