/*
 * Files the application's tag for open transactions under connection ID and TID, so that a tag can
 * be looked up later and handed back when its connection goes. A TID can also be made before any
 * connection is known: it waits in m_unbound with its tag, is filed under a connection when first
 * used there, and m_bindings then remembers the latest such connection. Releasing a connection or
 * destroying the TID clears these records together. The public operations run under one lock and
 * answer false when an exception ends them.
 */
#include "transaction_manager.h"

#include "id_generator.h"
#include "trace.h"

namespace {

// Runs one operation under the manager lock; an exception (a lock that fails,
// memory exhaustion) is traced with the operation's name and fails it.
template <class Body>
bool Guarded(Kordo::CMutex& lock, const char* operation, Body&& body) {
    return MirelApiGuarded(operation, [&] {
        // Taken inside the guarded body, so a throwing lock is caught too, and the lock is already
        // released when the exception is traced.
        Kordo::CMutexGuard guard(lock);
        return body();
    });
}

}  // namespace

CMirelApiTransactionManager::CMirelApiTransactionManager(CMirelApiIDGenerator& ids) : m_ids(ids) {}

// The caller must hold the lock. An unknown connection gets its entry here, and a TID already
// filed there has its tag overwritten.
bool CMirelApiTransactionManager::fileTransaction(int32_t connID, int32_t TID, int32_t tag) {
    m_connections[connID][TID] = tag;
    return true;
}

// Drops the no-connection records of a TID whose connection is going away; the caller holds the
// lock. Example: TID 40 was filed on connection 3 and then on 5, so its binding says 5. Releasing
// 3 leaves the binding and the waiting tag alone, while releasing 5 erases both.
void CMirelApiTransactionManager::forgetUnbound(int32_t connID, int32_t TID) {
    auto binding = m_bindings.find(TID);
    if (binding != m_bindings.end()) {
        if (binding->second != connID)
            return;  // bound elsewhere since: that connection still uses it
        m_bindings.erase(binding);
    }
    m_unbound.erase(TID);
}

bool CMirelApiTransactionManager::createTransaction(int32_t connID, int32_t* TID, int32_t tag) {
    return Guarded(m_lock, "CMirelApiTransactionManager::createTransaction", [&] {
        if (TID == nullptr)
            return false;
        TagsByTID& open = m_connections[connID];
        int32_t id = m_ids.getNextID();
        // Only TIDs open on this connection are checked; a number already in use there is skipped
        // rather than have its tag replaced.
        while (open.count(id) != 0)
            id = m_ids.getNextID();
        // Stored before the caller's variable is written, so an exception here leaves that
        // variable unchanged.
        open[id] = tag;
        *TID = id;
        return true;
    });
}

bool CMirelApiTransactionManager::createTransaction(int32_t connID, int32_t TID, int32_t tag) {
    return Guarded(m_lock, "CMirelApiTransactionManager::createTransaction",
                   [&] { return fileTransaction(connID, TID, tag); });
}

bool CMirelApiTransactionManager::createGatewayTransaction(int32_t connID, int32_t TID, int32_t tag) {
    return Guarded(m_lock, "CMirelApiTransactionManager::createGatewayTransaction", [&] {
        auto conn = m_connections.find(connID);
        // Unlike the plain form with a given TID, a duplicate is refused and the first tag stays.
        // A connection not seen before is no error: filing creates it.
        if (conn != m_connections.end() && conn->second.count(TID) != 0) {
            MirelApiTrace(1, "MIRELAPI",
                          "TID[%d] already created! [CMirelApiTransactionManager::createGatewayTransaction]",
                          TID);
            return false;
        }
        return fileTransaction(connID, TID, tag);
    });
}

bool CMirelApiTransactionManager::destroyTransaction(int32_t connID, int32_t TID) {
    return Guarded(m_lock, "CMirelApiTransactionManager::destroyTransaction", [&] {
        auto conn = m_connections.find(connID);
        if (conn == m_connections.end()) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown ConnID[%d]! [CMirelApiTransactionManager::destroyTransaction]", connID);
            return false;
        }
        // The connection's entry stays even when its last TID goes, so later lookups there report
        // an unknown TID, not an unknown connection.
        if (conn->second.erase(TID) == 0) {
            MirelApiTrace(1, "MIRELAPI", "Unknown TID[%d]! [CMirelApiTransactionManager::destroyTransaction]",
                          TID);
            return false;
        }
        return true;
    });
}

