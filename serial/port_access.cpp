/*
 * Finds out why this process may be refused a device node, in two steps. ExamineNodeAccess does
 * the system lookups and fills a NodeAccess; JudgeAccess then picks a verdict from that struct
 * alone. A failed group or user lookup shows up as an empty name or false, not as an error.
 */
#include "port_access.h"

#include "process_groups.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

std::string GroupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    // gr_name points into buffer, so it is copied out before the buffer goes.
    return found->gr_name;
}

// The groups that the database gives the effective user at login.
bool UserHasGroupOnRecord(gid_t gid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, the call fails and sets count to the number needed: with 70
    // groups the second try gets 70 places.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Cuts off the unused zeros, which would otherwise match group 0.
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

} // namespace

NodeAccess ExamineNodeAccess(const std::string& devicePath) {
    NodeAccess access;
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0)
        return access;
    access.known = true;
    access.mode = node.st_mode & 07777;
    access.group = GroupName(node.st_gid);
    access.ownerIsUser = node.st_uid == ::geteuid();
    // Both bits are needed: 0660 passes, 0640 does not.
    access.groupMayUse = (node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    access.inGroupNow = ProcessHasGroup(node.st_gid);
    access.inGroupOnRecord = access.inGroupNow || UserHasGroupOnRecord(node.st_gid);
    return access;
}

AccessVerdict JudgeAccess(const NodeAccess& access) {
    if (!access.known || access.group.empty())
        return AccessVerdict::Unknown;
    // Before the group tests, as the owner's bits alone count for the owner: 0060 gives
    // OwnerShutOut even to a group member.
    if (access.ownerIsUser)
        return (access.mode & 0600) != 0600 ? AccessVerdict::OwnerShutOut
                                            : AccessVerdict::OwnerRefused;
    if (!access.groupMayUse)
        return AccessVerdict::GroupShutOut;
    if (access.inGroupNow)
        return AccessVerdict::InGroupRefused;
    return access.inGroupOnRecord ? AccessVerdict::LoginPredatesGroup : AccessVerdict::NotInGroup;
}
