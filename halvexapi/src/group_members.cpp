// Group membership bookkeeping shared by senders and receivers.
#include "group_members.h"

#include <memory>
#include <new>

#include "trace.h"

// Keeps a two-level table, group name to member map and member name to role, and passes membership
// changes on to the application. update is the one place that adds or removes entries; the lookups
// read the same table, and the traced variants wrap update and members with a message for the
// unexpected case. Reporting is separate from storing: report calls the handler without touching
// the table, so the caller decides when to do it.
CHalvexApi_GroupMembers::CHalvexApi_GroupMembers(const void* owner, const char* ownerClass)
    : m_owner(owner), m_ownerClass(ownerClass) {
    m_groups.InitBuckets(GROUP_BUCKETS, false);
}

// The table holds plain pointers, so the member maps still in it must be deleted one by one here.
CHalvexApi_GroupMembers::~CHalvexApi_GroupMembers() {
    auto pos = m_groups.FirstPosition();
    Kordo::CSzMapKey group;
    MemberMap* members = nullptr;
    while (m_groups.GetNext(pos, group, members)) {
        delete members;
    }
}

bool CHalvexApi_GroupMembers::update(const char* member, const char* group, int membership,
                                     HalvexApi_Role_t role) {
    MemberMap* members = nullptr;
    const bool known = m_groups.Lookup(group, members);
    if (membership == 1) {
        if (!known) {
            // Owned by the unique_ptr until the table has accepted it, so a failed insertion frees
            // the new map as the exception leaves.
            auto fresh = std::make_unique<MemberMap>(10);
            if (m_groups.SetAt(group, fresh.get()) == nullptr) {
                throw std::bad_alloc();
            }
            members = fresh.release();
        }
        HalvexApi_Role_t existing;
        // A member already present keeps its first role: entering a subscriber again as publisher
        // returns false and changes nothing.
        if (members->Lookup(member, existing)) {
            return false;
        }
        if (members->SetAt(member, role) == nullptr) {
            throw std::bad_alloc();
        }
        return true;
    }
    // The order matters, since members is still null when the group is unknown. Any membership
    // value other than 1 ends up here as a removal.
    if (!known || members->RemoveKey(member) != 1) {
        return false;
    }
    // The entry goes before the map it points to is deleted, so hasGroup turns false once the last
    // member leaves.
    if (members->GetCount() == 0) {
        m_groups.RemoveKey(group);
        delete members;
    }
    return true;
}

bool CHalvexApi_GroupMembers::updateTraced(const char* member, const char* group, int membership,
                                           HalvexApi_Role_t role) {
    const bool changed = update(member, group, membership, role);
    if (!changed && membership == 0) {
        HalvexApi_Trace(3, HX_CATEGORY,
                        "Api[0x" HX_PTR
                        "] Member[%s] is not a subscriber of group[%s] and the system is trying to "
                        "leave it. [%s::updateSystemMebership()]",
                        HX_ADDR(m_owner), member, group, m_ownerClass);
    }
    return changed;
}

bool CHalvexApi_GroupMembers::hasGroup(const char* group) {
    MemberMap* members = nullptr;
    return m_groups.Lookup(group, members);
}

std::vector<std::pair<std::string, HalvexApi_Role_t>> CHalvexApi_GroupMembers::members(const char* group) {
    std::vector<std::pair<std::string, HalvexApi_Role_t>> found;
    MemberMap* members = nullptr;
    if (!m_groups.Lookup(group, members)) {
        return found;
    }
    // One pass over the map for each role gives the publishers-first order; within a role, the
    // order is the map's own. Names are copied into strings, so the result stays valid after later
    // updates.
    for (HalvexApi_Role_t wanted : {HalvexApi_Role_Publisher, HalvexApi_Role_Subscriber}) {
        auto pos = members->FirstPosition();
        Kordo::CSzMapKey member;
        HalvexApi_Role_t role;
        while (members->GetNext(pos, member, role)) {
            if (role == wanted) {
                found.emplace_back(member.c_str(), role);
            }
        }
    }
    return found;
}

std::vector<std::pair<std::string, HalvexApi_Role_t>> CHalvexApi_GroupMembers::membersTraced(
    const char* group) {
    if (!hasGroup(group)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Unknown group[%s]. Bug fixing is required [%s::notifyAllGroupMembers()]", group,
                        m_ownerClass);
        return {};
    }
    return members(group);
}

// The handler is called without a null check, so the caller must supply one. The second trace
// appears only once the callback has returned.
void CHalvexApi_GroupMembers::report(CHalvexApi_EventHandler* handler, const char* member, const char* group,
                                     HalvexApi_Role_t role, int membership) const {
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onGroupMembership. group[%s] member[%s] role[%d] membership[%d] "
                    "[%s::notifyGroupMembership()]",
                    group, member, static_cast<int>(role), membership, m_ownerClass);
    handler->onGroupMembership(group, member, role, membership);
    HalvexApi_Trace(2, "HalvexApi onGroupMembership", "group[%s] member[%s] role[%d] membership[%d]", group,
                    member, static_cast<int>(role), membership);
}