bool CMirelApiTransactionManager::getTag(int32_t connID, int32_t TID, int32_t* tag) {
    return Guarded(m_lock, "CMirelApiTransactionManager::getTag", [&] {
        auto conn = m_connections.find(connID);
        if (conn == m_connections.end()) {
            MirelApiTrace(1, "MIRELAPI", "Unknown ConnID[%d]! [CMirelApiTransactionManager::getTag]", connID);
            return false;
        }
        auto open = conn->second.find(TID);
        if (open == conn->second.end()) {
            MirelApiTrace(1, "MIRELAPI", "Unknown TID[%d]! [CMirelApiTransactionManager::getTag]", TID);
            return false;
        }
        if (tag == nullptr)
            return false;
        *tag = open->second;
        return true;
    });
}

bool CMirelApiTransactionManager::isValid(int32_t connID, int32_t TID) {
    return Guarded(m_lock, "CMirelApiTransactionManager::isValid", [&] {
        auto conn = m_connections.find(connID);
        if (conn == m_connections.end()) {
            MirelApiTrace(1, "MIRELAPI", "Unknown ConnID[%d]! [CMirelApiTransactionManager::isValid]",
                          connID);
            return false;
        }
        // A TID that is not open is an ordinary answer here and is not traced; only an unknown
        // connection is.
        return conn->second.count(TID) != 0;
    });
}

bool CMirelApiTransactionManager::createTransactionNoConnection(int32_t* TID, int32_t tag) {
    return Guarded(m_lock, "CMirelApiTransactionManager::createTransactionNoConnection", [&] {
        if (TID == nullptr)
            return false;
        int32_t id = m_ids.getNextID();
        while (m_unbound.count(id) != 0)
            id = m_ids.getNextID();
        m_unbound[id] = tag;
        *TID = id;
        return true;
    });
}

bool CMirelApiTransactionManager::createTransactionFromNoConnection(int32_t connID, int32_t TID) {
    return Guarded(m_lock, "CMirelApiTransactionManager::createTransactionFromNoConnection", [&] {
        auto unbound = m_unbound.find(TID);
        if (unbound == m_unbound.end()) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown TID[%d]! [CMirelApiTransactionManager::createTransactionFromNoConnection]",
                          TID);
            return false;
        }
        // The waiting entry is kept, so the same TID can be filed again on another connection with
        // the same tag. The binding then moves to the newer connection, while the older connection
        // keeps its own entry.
        m_bindings[TID] = connID;
        return fileTransaction(connID, TID, unbound->second);
    });
}

bool CMirelApiTransactionManager::destroyTransactionNoConnection(int32_t TID) {
    return Guarded(m_lock, "CMirelApiTransactionManager::destroyTransactionNoConnection", [&] {
        auto binding = m_bindings.find(TID);
        if (binding == m_bindings.end()) {
            // Never used in a submit: nothing else refers to it, so it goes
            // now rather than stay for the rest of the process.
            m_unbound.erase(TID);
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown TID[%d]! [CMirelApiTransactionManager::destroyTransactionNoConnection]",
                          TID);
            return false;
        }
        // Copied before the erase, which invalidates the iterator.
        const int32_t connID = binding->second;
        m_bindings.erase(binding);
        m_unbound.erase(TID);
        // Takes the lock a second time on this thread, which works only because the lock is
        // re-entrant. The answer is false if the connection no longer has the TID, though the
        // binding and the waiting tag are gone by then.
        return destroyTransaction(connID, TID);
    });
}

// Adds the connection's TIDs and tags to released without clearing what it already holds. An
// unknown connection answers false and leaves released as it was.
bool CMirelApiTransactionManager::releaseConnectionTransactions(int32_t connID,
                                                                MirelApiTransactionTags& released) {
    return Guarded(m_lock, "CMirelApiTransactionManager::releaseConnectionTransactions", [&] {
        auto conn = m_connections.find(connID);
        if (conn == m_connections.end())
            return false;
        for (const auto& [TID, tag] : conn->second) {
            released[TID] = tag;
            // Changes only the no-connection records, never the map being walked, so the loop's
            // iterators stay valid.
            forgetUnbound(connID, TID);
        }
        m_connections.erase(conn);
        return true;
    });
}

// The same cleanup for a caller that does not need the tags; here an unknown connection counts as
// success.
bool CMirelApiTransactionManager::connectionReleased(int32_t connID) {
    return Guarded(m_lock, "CMirelApiTransactionManager::connectionReleased", [&] {
        auto conn = m_connections.find(connID);
        if (conn == m_connections.end())
            return true;
        for (const auto& entry : conn->second)
            forgetUnbound(connID, entry.first);
        // Must come after the loop, which reads the TIDs from this entry.
        m_connections.erase(conn);
        return true;
    });
}
