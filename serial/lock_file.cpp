#include "lock_file.h"

#include "lock_file_internal.h"

#include "path_walk.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

bool IsLockText(std::string_view bytes) {
    if (bytes.empty())
        return false;
    for (const char c : bytes)
        if (!IsBlank(c) && (c < '0' || c > '9'))
            return false;
    return true;
}

// One decimal number with blanks around it; 0 for anything else.
int ParseLockText(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return 0;
    long long pid = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0; // two numbers
        pid = pid * 10 + (c - '0');
        if (pid > INT_MAX)
            return 0;
    }
    return static_cast<int>(pid);
}

// The lock files this process holds, by file system and inode: a lock file of
// ours is known as such whatever path it was reached by. A multiset: a file
// deleted by one object and made by another may get the same inode meanwhile.
using FileId = std::pair<unsigned long long, unsigned long long>;
struct HeldLocks {
    std::mutex mutex;
    std::multiset<FileId> files;

    void Add(const FileId& file) {
        std::lock_guard guard(mutex);
        files.insert(file);
    }
    void Remove(const FileId& file) {
        std::lock_guard guard(mutex);
        if (const auto found = files.find(file); found != files.end())
            files.erase(found);
    }
    bool Holds(const FileId& file) {
        std::lock_guard guard(mutex);
        return files.count(file) != 0;
    }
};

HeldLocks& Held() {
    static HeldLocks held;
    return held;
}

