// The open transactions (TIDs) of every connection, each with the tag the
// application gave when it was made. Client API objects make and destroy
// TIDs on their one connection; a listener object acting as a client makes
// TIDs before they are bound to one of its accepted connections; the decoders
// of submit responses and transaction statuses look tags up; the
// connection-loss handling takes every open TID of a lost connection back to
// report it broken.
//
// One lock serialises every operation; nothing is called back while it is
// held. All traces are level 1, category "MIRELAPI".
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "kordo/locks.h"

class CMirelApiIDGenerator;

// TID -> tag of the transactions taken back from a connection, in ascending
// TID order.
using MirelApiTransactionTags = std::map<int32_t, int32_t>;

class CMirelApiTransactionManager {
public:
    // New TIDs are drawn from ids, which must outlive the manager.
    explicit CMirelApiTransactionManager(CMirelApiIDGenerator& ids);
    virtual ~CMirelApiTransactionManager() = default;
    CMirelApiTransactionManager(const CMirelApiTransactionManager&) = delete;
    CMirelApiTransactionManager& operator=(const CMirelApiTransactionManager&) = delete;

    // Draws a new TID for the connection and files it with the tag. A drawn
    // TID that is already open on the connection (a gateway TID the
    // application chose, or the counter after a wrap) is drawn again.
    bool createTransaction(int32_t connID, int32_t* TID, int32_t tag);
    // Files the given TID with the tag on the connection, replacing the tag of
    // a TID already open there.
    bool createTransaction(int32_t connID, int32_t TID, int32_t tag);
    // As above, but refuses a TID already open on that connection.
    bool createGatewayTransaction(int32_t connID, int32_t TID, int32_t tag);
    bool destroyTransaction(int32_t connID, int32_t TID);
    bool getTag(int32_t connID, int32_t TID, int32_t* tag);
    // Whether the TID is open on the connection; only an unknown connection
    // is traced.
    bool isValid(int32_t connID, int32_t TID);

    // TIDs of a listener acting as a client: made without a connection, bound
    // to one at their first submit.
    bool createTransactionNoConnection(int32_t* TID, int32_t tag);
    bool createTransactionFromNoConnection(int32_t connID, int32_t TID);
    // Forgets a TID made without a connection. One that was never bound fails
    // with "Unknown TID" but is forgotten all the same.
    bool destroyTransactionNoConnection(int32_t TID);

    // The connection is lost: gives back TID -> tag of every TID open on it
    // (added to released) and forgets them; false when it had no TID map.
    bool releaseConnectionTransactions(int32_t connID, MirelApiTransactionTags& released);
    // The connection's owner is destroyed: forgets its TIDs without reporting
    // them.
    bool connectionReleased(int32_t connID);

private:
    using TagsByTID = std::unordered_map<int32_t, int32_t>;

    bool fileTransaction(int32_t connID, int32_t TID, int32_t tag);
    // Forgets what ties a TID of the connection to its unbound entry: the
    // binding, when it names this connection (or there is none), and the
    // unbound entry with it.
    void forgetUnbound(int32_t connID, int32_t TID);

    CMirelApiIDGenerator& m_ids;
    Kordo::CMutex m_lock;
    std::unordered_map<int32_t, TagsByTID> m_connections;  // connID -> its open TIDs
    TagsByTID m_unbound;                                   // TID -> tag, made without a connection
    std::unordered_map<int32_t, int32_t> m_bindings;       // unbound TID -> the connection it was bound to
};
