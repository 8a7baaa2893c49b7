// What stands between the operator and a port, in words the operator can act on:
// who holds it, who may use it, and the texts that say so.
#pragma once

#include <string>

// A process that holds a port, as far as the system tells: pid 0 when unknown.
struct PortHolder {
    int pid = 0;
    std::string name; // the command name, empty when unknown
};

// The name of a port's lock file, "LCK.." followed by the name of the device node
// that devicePath leads to: a link such as /dev/serial/by-id/usb-… gives the
// node's name (ttyUSB0), which is what every other lock-aware program uses.
std::string LockFileName(const std::string& devicePath);

// The process id that an HDB lock file holds (ten characters, right-aligned, and
// a line feed; the old binary form of four bytes is read too); 0 when the file
// cannot be read or holds no process id.
int ReadLockOwner(const std::string& lockPath);

// The process id in a port's lock file in lockDirectory: the one named after the
// device node, else the one named after the path given; 0 when neither names one.
int ReadPortLockOwner(const std::string& devicePath, const std::string& lockDirectory);

// Whether a process with this id runs now (also one of another user's).
bool ProcessIsAlive(int pid);

// The holder of a port that refused us: the live owner of its lock file in
// lockDirectory, else a process that has the device flock-ed (/proc/locks) or
// another one that has it open (/proc/*/fd, as far as we may look).
PortHolder FindPortHolder(const std::string& devicePath, const std::string& lockDirectory);

// The name of the group that owns the device node; empty when unknown.
std::string NodeGroupName(const std::string& devicePath);

// The operator's description of a failed open of devicePath with errno code, for
// the failures an operator can act on: the port is not there, not ours to use, or
// in use by another program. Empty for any other code: the system's text then
// stands.
std::string DescribeOpenFailure(int code, const std::string& devicePath, const PortHolder& holder);

// The description of a rate that the port's hardware cannot make.
std::string DescribeImpossibleRate(int rate, int running);
