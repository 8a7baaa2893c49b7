#include "safe_replace.h"

#include "conversion.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace datafile {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

constexpr int MaxSymlinkHops = 40;

std::string ExtractDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string ExtractBaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's rule for links in shared directories (fs.protected_symlinks), kept
// here whatever the sysctl says, since the links are read here and not by open:
// in a sticky directory that everybody may write to, such as /tmp, a link is
// followed only when it belongs to this process's user or to the directory's
// owner. Otherwise another user's link could make a download replace any file
// the operator may write. It holds for every link on the path, a link to a
// folder as much as a link to the file, as in the kernel's own lookup.
void CheckLinkMayBeFollowed(const std::string& link, const std::string& parent,
                            const struct stat& linkStatus) {
    if (linkStatus.st_uid == ::geteuid())
        return;
    struct stat directory {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &directory) != 0)
        ThrowErrno(errno, "cannot examine the directory of " + link);
    if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return;
    if (directory.st_uid == linkStatus.st_uid)
        return;
    ThrowErrno(EACCES, "another user's link in a shared directory: " + link);
}

// The names between the slashes of path, in order; empty ones stand for
// repeated or trailing slashes.
std::deque<std::string> SplitPath(const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/')
        start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        names.emplace_back(path, start, end - start);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return names;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// The path whose directory entry is to be replaced: fileName with every link on
// the way looked up the way the kernel looks it up, name by name, so that each
// can be held to the rule above. A link at the end is followed too, so that the
// link stays a link and the file it points to gets the content. The end may not
// exist yet (a dangling link, a new file); it is then created. existing is filled
// when it does exist. Where no link is met, the path comes back as given, save
// for repeated slashes, so it is never longer than what the caller passed.
std::string ResolveTarget(const std::string& fileName, bool& exists, struct stat& existing) {
    std::deque<std::string> rest = SplitPath(fileName);
    std::string resolved = fileName.front() == '/' ? "/" : "";
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".")
            continue;
        const bool last = rest.empty();
        std::string path = JoinPath(resolved, name);
        // What resolved holds is free of links, so its parent is the real one.
        if (name == "..") {
            resolved = std::move(path);
            continue;
        }
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT && last) {
                exists = false;
                return path;
            }
            ThrowErrno(errno, "cannot examine " + path);
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > MaxSymlinkHops)
                ThrowErrno(ELOOP, "too many symbolic links at " + fileName);
            CheckLinkMayBeFollowed(path, resolved, status);
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0)
                ThrowErrno(errno, "cannot read the link " + path);
            if (static_cast<std::size_t>(length) >= target.size())
                ThrowErrno(ENAMETOOLONG, "link target too long at " + path);
            target.resize(static_cast<std::size_t>(length));
            if (target.empty())
                ThrowErrno(ENOENT, "empty link " + path);
            std::deque<std::string> inLink = SplitPath(target);
            rest.insert(rest.begin(), inLink.begin(), inLink.end());
            if (target.front() == '/')
                resolved = "/";
            continue;
        }
        if (!last && !S_ISDIR(status.st_mode))
            ThrowErrno(ENOTDIR, "not a directory: " + path);
        if (last) {
            exists = true;
            existing = status;
            return path;
        }
        resolved = std::move(path);
    }
    // The name ends in a folder: ".", "..", a slash.
    ThrowErrno(EISDIR, "cannot replace the directory " + fileName);
}

// Letters for temporary names: only uniqueness matters, O_EXCL guarantees it.
std::string MakeRandomSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = counter.fetch_add(1) +
                      0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(now.tv_nsec + now.tv_sec) +
                      (static_cast<std::uint64_t>(::getpid()) << 32);
    // splitmix64 finaliser: spreads consecutive inputs over all bits.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    static constexpr char Letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = Letters[x % 62];
        x /= 62;
    }
    return suffix;
}

} // namespace