// The id in an open lock file; 0 when it holds none.
int ReadOwnerFrom(int fd) {
    // A process id in any of the forms is a few bytes; anything longer holds none.
    char bytes[65];
    ssize_t length = 0;
    while (length < static_cast<ssize_t>(sizeof bytes)) {
        const ssize_t got = ::read(fd, bytes + length, sizeof bytes - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += got;
    }
    if (length <= 0 || length == static_cast<ssize_t>(sizeof bytes))
        return 0;
    const std::string_view content(bytes, static_cast<std::size_t>(length));
    if (IsLockText(content))
        return ParseLockText(content);
    if (content.size() == sizeof(std::int32_t)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        return binary > 0 ? binary : 0;
    }
    return 0;
}

// Not through a link: a lock name is no way to make us read another file.
UniqueFd OpenLockFile(int folder, const std::string& name) {
    return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

bool SameFile(int folder, const std::string& name, unsigned long long device,
              unsigned long long inode) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == device && now.st_ino == inode;
}

// The lock folder, walked to as the folder of a saved file is (path_walk.h):
// name by name, each link judged by the same rule, so that another user's
// link at its name or on the way never takes a lock file elsewhere. With
// create, a missing lock folder is made in the folder that was walked to.
// Invalid where there is none to use.
UniqueFd OpenLockFolder(std::string lockDirectory, bool create) {
    while (lockDirectory.size() > 1 && lockDirectory.back() == '/')
        lockDirectory.pop_back();
    try {
        datafile::FolderEntry entry = datafile::WalkToEntry(lockDirectory);
        if (!entry.exists) {
            // Missing on some systems until something creates it.
            if (!create || ::mkdirat(entry.folder.get(), entry.name.c_str(), 0755) != 0)
                return {};
            struct stat made {};
            if (::fstatat(entry.folder.get(), entry.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
                return {};
            entry.status = made;
        }
        if (!S_ISDIR(entry.status.st_mode))
            return {};
        UniqueFd folder(::openat(entry.folder.get(), entry.name.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 ||
            opened.st_dev != entry.status.st_dev || opened.st_ino != entry.status.st_ino)
            return {};
        return folder;
    } catch (const std::system_error&) {
        return {};
    }
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a process with this id runs now, one of another user's too. A zombie
// (ended, not yet reaped by its parent) does not: it holds no port any more.
bool ProcessRuns(int pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    // "pid (name) state ...": the name may hold blanks and parentheses itself.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true; // not ours to look at (hidepid): kill said it is there
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size())
        return true;
    const char state = line[nameEnd + 2];
    return state != 'Z' && state != 'X';
}

// "LCK.." and the name of the device node that devicePath leads to: a link
// such as /dev/serial/by-id/usb-… gives the node's name (ttyUSB0), which is what
// every other lock-aware program uses.
std::string LockFileName(const std::string& devicePath) {
    const std::string node = DeviceNodePath(devicePath);
    return "LCK.." + BaseName(node.empty() ? devicePath : node);
}

LockOwner ExamineLockFileAt(int folder, const std::string& name) {
    LockOwner owner;
    const UniqueFd file = OpenLockFile(folder, name);
    struct stat read {};
    if (!file.valid() || (owner.pid = ReadOwnerFrom(file.get())) == 0 ||
        ::fstat(file.get(), &read) != 0)
        return {};
    if (owner.pid != static_cast<int>(::getpid())) {
        owner.state = ProcessRuns(owner.pid) ? LockOwnerState::Running : LockOwnerState::Ended;
        return owner;
    }
    if (Held().Holds({read.st_dev, read.st_ino})) {
        owner.state = LockOwnerState::Running;
        return owner;
    }
    // Ours from an earlier life only if the file is still there: an object of
    // ours deletes its file before it forgets it, so one that went meanwhile
    // was this process's own, and the port is free now.
    if (SameFile(folder, name, read.st_dev, read.st_ino)) {
        owner.state = LockOwnerState::EarlierLife;
        return owner;
    }
    return {};
}

} // namespace

std::string DeviceNodePath(const std::string& devicePath) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(devicePath.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

int ReadLockOwner(const std::string& lockPath) {
    const UniqueFd folder = OpenLockFolder(FolderOf(lockPath), false);
    if (!folder.valid())
        return 0;
    const UniqueFd file = OpenLockFile(folder.get(), BaseName(lockPath));
    return file.valid() ? ReadOwnerFrom(file.get()) : 0;
}

LockOwner ExamineLockFile(const std::string& lockPath) {
    const UniqueFd folder = OpenLockFolder(FolderOf(lockPath), false);
    return folder.valid() ? ExamineLockFileAt(folder.get(), BaseName(lockPath)) : LockOwner{};
}

LockOwner ExaminePortLock(const std::string& devicePath, const std::string& lockDirectory) {
    const UniqueFd folder = OpenLockFolder(lockDirectory, false);
    if (!folder.valid())
        return {};
    for (const std::string& name : {LockFileName(devicePath), "LCK.." + BaseName(devicePath)})
        if (const LockOwner owner = ExamineLockFileAt(folder.get(), name); owner.pid > 0)
            return owner;
    return {};
}

bool PortLockFile::Refuses(int folder, const std::string& name, bool ignoreForeignLock,
                           Outcome& outcome) const {
    if (!ignoreForeignLock) {
        outcome = Outcome::Refused;
        return true;
    }
    // One left behind by a process that has ended must not keep the operator from
    // the port; a live one means the port is in use.
    if (ExamineLockFileAt(folder, name).state != LockOwnerState::Running)
        return false;
    outcome = Outcome::InUse;
    return true;
}

PortLockFile::Outcome PortLockFile::Take(const std::string& devicePath,
                                         const std::string& lockDirectory, bool ignoreForeignLock) {
    Release();
    // Every step below is taken relative to the folder walked to here: whatever
    // becomes of its name meanwhile, the lock file is made, read and removed in
    // that folder and nowhere else. Without one the port is used without a lock.
    UniqueFd folder = OpenLockFolder(lockDirectory, true);
    if (!folder.valid())
        return Outcome::WithoutOne;

    // Named after the device node, as other programs name it; one under the name of
    // a link to it, made by a program that does not follow links, counts as well.
    Outcome outcome = Outcome::WithoutOne;
    const std::string name = LockFileName(devicePath);
    const std::string givenName = "LCK.." + BaseName(devicePath);
    struct stat given {};
    if (givenName != name &&
        ::fstatat(folder.get(), givenName.c_str(), &given, AT_SYMLINK_NOFOLLOW) == 0 &&
        Refuses(folder.get(), givenName, ignoreForeignLock, outcome))
        return outcome;
    // O_EXCL makes the existence test and the creation one step, so two programs
    // cannot both take the port; together with O_NOFOLLOW it also refuses a symbolic
    // link planted at the name instead of writing through it.
    UniqueFd lock(::openat(folder.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock.valid()) {
        // A lock file of somebody else's is left alone, whether it stops us or not.
        if (errno == EEXIST && Refuses(folder.get(), name, ignoreForeignLock, outcome))
            return outcome;
        return Outcome::WithoutOne;
    }

    // Known as ours before our id is in it: another thread of this process that
    // reads the id meanwhile must not take the file for one of an earlier life.
    struct stat made {};
    if (::fstat(lock.get(), &made) != 0) {
        lock.reset();
        ::unlinkat(folder.get(), name.c_str(), 0);
        return Outcome::WithoutOne;
    }
    Held().Add({made.st_dev, made.st_ino});
    folder_ = std::move(folder);
    name_ = name;
    device_ = made.st_dev;
    inode_ = made.st_ino;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    if (::write(lock.get(), text, length) != length) {
        // A lock file without our id would keep the port from everybody for good.
        lock.reset();
        Release();
        return Outcome::WithoutOne;
    }
    // Readable by every user's program, writable by us alone: nobody else may put
    // another process id into it. The umask would narrow even that.
    ::fchmod(lock.get(), 0644);
    return Outcome::Taken;
}

void PortLockFile::Release() {
    if (!folder_.valid())
        return;
    // Gone from the folder first: until then the file is still known as ours.
    // Only the very file that Take made is removed: another put at its name
    // meanwhile (a lock folder that others may write to) is left alone.
    if (SameFile(folder_.get(), name_, device_, inode_))
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    Held().Remove({device_, inode_});
    folder_.reset();
    name_.clear();
}
