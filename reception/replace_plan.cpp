#include "replace_plan.h"

#include "file_io.h"
#include "process_groups.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace datafile {

namespace {

// The file attributes that stop a save however the permissions read: an
// append-only file can neither be overwritten nor renamed over, an immutable one
// not changed at all, and an append-only folder lets no entry be replaced.
struct Attributes {
    bool appendOnly = false;
    bool immutable = false;
};

// name "" for the folder itself.
Attributes ReadAttributes(int folder, const std::string& name) {
    struct statx status {};
    Attributes attributes;
    const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (::statx(folder, name.c_str(), flags, STATX_TYPE, &status) != 0)
        return attributes; // examined already; what cannot be read here is not known
    attributes.appendOnly = (status.stx_attributes_mask & STATX_ATTR_APPEND) &&
                            (status.stx_attributes & STATX_ATTR_APPEND);
    attributes.immutable = (status.stx_attributes_mask & STATX_ATTR_IMMUTABLE) &&
                           (status.stx_attributes & STATX_ATTR_IMMUTABLE);
    return attributes;
}

// Whether the folder takes new files from this process. Only the folder's own
// answer counts: it is held by its descriptor, so no lookup on the way (and no
// link the kernel refuses to follow) can make it look as if it took none.
bool FolderTakesNewFiles(const FolderEntry& entry) {
    if (::faccessat(entry.folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0)
        return !ReadAttributes(entry.folder.get(), "").appendOnly;
    if (errno == EACCES || errno == EROFS || errno == EPERM)
        return false;
    ThrowSaveError(errno, SaveStep::Examine, entry.folderPath);
}

// A file put in place by rename is a new file: it needs a folder that takes new
// files, and it belongs to this process's user and one of its groups (or the
// folder's, in a set-group-ID folder), which only root can give away. Where the
// old file cannot be kept so, it is written in place.
bool RenameKeepsTheFile(const FolderEntry& entry) {
    if (!FolderTakesNewFiles(entry))
        return false;
    if (::geteuid() == 0)
        return true;
    if (entry.status.st_uid != ::geteuid())
        return false;
    if (ProcessHasGroup(entry.status.st_gid))
        return true;
    struct stat folder {};
    return ::fstat(entry.folder.get(), &folder) == 0 && (folder.st_mode & S_ISGID) &&
           folder.st_gid == entry.status.st_gid;
}

struct stat FolderStatus(const FolderEntry& entry) {
    struct stat folder {};
    if (::fstat(entry.folder.get(), &folder) != 0)
        ThrowSaveError(errno, SaveStep::Examine, entry.folderPath);
    return folder;
}

// The kernel's own file systems: what looks like a file there is a view of the
// kernel's state (a process's name, its environment, a device's setting), which
// neither takes a download nor can be replaced, so that a save there would fail
// only after the whole transfer, or do harm. devtmpfs cannot be told from a
// tmpfs by this; what a save could meet there is a device, refused as such.
bool IsPseudoFileSystem(int folder) {
    struct statfs disk {};
    if (::fstatfs(folder, &disk) != 0)
        return false;
    switch (static_cast<unsigned long>(disk.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x62656570: // configfs
    case 0x65735543: // fusectl
        return true;
    default:
        return false;
    }
}

[[noreturn]] void ThrowSwapped(const std::string& path) {
    ThrowSaveError(ESTALE, SaveStep::Open, path);
}

} // namespace

ReplacePlan PlanReplacement(const std::string& fileName) {
    ReplacePlan plan;
    plan.entry = WalkToEntry(fileName);
    const FolderEntry& entry = plan.entry;
    if (IsPseudoFileSystem(entry.folder.get()))
        ThrowSaveError(EINVAL, SaveStep::JudgeTarget, entry.Path());
    if (!entry.exists)
        return plan;
    const std::string path = entry.Path();
    if (S_ISDIR(entry.status.st_mode))
        ThrowSaveError(EISDIR, SaveStep::JudgeTarget, path);
    // Replacing a device or a pipe by a plain file would be a surprise for whoever
    // owns it; refuse rather than rename over it.
    if (!S_ISREG(entry.status.st_mode))
        ThrowSaveError(EINVAL, SaveStep::JudgeTarget, path);
    // A file that this process may not write stays as it is, as a plain open for
    // writing would leave it: a rename would get past the file's own protection.
    // The test is the one open() makes (root may, unless the medium is read-only).
    if (::faccessat(entry.folder.get(), entry.name.c_str(), W_OK,
                    AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        ThrowSaveError(errno, SaveStep::JudgeTarget, path);
    // Neither root nor the owner may change such a file, by rename or in place.
    const Attributes attributes = ReadAttributes(entry.folder.get(), entry.name);
    if (attributes.appendOnly || attributes.immutable)
        ThrowSaveError(EPERM, SaveStep::JudgeTarget, path);
    plan.inPlace = !RenameKeepsTheFile(entry);
    // Written in place, a file with more links than this name is changed under
    // every other name too. That is the operator's choice only for a file of the
    // operator's in a folder that nobody else may write to: anywhere else the
    // name may be a hard link that somebody else made to a file elsewhere (a
    // system without protected_hardlinks lets anybody make one), and is not
    // written through.
    if (plan.inPlace && entry.status.st_nlink > 1 &&
        (entry.status.st_uid != ::geteuid() || OthersMayWriteTo(FolderStatus(entry))))
        ThrowSaveError(EMLINK, SaveStep::JudgeTarget, path);
    return plan;
}

UniqueFd OpenCheckedTarget(const ReplacePlan& plan, int flags) {
    const FolderEntry& entry = plan.entry;
    const std::string path = entry.Path();
    UniqueFd file(::openat(entry.folder.get(), entry.name.c_str(),
                           flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        // A link (ELOOP) or a FIFO without a reader (ENXIO) where the file was.
        if (errno == ELOOP || errno == ENXIO)
            ThrowSwapped(path);
        ThrowSaveError(errno, SaveStep::Open, path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        ThrowSaveError(errno, SaveStep::Examine, path);
    if (!S_ISREG(status.st_mode) || status.st_dev != entry.status.st_dev ||
        status.st_ino != entry.status.st_ino)
        ThrowSwapped(path);
    const int fileFlags = ::fcntl(file.get(), F_GETFL);
    if (fileFlags < 0 || ::fcntl(file.get(), F_SETFL, fileFlags & ~O_NONBLOCK) != 0)
        ThrowSaveError(errno, SaveStep::Open, path);
    return file;
}

void CheckFreeBlock(const ReplacePlan& plan) {
    struct statvfs disk {};
    if (::fstatvfs(plan.entry.folder.get(), &disk) == 0 && AvailableBlocks(disk) == 0)
        ThrowSaveError(ENOSPC, SaveStep::CheckRoom, plan.entry.folderPath);
}

namespace {

// Step 2 of ReserveExtendThenOverwrite: the blocks for newLength, reserved
// without changing the file's size; where the file system cannot reserve, its
// free blocks compared with the blocks the file lacks.
void ReserveRoom(int fd, off_t newLength, const struct stat& status, const std::string& path) {
    if (newLength == 0)
        return;
    int result;
    do
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newLength);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        ThrowSaveError(errno, SaveStep::Reserve, path);
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0 || disk.f_frsize == 0)
        return;
    const auto blockSize = static_cast<long long>(disk.f_frsize);
    const long long needed = (static_cast<long long>(newLength) + blockSize - 1) / blockSize -
                             static_cast<long long>(status.st_blocks) * 512 / blockSize;
    const long long available = AvailableBlocks(disk);
    if (available >= 0 && needed > available)
        ThrowSaveError(ENOSPC, SaveStep::Reserve, path);
}

// Step 3: what lies beyond the old end, written; on failure the file is cut
// back to its old length, and overwriting set where that failed too.
void ExtendPastOldEnd(int fd, std::string_view content, off_t oldLength, const std::string& path,
                      bool& overwriting) {
    if (static_cast<off_t>(content.size()) <= oldLength)
        return;
    try {
        WriteAllAt(fd, content.data() + oldLength, content.size() - oldLength, oldLength, path);
    } catch (const SaveError&) {
        // The failure reported is the write's; a file that could not be
        // cut back holds more than its old content.
        if (::ftruncate(fd, oldLength) != 0)
            overwriting = true;
        throw;
    }
}

} // namespace

void ReserveExtendThenOverwrite(int fd, std::string_view content, const std::string& path,
                                bool& overwriting) {
    overwriting = false;
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        ThrowSaveError(errno, SaveStep::Examine, path);
    const auto newLength = static_cast<off_t>(content.size());
    const off_t oldLength = status.st_size;
    CheckSizeLimit(content.size(), path);
    ReserveRoom(fd, newLength, status, path);
    ExtendPastOldEnd(fd, content, oldLength, path, overwriting);
    // Step 4: the old content overwritten, and the file cut to the new length.
    overwriting = true;
    WriteAllAt(fd, content.data(), static_cast<std::size_t>(std::min(newLength, oldLength)), 0,
               path);
    if (newLength < oldLength && ::ftruncate(fd, newLength) != 0)
        ThrowSaveError(errno, SaveStep::Truncate, path);
}

} // namespace datafile