bool IsUnsupportedTmpfile(int error) {
    // A file system without unnamed files says EOPNOTSUPP; kernels older than
    // them take the flag for O_DIRECTORY (EISDIR) or know nothing of it.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// The new content, until it is put in place. Wherever the file system allows, it
// is an unnamed file in the target's folder (O_TMPFILE), which gets a name only
// at the moment it is put in place: a program that dies meanwhile, by any
// signal, a size limit or a power cut, leaves nothing behind. Elsewhere it is a
// hidden file ".<base>.XXXXXX" beside the target, removed on every way out that
// the program lives through. Every name is taken relative to the folder, so a
// target path as long as the system accepts never makes a longer one.
class PreparedFile::Temporary {
public:
    // Mode 0666 goes through the umask (and any default ACL of the directory)
    // exactly as for a plainly created file.
    Temporary(const std::string& directory, const std::string& base)
        : directory_(directory), base_(base) {
        folder_.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder_.valid())
            ThrowErrno(errno, "cannot open the folder " + directory);
        // Keep the name within NAME_MAX however long the target's name is. (Built
        // by appending: GCC 12's -Wrestrict misreads "." + std::string at -O2.)
        stem_ = ".";
        stem_.append(base, 0, NAME_MAX - 8);
        stem_ += '.';

        const int fd = ::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_.reset(fd);
            // The unnamed file gets its name through /proc, or, for root, straight
            // from the descriptor; without either it could never be named.
            if (::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0) {
                unnamed_ = true;
                return;
            }
            fd_.reset();
        } else if (!IsUnsupportedTmpfile(errno)) {
            ThrowErrno(errno, "cannot create a file in " + directory);
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = stem_ + MakeRandomSuffix();
            const int named = ::openat(folder_.get(), candidate.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (named >= 0) {
                fd_.reset(named);
                name_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST)
                ThrowErrno(errno, "cannot create a file in " + directory);
        }
        ThrowErrno(EEXIST, "no free temporary name in " + directory);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        fd_.reset();
        if (!name_.empty())
            ::unlinkat(folder_.get(), name_.c_str(), 0);
    }

    int fd() const { return fd_.get(); }
    std::string Describe() const {
        return JoinPath(directory_, name_.empty() ? stem_ + "(unnamed)" : name_);
    }

    // A named file is closed as soon as it is complete: close() may be the first
    // to report that the data did not reach the file (NFS, quotas). The
    // descriptor is gone whatever it reports, and after a successful fsync an
    // EINTR loses nothing. An unnamed file stays open until it is named.
    void Finish() {
        if (unnamed_)
            return;
        if (const int error = fd_.reset(); error != 0 && error != EINTR)
            ThrowErrno(error, "cannot close " + Describe());
    }

    // Puts the file in place of the target (the folder's entry base), in one
    // step. A target that is not there yet gets the unnamed file's first name,
    // which cannot replace anything; otherwise the file is named beside it first
    // and renamed over it.
    void PutInPlace(bool targetExists) {
        if (unnamed_) {
            if (!targetExists) {
                if (LinkUnnamed(base_) == 0)
                    return CloseAfterNaming(base_);
                if (errno != EEXIST)
                    ThrowErrno(errno, "cannot create " + JoinPath(directory_, base_));
            }
            NameUnnamed();
        }
        if (::renameat(folder_.get(), name_.c_str(), folder_.get(), base_.c_str()) != 0)
            ThrowErrno(errno, "cannot replace " + JoinPath(directory_, base_));
        name_.clear();
    }

private:
    int LinkUnnamed(const std::string& name) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        return ::linkat(fd_.get(), "", folder_.get(), name.c_str(), AT_EMPTY_PATH);
    }

    void NameUnnamed() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = stem_ + MakeRandomSuffix();
            if (LinkUnnamed(candidate) == 0)
                return CloseAfterNaming(candidate);
            if (errno != EEXIST)
                ThrowErrno(errno, "cannot create a file in " + directory_);
        }
        ThrowErrno(EEXIST, "no free temporary name in " + directory_);
    }

    void CloseAfterNaming(const std::string& name) {
        unnamed_ = false;
        name_ = name;
        Finish();
        if (name == base_)
            name_.clear();
    }

    std::string directory_;
    std::string base_;
    std::string stem_;
    UniqueFd folder_;
    UniqueFd fd_;
    bool unnamed_ = false;
    std::string name_; // the file's name in the folder while it has one of its own
};

