// A port's lock file "LCK..<node>", as lock-aware programs on Linux write and
// read it: the HDB layout, the owner's process id in decimal, right-aligned in
// ten characters, and a line feed; some old programs write the id as four
// binary bytes instead.
#pragma once

#include "unique_fd.h"

#include <string>

// The path of the device node that devicePath leads to once every link is
// followed; empty when it leads nowhere.
std::string DeviceNodePath(const std::string& devicePath);

// What a lock file's process id says about the port.
enum class LockOwnerState {
    NoProcessId, // no id in the file: empty, garbage, or not written yet
    Running,     // a running process holds the port
    Ended,       // no such process, or a zombie
    EarlierLife, // this process's own id in a file that this process does not
                 // hold: left by an earlier process that had the same id
};

struct LockOwner {
    int pid = 0;
    LockOwnerState state = LockOwnerState::NoProcessId;
};

// The port's lock file in lockDirectory: the one named after the device node,
// else the one named after the path given (made by a program that does not
// follow links); NoProcessId when neither holds an id.
LockOwner ExaminePortLock(const std::string& devicePath, const std::string& lockDirectory);

// The lock file of one open port, made by Take and deleted by Release or the
// destructor. Lock files that this process holds are known as its own, so that
// its id in a file it does not hold is told apart (EarlierLife).
class PortLockFile {
public:
    enum class Outcome {
        Taken,      // our lock file is in place
        WithoutOne, // none of ours could be made: the port is used without one
        Refused,    // a lock file is there, and any lock file counts
        InUse,      // a lock file of a running process is there
    };

    PortLockFile() = default;
    PortLockFile(const PortLockFile&) = delete;
    PortLockFile& operator=(const PortLockFile&) = delete;
    ~PortLockFile() { Release(); }

    // Makes lockDirectory when it is missing, then the lock file, holding this
    // process's id. The lock folder is walked to as the folder of a saved file is
    // (path_walk.h: descriptor-held, the same link rule), and the lock file made
    // and, by Release, removed relative to it: Release removes it only while it
    // is still the file that Take made. With ignoreForeignLock a lock file that is already there
    // refuses the port only while its process runs; it is left alone either
    // way, and the port is then used without a lock file of ours.
    Outcome Take(const std::string& devicePath, const std::string& lockDirectory,
                 bool ignoreForeignLock);
    void Release();

private:
    bool Refuses(int folder, const std::string& name, bool ignoreForeignLock,
                 Outcome& outcome) const;

    UniqueFd folder_;  // the lock folder, held only while we hold a lock file there
    std::string name_; // the lock file's name in it
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};
