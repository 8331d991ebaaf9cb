// Where the tag of an answer or status from the peer comes from, as one
// table per side from frame type to its source, and the one lookup both
// sides make with it: the tag found, or the unknown ID traced and the frame
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace.h"
#include "globals.h"
#include "transaction_manager.h"

// The record of the request an answer belongs to, found by its ID; a type
// missing from a side's table carries the connection's own tag.
enum MirelApiTagSource {
    MIRELAPI_TAG_TRANSACTION,
    MIRELAPI_TAG_SUBSCRIPTION,
    MIRELAPI_TAG_INQUIRY,
};

// One row of a side's table: the answer type, its tag source and the trace
// text of an ID that source does not know.
struct MirelApiAnswerTag {
    int type;
    MirelApiTagSource source;
    const char* unknownText;
};

// Finds the tag of an answer of the given type and ID on the connection: a
// type missing from the table keeps *tag as given (the connection's); a
// transaction is looked up in the transaction manager, a subscription or an
// inquiry through the side's own subscription(ID, &tag) and inquiry(ID,
// &tag). An unknown ID is traced "<unknownText> [owner::handler]" (level 1)
// and gives false: the frame is dropped.
template <size_t N, class Subscription, class Inquiry>
bool MirelApiFindAnswerTag(const MirelApiAnswerTag (&table)[N], int type, int32_t connID, int32_t ID,
                           Subscription&& subscription, Inquiry&& inquiry, const char* owner,
                           const char* handler, int32_t* tag) {
    for (const MirelApiAnswerTag& row : table) {
        if (row.type != type) {
            continue;
        }
        const bool found = row.source == MIRELAPI_TAG_TRANSACTION
                               ? MirelApiTransactionManager().getTag(connID, ID, tag)
                           : row.source == MIRELAPI_TAG_SUBSCRIPTION ? subscription(ID, tag)
                                                                     : inquiry(ID, tag);
        if (!found) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [%s::%s]", row.unknownText, owner,
                          handler);
        }
        return found;
    }
    return true;
}