namespace {

// Writes size bytes at offset. A failure throws, and leaves what was written.
void WriteAllAt(int fd, const char* data, std::size_t size, off_t offset, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno, "cannot write " + path);
        }
        if (written == 0)
            ThrowErrno(EIO, "cannot write " + path);
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

void SyncDirectory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the data are already safe in the file; some file systems refuse
    // to sync a directory.
    if (dir.valid())
        ::fsync(dir.get());
}

void SyncFile(int fd, const std::string& path) {
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        ThrowErrno(errno, "cannot flush " + path);
}

// A file of size bytes must fit under the process's file-size limit: a write
// past it fails part-way (EFBIG), and overwriting old bytes past it fails as
// well, so the limit is checked before anything is written.
void CheckSizeLimit(std::uint64_t size, const std::string& path) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    if (size > limit.rlim_cur)
        ThrowErrno(EFBIG, "the file-size limit is below the size of " + path);
}

// Blocks of the file system that this process may still fill: root may use
// those kept back for it. -1 when the file system does not say.
long long AvailableBlocks(const struct statvfs& status) {
    if (status.f_blocks == 0)
        return -1; // a file system without a size (tmpfs without a limit, /proc)
    return static_cast<long long>(::geteuid() == 0 ? status.f_bfree : status.f_bavail);
}

bool IsOwnGroup(gid_t group) {
    if (group == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = ::getgroups(count, groups.data());
    return filled > 0 &&
           std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}

// The file attributes that stop a save however the permissions read: an
// append-only file can neither be overwritten nor renamed over, an immutable one
// not changed at all, and an append-only folder lets no entry be replaced.
struct Attributes {
    bool appendOnly = false;
    bool immutable = false;
};

Attributes ReadAttributes(const std::string& path) {
    struct statx status {};
    Attributes attributes;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0)
        return attributes; // examined already; what cannot be read here is not known
    attributes.appendOnly = (status.stx_attributes_mask & STATX_ATTR_APPEND) &&
                            (status.stx_attributes & STATX_ATTR_APPEND);
    attributes.immutable = (status.stx_attributes_mask & STATX_ATTR_IMMUTABLE) &&
                           (status.stx_attributes & STATX_ATTR_IMMUTABLE);
    return attributes;
}

// A file put in place by rename is a new file: it needs a folder that takes new
// files, and it belongs to this process's user and one of its groups (or the
// folder's, in a set-group-ID folder), which only root can give away. Where the
// old file cannot be kept so, it is written in place.
bool RenameKeepsTheFile(const std::string& directory, const struct stat& existing) {
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    if (ReadAttributes(directory).appendOnly)
        return false;
    if (::geteuid() == 0)
        return true;
    if (existing.st_uid != ::geteuid())
        return false;
    if (IsOwnGroup(existing.st_gid))
        return true;
    struct stat folder {};
    return ::stat(directory.c_str(), &folder) == 0 && (folder.st_mode & S_ISGID) &&
           folder.st_gid == existing.st_gid;
}

// Where and how the new content of fileName goes.
struct ReplacePlan {
    std::string target; // the file itself, past any links
    std::string directory;
    bool exists = false;
    struct stat existing {};
    bool inPlace = false;
};

