// Group membership bookkeeping shared by senders and receivers.
#include "group_members.h"

#include <memory>
#include <new>

CHalvexApi_GroupMembers::CHalvexApi_GroupMembers() {
    m_groups.InitBuckets(GROUP_BUCKETS, false);
}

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
            auto fresh = std::make_unique<MemberMap>(10);
            if (m_groups.SetAt(group, fresh.get()) == nullptr) {
                throw std::bad_alloc();
            }
            members = fresh.release();
        }
        HalvexApi_Role_t existing;
        if (members->Lookup(member, existing)) {
            return false;
        }
        if (members->SetAt(member, role) == nullptr) {
            throw std::bad_alloc();
        }
        return true;
    }
    if (!known || members->RemoveKey(member) != 1) {
        return false;
    }
    if (members->GetCount() == 0) {
        m_groups.RemoveKey(group);
        delete members;
    }
    return true;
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
