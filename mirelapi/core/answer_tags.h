// Where the tag of an answer or status from the peer comes from, as each
// side's decoding table gives it per frame type, and the one lookup both
// sides make with it: the tag found, or the unknown ID traced and the frame
// dropped.
#pragma once

#include <cstdint>

#include "globals.h"
#include "trace.h"
#include "transaction_manager.h"

// The record of the request an answer belongs to, found by its ID, or the
// connection itself.
enum MirelApiTagSource {
    MIRELAPI_TAG_CONNECTION,
    MIRELAPI_TAG_TRANSACTION,
    MIRELAPI_TAG_SUBSCRIPTION,
    MIRELAPI_TAG_INQUIRY,
};

// The tag source of one frame type and the trace text of an ID that source
// does not know.
struct MirelApiAnswerTag {
    MirelApiTagSource source;
    const char* unknownText;
};

// Finds the tag of an answer with the given ID on the connection: the
// connection's source keeps *tag as given (the connection's); a transaction
// is looked up in the transaction manager, a subscription or an inquiry
// through the side's own subscription(ID, &tag) and inquiry(ID, &tag). An
// unknown ID is traced "<unknownText> [owner::handler]" (level 1) and gives
// false: the frame is dropped.
template <class Subscription, class Inquiry>
bool MirelApiFindAnswerTag(const MirelApiAnswerTag& from, int32_t connID, int32_t ID,
                           Subscription&& subscription, Inquiry&& inquiry, const char* owner,
                           const char* handler, int32_t* tag) {
    bool found = true;
    switch (from.source) {
        case MIRELAPI_TAG_CONNECTION:
            return true;
        case MIRELAPI_TAG_TRANSACTION:
            found = MirelApiTransactionManager().getTag(connID, ID, tag);
            break;
        case MIRELAPI_TAG_SUBSCRIPTION:
            found = subscription(ID, tag);
            break;
        case MIRELAPI_TAG_INQUIRY:
            found = inquiry(ID, tag);
            break;
    }
    if (!found) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [%s::%s]", from.unknownText, owner,
                      handler);
    }
    return found;
}