ReplacePlan PlanReplacement(const std::string& fileName) {
    if (fileName.empty())
        ThrowErrno(ENOENT, "no file name");
    ReplacePlan plan;
    plan.target = ResolveTarget(fileName, plan.exists, plan.existing);
    if (plan.exists && S_ISDIR(plan.existing.st_mode))
        ThrowErrno(EISDIR, "cannot replace the directory " + plan.target);
    // Replacing a device or a pipe by a plain file would be a surprise for whoever
    // owns it; refuse rather than rename over it.
    if (plan.exists && !S_ISREG(plan.existing.st_mode))
        ThrowErrno(EINVAL, "not a regular file: " + plan.target);
    // A file that this process may not write stays as it is, as a plain open for
    // writing would leave it: a rename would get past the file's own protection.
    // The test is the one open() makes (root may, unless the medium is read-only).
    if (plan.exists && ::faccessat(AT_FDCWD, plan.target.c_str(), W_OK, AT_EACCESS) != 0)
        ThrowErrno(errno, "may not write " + plan.target);
    // Neither root nor the owner may change such a file, by rename or in place.
    if (plan.exists) {
        const Attributes attributes = ReadAttributes(plan.target);
        if (attributes.appendOnly || attributes.immutable)
            ThrowErrno(EPERM, std::string(attributes.immutable ? "immutable: " : "append-only: ") +
                                  plan.target);
    }
    plan.directory = ExtractDirectory(plan.target);
    plan.inPlace = plan.exists && !RenameKeepsTheFile(plan.directory, plan.existing);
    return plan;
}

// Puts content into the open file fd in place of what it holds, so that whatever
// can be foreseen to fail does so while the old content is still whole:
//  1. the file-size limit is compared with the new length, and, where the file
//     system cannot reserve, the free blocks with the blocks the file lacks;
//  2. the blocks for the new length are reserved, without changing the file's
//     size, so that a reservation that fails part-way shows nothing: a full disk
//     or a quota is reported there;
//  3. what lies beyond the old end is written next; if that fails, the file is
//     cut back to its old length, which is the old content byte for byte;
//  4. only then is the old content overwritten and the file cut to the new
//     length. Overwriting blocks that are already there needs no new ones on
//     file systems that write in place; what can still fail here (an I/O error,
//     a file system that copies on write) leaves the file part new, part old.
void OverwriteInPlace(int fd, std::string_view content, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        ThrowErrno(errno, "cannot examine " + path);
    const auto newLength = static_cast<off_t>(content.size());
    const off_t oldLength = status.st_size;
    CheckSizeLimit(content.size(), path);

    if (newLength > 0) {
        int result;
        do
            result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newLength);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            ThrowErrno(errno, "cannot reserve space for " + path);
        struct statvfs disk {};
        if (result != 0 && ::fstatvfs(fd, &disk) == 0 && disk.f_frsize > 0) {
            const auto blockSize = static_cast<long long>(disk.f_frsize);
            const long long needed =
                (static_cast<long long>(newLength) + blockSize - 1) / blockSize -
                static_cast<long long>(status.st_blocks) * 512 / blockSize;
            const long long available = AvailableBlocks(disk);
            if (available >= 0 && needed > available)
                ThrowErrno(ENOSPC, "no room for " + path);
        }
    }

    if (newLength > oldLength) {
        try {
            WriteAllAt(fd, content.data() + oldLength, content.size() - oldLength, oldLength, path);
        } catch (const std::system_error&) {
            if (::ftruncate(fd, oldLength) != 0) {
                // Best effort: the failure reported is the write's.
            }
            throw;
        }
    }
    WriteAllAt(fd, content.data(), static_cast<std::size_t>(std::min(newLength, oldLength)), 0,
               path);
    if (newLength < oldLength && ::ftruncate(fd, newLength) != 0)
        ThrowErrno(errno, "cannot truncate " + path);
}

