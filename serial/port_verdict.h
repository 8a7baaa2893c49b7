// Why a port can or cannot be used, judged in one place for the port list and
// for a download alike: from the code of the call that failed, and from what
// the path leads to at that moment.
#pragma once

#include "lock_file.h"
#include "port_access.h"
#include "port_holder.h"

#include <string>

enum class PortVerdict {
    Listed,
    Vanished,        // a link to a node that is not there (any more)
    Missing,         // nothing at the path at all
    NotSerialDevice, // no terminal at all (a file, a folder, another kind of device)
    NoHardware,      // a serial node with no UART or adapter behind it
    NoAccess,        // the user may not open it
    LockedByProcess, // its lock file names a running process
    StaleLock,       // its lock file names no running process; left alone
    Busy,            // open by another program that keeps others out
    ProbeFailed,     // anything else; error holds the system's reason
};

// A verdict with what was found out beside it.
struct PortJudgement {
    PortVerdict verdict = PortVerdict::ProbeFailed;
    int error = 0;       // the code behind the verdict; 0 when listed
    PortHolder holder;   // LockedByProcess, Busy: who holds the port, as far as known
    LockOwner staleLock; // StaleLock: the file's process id, and why it is stale
    NodeAccess access;   // NoAccess: who may use the node
};

// The verdict on a port that an open, a set-up or a send refused with the
// system's error code, looked at now: the node it leads to, its holder, who
// may use it.
PortJudgement JudgePortError(int error, const std::string& path, const std::string& lockDirectory);

// The verdict on a port whose lock file in lockDirectory kept us out; code is
// the error code that the refusal was recorded with.
PortJudgement JudgeLockRefusal(int code, const std::string& path, const std::string& lockDirectory);
