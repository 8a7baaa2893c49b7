// Who may use a port: the node's owner, group and mode against this process's
// identity, so that a refusal is described by what really stands in the way.
#pragma once

#include <sys/types.h>

#include <string>

struct NodeAccess {
    bool known = false;           // false: the node could not be looked at
    mode_t mode = 0;              // the permission bits
    std::string group;            // the name of the node's group; empty when it has none
    bool ownerIsUser = false;     // the node belongs to this process's user: the
                                  // owner's bits decide, not the group's
    bool groupMayUse = false;     // the mode lets the group read and write
    bool inGroupNow = false;      // this process has the group, effective or
                                  // supplementary
    bool inGroupOnRecord = false; // the group database puts the user in the
                                  // group: a login after it was added has it
};

NodeAccess ExamineNodeAccess(const std::string& devicePath);

// Why the user may not open a node that refused it, judged from its NodeAccess:
// what stands in the way decides what helps (joining the group, logging in
// again, or an administrator).
enum class AccessVerdict {
    Unknown,            // the node could not be looked at, or its group has no name
    OwnerShutOut,       // the user owns the node, and its mode shuts the owner out
    OwnerRefused,       // the user owns it, its mode lets the owner in, the system refuses
    GroupShutOut,       // its mode shuts the node's group out, the user in it or not
    InGroupRefused,     // in the group now, its mode lets the group in, the system refuses
    LoginPredatesGroup, // added to the group after logging in: this login lacks it
    NotInGroup,         // not in the node's group at all
};

AccessVerdict JudgeAccess(const NodeAccess& access);