// The existing file, opened for writing without changing it yet. O_NOFOLLOW: the
// links have been looked at already, none may have been put in its place since.
UniqueFd OpenForWritingInPlace(const std::string& target) {
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid())
        ThrowErrno(errno, "cannot write " + target);
    return file;
}

// A file system with no block left takes no new file of any size; found before
// the instrument is asked for anything rather than after the transfer.
void CheckFreeBlock(const std::string& directory) {
    struct statvfs disk {};
    if (::statvfs(directory.c_str(), &disk) == 0 && AvailableBlocks(disk) == 0)
        ThrowErrno(ENOSPC, "no free block in " + directory);
}

} // namespace

namespace {

std::string_view ContentOf(const LineList& lines, const std::string& fileName) {
    try {
        return lines.Content();
    } catch (const std::range_error& error) {
        ThrowErrno(EILSEQ, std::string(error.what()) + " in " + fileName);
    }
}

} // namespace

PreparedFile::PreparedFile(const LineList& lines, const std::string& fileName)
    : PreparedFile(ContentOf(lines, fileName), fileName) {}

PreparedFile::PreparedFile(std::string_view content, const std::string& fileName) {
    const ReplacePlan plan = PlanReplacement(fileName);
    CheckSizeLimit(content.size(), plan.target);

    if (plan.inPlace) {
        // Whatever can fail before the file is touched is done now: the whole
        // content is at hand, and the file is open for writing.
        inPlaceFile_ = OpenForWritingInPlace(plan.target);
        target_ = plan.target;
        content_ = content;
        return;
    }

    auto temporary = std::make_unique<Temporary>(plan.directory, ExtractBaseName(plan.target));

    if (plan.exists) {
        // Owner first: a change of owner may clear the set-id bits that fchmod sets.
        // The plan chose rename only where the owner and group can be kept; a file
        // system that refuses all the same (root squashed on NFS) is not a reason
        // to fail.
        if (::fchown(temporary->fd(), plan.existing.st_uid, plan.existing.st_gid) != 0) {
            // Ignored on purpose.
        }
        if (::fchmod(temporary->fd(), plan.existing.st_mode & 07777) != 0)
            ThrowErrno(errno, "cannot set the mode of " + temporary->Describe());
    }

    WriteAllAt(temporary->fd(), content.data(), content.size(), 0, temporary->Describe());

    SyncFile(temporary->fd(), temporary->Describe());
    temporary->Finish();

    // From here on this object answers for the temporary file.
    target_ = plan.target;
    directory_ = plan.directory;
    targetExists_ = plan.exists;
    temporary_ = std::move(temporary);
}

PreparedFile::~PreparedFile() = default;

void PreparedFile::Replace() {
    if (inPlaceFile_.valid()) {
        const int fd = inPlaceFile_.get();
        OverwriteInPlace(fd, content_, target_);
        SyncFile(fd, target_);
        if (const int error = inPlaceFile_.reset(); error != 0 && error != EINTR)
            ThrowErrno(error, "cannot close " + target_);
        content_ = {};
        return;
    }
    if (!temporary_)
        ThrowErrno(EINVAL, "nothing prepared for " + target_);
    temporary_->PutInPlace(targetExists_);
    temporary_.reset();
}

void PreparedFile::SyncDirectory() {
    // A file written in place changed no directory.
    if (!directory_.empty())
        datafile::SyncDirectory(directory_);
}

void WriteLineList(const LineList& lines, const std::string& fileName) {
    PreparedFile prepared(lines, fileName);
    prepared.Replace();
    prepared.SyncDirectory();
}

void CheckReplaceable(const std::string& fileName) {
    const ReplacePlan plan = PlanReplacement(fileName);
    if (plan.inPlace) {
        OpenForWritingInPlace(plan.target);
        return;
    }
    CheckFreeBlock(plan.directory);
    // The very file that the write will create, gone again with the object.
    PreparedFile::Temporary probe(plan.directory, ExtractBaseName(plan.target));
}

} // namespace datafile
