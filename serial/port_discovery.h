// Finding the serial ports that can be used right now.
#pragma once

#include "defaults.h"
#include "lock_file.h"
#include "port_access.h"
#include "unique_fd.h"

#include <string>
#include <vector>

// Probes every candidate entry "tty*" of deviceDirectory (names holding an
// upper-case S or A, or "USB") by opening it under its lock file, configuring it
// and writing one zero byte. Returns the usable paths, deviceDirectory + "/" +
// name, joined by single line feeds in directory order; "" when there is none.
std::string ListSerialPorts(const std::string& deviceDirectory = DefaultDeviceDirectory,
                            const std::string& lockDirectory = DefaultLockDirectory);

// What the probe found out about one candidate.
enum class PortVerdict {
    Listed,
    Vanished,        // a link to a node that is not there (any more)
    NotSerialDevice, // no terminal at all (a file, a folder, another kind of device)
    NoHardware,      // a serial node with no UART or adapter behind it
    NoAccess,        // the user may not open it
    LockedByProcess, // its lock file names a running process
    StaleLock,       // its lock file names no running process; left alone
    Busy,            // open by another program that keeps others out
    ProbeFailed,     // anything else; error holds the system's reason
};

struct PortCandidate {
    std::string path;
    PortVerdict verdict = PortVerdict::ProbeFailed;
    int error = 0; // the errno behind the verdict; 0 when listed
    int pid = 0;   // the holder's process id, when known; StaleLock: the file's
    std::string processName;
    LockOwnerState lockState = LockOwnerState::NoProcessId; // StaleLock: why stale
    NodeAccess access;                                      // NoAccess: who may use the node
};

struct PortSurvey {
    // 0, or the errno with which the device directory could not be read.
    int directoryError = 0;
    // Every candidate, in directory order, with its verdict.
    std::vector<PortCandidate> candidates;
};

// The whole of discovery with the reasons kept: ListSerialPorts lists the
// candidates of this survey whose verdict is Listed.
//
// A port that refuses the probe because another probe has it (its lock file
// names a running process, or its flock is taken) is tried again for up to
// ProbeWaitMs: another listing at the same moment holds it for a moment only.
// A download holds it longer and the port stays unlisted.
PortSurvey SurveySerialPorts(const std::string& deviceDirectory = DefaultDeviceDirectory,
                             const std::string& lockDirectory = DefaultLockDirectory);

constexpr int ProbeWaitMs = 1000;

// The listed candidates' paths, joined by single line feeds: ListSerialPorts's text.
std::string JoinListedPorts(const PortSurvey& survey);

// The verdict on a candidate that the probe could not use, for what the path
// is, from the error behind the failure; the verdicts of lock files and of
// holders come from the lock file and the holder instead. isLink: the path
// itself is a symbolic link; targetThere: the path leads to a node now.
PortVerdict JudgeProbeError(int error, bool isCharacterDevice, bool isLink, bool targetThere);

// Whether an entry of the device folder is a candidate for a serial port by its
// name: "tty" and then an upper-case S or A, or "USB", as SurveySerialPorts
// picks them.
bool IsPortCandidateName(const std::string& name);

// The survey of the one entry name of deviceDirectory, as SurveySerialPorts
// makes it for each candidate: probed under its lock file, within ProbeWaitMs
// when another probe holds it.
PortCandidate SurveyOnePort(const std::string& deviceDirectory, const std::string& name,
                            const std::string& lockDirectory = DefaultLockDirectory);

// Watches a device folder for candidate entries that appear, go, or change
// owner or mode (the system's device manager sets the group and mode of a new
// node a moment after the kernel makes it). Its descriptor becomes readable
// when something changed; nothing blocks.
class DeviceFolderWatch {
public:
    explicit DeviceFolderWatch(const std::string& deviceDirectory);

    // -1 when the folder cannot be watched; Error() then says why.
    int Descriptor() const { return watch_.get(); }
    int Error() const { return error_; }

    struct Change {
        std::string name;
        bool gone = false; // removed or moved away; else made, moved in or changed
    };
    // What changed since the last call, in the order the kernel reported it;
    // empty when nothing is pending. overflowed: the kernel dropped events, and
    // only a new survey of the whole folder knows what is there.
    std::vector<Change> ReadChanges(bool& overflowed);

private:
    UniqueFd watch_;
    int error_ = 0;
};
