#include "port_holder.h"

#include "lock_file.h"
#include "unique_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string ProcessName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

PortHolder HolderOf(int pid) {
    return {pid, ProcessName(pid)};
}

bool IsNumber(const char* text) {
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// A process that holds a flock on the node: /proc/locks names the locked file by
// its file system's device (hexadecimal major:minor) and inode.
int FindFlockHolder(const struct stat& node) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long long>(node.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF"; waiting requests carry "->".
        if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, file;
        if (fields >> number >> kind >> advisory >> mode >> pid >> file && file == wanted)
            return std::atoi(pid.c_str());
    }
    return 0;
}

// Another process that has the node open, among those whose descriptors we may
// read. Ours are left out: a descriptor inherited from a parent is not the
// program that keeps the port.
int FindOpener(const std::string& node) {
    UniqueDir processes(::opendir("/proc"));
    if (!processes)
        return 0;
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes.get())) {
        if (!IsNumber(process->d_name) || self == process->d_name)
            continue;
        const std::string descriptors = std::string("/proc/") + process->d_name + "/fd";
        UniqueDir fds(::opendir(descriptors.c_str()));
        if (!fds)
            continue;
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!IsNumber(fd->d_name))
                continue;
            char target[PATH_MAX];
            const ssize_t length =
                ::readlink((descriptors + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length > 0 && node.compare(0, std::string::npos, target, length) == 0)
                return std::atoi(process->d_name);
        }
    }
    return 0;
}

} // namespace

PortHolder FindPortHolder(const std::string& devicePath, const std::string& lockDirectory) {
    if (const LockOwner owner = ExaminePortLock(devicePath, lockDirectory);
        owner.state == LockOwnerState::Running)
        return HolderOf(owner.pid);
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0)
        return {};
    if (const int pid = FindFlockHolder(node); pid > 0)
        return HolderOf(pid);
    if (const int pid = FindOpener(DeviceNodePath(devicePath)); pid > 0)
        return HolderOf(pid);
    return {};
}
