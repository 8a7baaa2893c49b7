/*
 * Turns a failed port call into a verdict plus the facts that go with it. JudgePortError inspects
 * the path and hands its findings to JudgeProbeError, a pure rule that touches no file system.
 * JudgeLockRefusal bypasses that rule: its verdict rests on the state of the lock's owner.
 */
#include "port_verdict.h"

#include "port_verdict_internal.h"

#include <sys/stat.h>

#include <cerrno>

PortVerdict JudgeProbeError(int error, bool isCharacterDevice, bool isLink, bool targetThere) {
    // What the path leads to outranks the code: EACCES on a regular file gives NotSerialDevice,
    // not NoAccess. With no target, isCharacterDevice means nothing, so it is ignored.
    if ((targetThere && !isCharacterDevice) || error == ENOTTY || error == EISDIR)
        return PortVerdict::NotSerialDevice;
    switch (error) {
    case EIO:
    case ENODEV:
    case ENXIO:
        return PortVerdict::NoHardware;
    case EACCES:
    case EPERM:
        return PortVerdict::NoAccess;
    case EBUSY:
    case EWOULDBLOCK:
        return PortVerdict::Busy;
    case ENOENT:
        // A node that is there and answers "no such file" (a ptmx away from its
        // devpts, a driver's own refusal) has not gone: only a path that leads
        // nowhere has.
        if (targetThere)
            return PortVerdict::ProbeFailed;
        return isLink ? PortVerdict::Vanished : PortVerdict::Missing;
    default:
        return PortVerdict::ProbeFailed;
    }
}

PortJudgement JudgePortError(int error, const std::string& path, const std::string& lockDirectory) {
    struct stat entry {};
    struct stat node {};
    // lstat sees the link itself, stat follows it: a dangling link gives isLink true and there
    // false, so ENOENT becomes Vanished.
    const bool isLink = ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
    const bool there = ::stat(path.c_str(), &node) == 0;
    PortJudgement judgement;
    judgement.error = error;
    judgement.verdict = JudgeProbeError(error, there && S_ISCHR(node.st_mode), isLink, there);
    if (judgement.verdict == PortVerdict::Busy)
        judgement.holder = FindPortHolder(path, lockDirectory);
    if (judgement.verdict == PortVerdict::NoAccess)
        judgement.access = ExamineNodeAccess(path);
    return judgement;
}

PortJudgement JudgeLockRefusal(int code, const std::string& path,
                               const std::string& lockDirectory) {
    PortJudgement judgement;
    judgement.error = code;
    const LockOwner owner = ExaminePortLock(path, lockDirectory);
    if (owner.state == LockOwnerState::Running) {
        judgement.verdict = PortVerdict::LockedByProcess;
        judgement.holder = FindPortHolder(path, lockDirectory);
    } else {
        // Any state but Running ends here; the owner is passed on whole to tell why.
        judgement.verdict = PortVerdict::StaleLock;
        judgement.staleLock = owner;
    }
    return judgement;
}
