// Who is in which group, as one bus object knows it: group name -> member
// name -> role. Senders learn their groups' subscribers and receivers their
// groups' publishers; each knows itself. Not synchronised: the owning
// object's lock guards it. The owner's address and class name mark its
// traces as the owner's own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "halvexapi/halvexapi.h"
#include "kordo/hash_map.h"

class CHalvexApi_GroupMembers {
public:
    static constexpr unsigned GROUP_BUCKETS = 10007;

    CHalvexApi_GroupMembers(const void* owner, const char* ownerClass);
    ~CHalvexApi_GroupMembers();
    CHalvexApi_GroupMembers(const CHalvexApi_GroupMembers&) = delete;
    CHalvexApi_GroupMembers& operator=(const CHalvexApi_GroupMembers&) = delete;

    // Enters the member (membership 1) or removes it (0); true when that
    // changed anything. A group left without members is forgotten.
    bool update(const char* member, const char* group, int membership, HalvexApi_Role_t role);
    // The same, tracing a leave that found the member not in the group.
    bool updateTraced(const char* member, const char* group, int membership, HalvexApi_Role_t role);
    bool hasGroup(const char* group);
    // The group's members, publishers first, then subscribers.
    std::vector<std::pair<std::string, HalvexApi_Role_t>> members(const char* group);
    // The same, tracing a group that has no members (none are returned).
    std::vector<std::pair<std::string, HalvexApi_Role_t>> membersTraced(const char* group);
    // Calls the application's onGroupMembership, traced before and after.
    // Needs no lock: it reads only what the constructor set.
    void report(CHalvexApi_EventHandler* handler, const char* member, const char* group,
                HalvexApi_Role_t role, int membership) const;

private:
    using MemberMap = Kordo::CHashMap<Kordo::CSzMapKey, const char*, HalvexApi_Role_t, HalvexApi_Role_t>;
    const void* const m_owner;
    const char* const m_ownerClass;
    Kordo::CHashMap<Kordo::CSzMapKey, const char*, MemberMap*, MemberMap*> m_groups{10};
};
