// Finding the serial ports that can be used right now.
#pragma once

#include "defaults.h"
#include "lock_file.h"
#include "port_verdict.h"
#include "unique_fd.h"

#include <string>
#include <vector>

// A candidate entry of the device folder, with the verdict on it.
struct PortCandidate : PortJudgement {
    std::string path;
};

struct PortSurvey {
    // 0, or the errno with which the device directory could not be read.
    int directoryError = 0;
    // Every candidate, in directory order, with its verdict.
    std::vector<PortCandidate> candidates;
};

// Probes every candidate entry "tty*" of deviceDirectory (names holding an
// upper-case S or A, or "USB") by opening it under its lock file, configuring it
// and writing one zero byte; a port that takes the byte is Listed.
//
// A port that refuses the probe because another probe has it (its lock file
// names a running process, or its flock is taken) is tried again for up to a
// second: another listing at the same moment holds it for a moment only.
// A download holds it longer and the port stays unlisted.
PortSurvey SurveySerialPorts(const std::string& deviceDirectory = DefaultDeviceDirectory,
                             const std::string& lockDirectory = DefaultLockDirectory);

// Whether an entry of the device folder is a candidate for a serial port by its
// name: "tty" and then an upper-case S or A, or "USB", as SurveySerialPorts
// picks them.
bool IsPortCandidateName(const std::string& name);

// The survey of the one entry name of deviceDirectory, as SurveySerialPorts
// makes it for each candidate: probed under its lock file, again for up to a
// second when another probe holds it.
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
