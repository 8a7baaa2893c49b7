// Whether this process has a group, as the kernel checks access by it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// The effective group or one of the supplementary groups that the process has
// now (a group added to the user since the login is not among them).
inline bool ProcessHasGroup(gid_t group) {
    if (::getegid() == group)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = ::getgroups(count, groups.data());
    return filled > 0 &&
           std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}
