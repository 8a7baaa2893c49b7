/*
 * Finds out who holds a serial port and turns a failed open into Russian text for the operator.
 * FindPortHolder asks three sources in turn and stops at the first that names a process: the
 * port's lock file, the kernel's table of flocks, then the open descriptors under /proc. No step
 * reports an error of its own: whatever can't be read comes back as 0, an empty string or an empty
 * holder, and the texts leave that detail out. Processes can come and go meanwhile, so each answer
 * is only a snapshot.
 */
#include "port_trouble.h"

#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The path after every link is followed; empty when it leads nowhere.
std::string ResolvedPath(const std::string& path) {
    // With a null buffer realpath allocates the result by malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Empty when the process has already gone. The kernel cuts this name to 15 characters.
std::string ProcessName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

PortHolder HolderOf(int pid) {
    return {pid, ProcessName(pid)};
}

// Picks process and descriptor entries out of /proc; "self", "." and ".." fail on their first
// character.
bool IsNumber(const char* text) {
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// unique_ptr skips the deleter for null, so a failed opendir needs no special care.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// A process that holds a flock on the node: /proc/locks names the locked file by
// its file system's device (hexadecimal major:minor) and inode.
int FindFlockHolder(const struct stat& node) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    // st_dev, not st_rdev: the lock belongs to the node's inode in the file system holding it, not
    // to the device it stands for.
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
    Directory processes(::opendir("/proc"));
    if (!processes)
        return 0;
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes.get())) {
        if (!IsNumber(process->d_name) || self == process->d_name)
            continue;
        const std::string descriptors = std::string("/proc/") + process->d_name + "/fd";
        Directory fds(::opendir(descriptors.c_str()));
        // Other users' descriptor folders usually can't be opened; those processes are passed
        // over.
        if (!fds)
            continue;
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!IsNumber(fd->d_name))
                continue;
            char target[PATH_MAX];
            const ssize_t length =
                ::readlink((descriptors + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            // readlink writes no terminator, so the comparison takes exactly length characters.
            if (length > 0 && node.compare(0, std::string::npos, target, length) == 0)
                return std::atoi(process->d_name);
        }
    }
    return 0;
}

std::string DescribeHolder(const PortHolder& holder) {
    if (holder.pid <= 0)
        return {};
    std::string text = " (PID " + std::to_string(holder.pid);
    if (!holder.name.empty())
        text += ", " + holder.name;
    return text + ")";
}

} // namespace

// A link /dev/modem to /dev/ttyS1 gives "LCK..ttyS1", so both names share one lock. If the path
// leads nowhere, its own last part is used.
std::string LockFileName(const std::string& devicePath) {
    const std::string node = ResolvedPath(devicePath);
    return "LCK.." + BaseName(node.empty() ? devicePath : node);
}

int ReadLockOwner(const std::string& lockPath) {
    // Not through a link: a lock name is no way to make us read another file.
    UniqueFd file(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid())
        return 0;
    char text[64];
    const ssize_t length = ::read(file.get(), text, sizeof text - 1);
    if (length == static_cast<ssize_t>(sizeof(std::int32_t))) {
        std::int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    if (length <= 0)
        return 0;
    text[length] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // strtol skips leading blanks and this loop trailing ones: "      1234\n" gives 1234, while
    // "1234 x" stops at the x and gives 0.
    while (end != nullptr && (*end == ' ' || *end == '\n'))
        ++end;
    if (end == text || end == nullptr || *end != '\0' || pid <= 0 || pid > INT_MAX)
        return 0;
    return static_cast<int>(pid);
}

int ReadPortLockOwner(const std::string& devicePath, const std::string& lockDirectory) {
    // Tries the node's name first, then the link's own, under which another program may have
    // locked. The pid returned may belong to a process that has ended; callers check that with
    // ProcessIsAlive.
    for (const std::string& name : {LockFileName(devicePath), "LCK.." + BaseName(devicePath)})
        if (const int owner = ReadLockOwner(lockDirectory + "/" + name); owner > 0)
            return owner;
    return 0;
}

bool ProcessIsAlive(int pid) {
    // Signal 0 only tests for existence, and EPERM means the process exists but belongs to someone
    // else. The pid > 0 test matters because kill takes 0 and negative values as process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

PortHolder FindPortHolder(const std::string& devicePath, const std::string& lockDirectory) {
    if (const int owner = ReadPortLockOwner(devicePath, lockDirectory); ProcessIsAlive(owner))
        return HolderOf(owner);
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0)
        return {};
    if (const int pid = FindFlockHolder(node); pid > 0)
        return HolderOf(pid);
    // Descriptor links in /proc show the real node, so a link's own path would never match. This
    // scan comes last as it walks every process.
    if (const int pid = FindOpener(ResolvedPath(devicePath)); pid > 0)
        return HolderOf(pid);
    return {};
}

std::string NodeGroupName(const std::string& devicePath) {
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0)
        return {};
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    // An unknown group returns 0 with found null, so both are tested. gr_name points into buffer
    // and is copied into the result before buffer goes.
    if (::getgrgid_r(node.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return {};
    return found->gr_name;
}

// Empty for codes without wording here, so the caller must supply its own text. holder matters
// only for the busy codes.
std::string DescribeOpenFailure(int code, const std::string& devicePath, const PortHolder& holder) {
    switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "Порт " + devicePath +
               " не найден: подключите адаптер и обновите список портов кнопкой ↻";
    case EACCES:
    case EPERM: {
        const std::string group = NodeGroupName(devicePath);
        return "Нет доступа к порту " + devicePath + ": пользователя нужно добавить в группу " +
               (group.empty() ? std::string("владельца порта") : "«" + group + "»") +
               " и заново войти в систему";
    }
    case EBUSY:
    case EWOULDBLOCK:
        return "Порт " + devicePath + " занят другой программой" + DescribeHolder(holder);
    default:
        return {};
    }
}

// Only words the two rates it is given. By PredictHardwareRate's arithmetic a baud_base of 1500000
// asked for 460800 divides by 3 and runs at 500000.
std::string DescribeImpossibleRate(int rate, int running) {
    return "Скорость " + std::to_string(rate) +
           " бит/с на этом порту невозможна (порт работал бы на " + std::to_string(running) +
           " бит/с)";
}
