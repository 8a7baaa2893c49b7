// Who holds a port that refused us, as far as the system tells.
#pragma once

#include <string>

// A process that holds a port: pid 0 when unknown.
struct PortHolder {
    int pid = 0;
    std::string name; // the command name, empty when unknown
};

// The holder of a port: the running owner of its lock file in lockDirectory,
// else a process that has the device flock-ed (/proc/locks) or another one that
// has it open (/proc/*/fd, as far as we may look).
PortHolder FindPortHolder(const std::string& devicePath, const std::string& lockDirectory);
