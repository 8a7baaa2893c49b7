#include "safe_replace.h"

#include "conversion.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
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
// here whatever the sysctl says, since the link is read here and not by open: in
// a sticky directory that everybody may write to, such as /tmp, a link is
// followed only when it belongs to this process's user or to the directory's
// owner. Otherwise another user's link could make a download replace any file
// the operator may write.
void CheckLinkMayBeFollowed(const std::string& link, const struct stat& linkStatus) {
    if (linkStatus.st_uid == ::geteuid())
        return;
    struct stat directory {};
    if (::stat(ExtractDirectory(link).c_str(), &directory) != 0)
        ThrowErrno(errno, "cannot examine the directory of " + link);
    if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return;
    if (directory.st_uid == linkStatus.st_uid)
        return;
    ThrowErrno(EACCES, "another user's link in a shared directory: " + link);
}

// The path whose directory entry is to be replaced: fileName itself, or, when it is
// a symbolic link, the end of its chain of links, so that the link stays a link.
// The end may not exist yet (a dangling link); it is then created. existing is
// filled when it does exist.
std::string ResolveTarget(const std::string& fileName, bool& exists, struct stat& existing) {
    std::string path = fileName;
    for (int hop = 0;; ++hop) {
        if (::lstat(path.c_str(), &existing) != 0) {
            if (errno == ENOENT) {
                exists = false;
                return path;
            }
            ThrowErrno(errno, "cannot examine " + path);
        }
        if (!S_ISLNK(existing.st_mode)) {
            exists = true;
            return path;
        }
        if (hop == MaxSymlinkHops)
            ThrowErrno(ELOOP, "too many symbolic links at " + fileName);
        CheckLinkMayBeFollowed(path, existing);
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            ThrowErrno(errno, "cannot read the link " + path);
        if (static_cast<std::size_t>(length) >= target.size())
            ThrowErrno(ENAMETOOLONG, "link target too long at " + path);
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            ThrowErrno(ENOENT, "empty link " + path);
        path = target.front() == '/' ? target : ExtractDirectory(path) + "/" + target;
    }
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

// Removes the temporary file on every way out unless the rename has taken it over.
class TemporaryFile {
public:
    // Creates ".<base>.XXXXXX" in directory. Mode 0666 goes through the umask (and
    // any default ACL of the directory) exactly as for a plainly created file.
    TemporaryFile(const std::string& directory, const std::string& base) {
        // Keep the name within NAME_MAX however long the target's name is. (Built
        // by appending: GCC 12's -Wrestrict misreads "." + std::string at -O2.)
        std::string stem = ".";
        stem.append(base, 0, NAME_MAX - 8);
        stem += '.';
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = directory + "/" + stem + MakeRandomSuffix();
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.reset(fd);
                path_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST)
                ThrowErrno(errno, "cannot create a file in " + directory);
        }
        ThrowErrno(EEXIST, "no free temporary name in " + directory);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        fd_.reset();
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Returns close()'s errno, or 0.
    int Close() { return fd_.reset(); }
    // After the rename the name belongs to the target.
    void Release() { path_.clear(); }

private:
    UniqueFd fd_;
    std::string path_;
};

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

// A file put in place by rename is a new file: it needs a folder that takes new
// files, and it belongs to this process's user and one of its groups (or the
// folder's, in a set-group-ID folder), which only root can give away. Where the
// old file cannot be kept so, it is written in place.
bool RenameKeepsTheFile(const std::string& directory, const struct stat& existing) {
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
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
    plan.directory = ExtractDirectory(plan.target);
    plan.inPlace = plan.exists && !RenameKeepsTheFile(plan.directory, plan.existing);
    return plan;
}

// Puts content into the open file fd in place of what it holds, so that whatever
// can be foreseen to fail does so while the old content is still whole:
//  1. the blocks for the new length are reserved first, without changing the
//     file's size, so that a reservation that fails part-way shows nothing: a
//     full disk or a quota is reported there;
//  2. what lies beyond the old end is written next; if that fails, the file is cut
//     back to its old length, which is the old content byte for byte. This is
//     what catches a file-size limit, and a full disk where the file system
//     cannot reserve;
//  3. only then is the old content overwritten and the file cut to the new
//     length. Overwriting blocks that are already there needs no new ones on
//     file systems that write in place; what can still fail here (an I/O error,
//     a file system that copies on write) leaves the file part new, part old.
void OverwriteInPlace(int fd, std::string_view content, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        ThrowErrno(errno, "cannot examine " + path);
    const auto newLength = static_cast<off_t>(content.size());
    const off_t oldLength = status.st_size;

    if (newLength > 0) {
        int result;
        do
            result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newLength);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            ThrowErrno(errno, "cannot reserve space for " + path);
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

    if (plan.inPlace) {
        // Whatever can fail before the file is touched is done now: the whole
        // content is at hand, and the file is open for writing.
        inPlaceFile_ = OpenForWritingInPlace(plan.target);
        target_ = plan.target;
        content_ = content;
        return;
    }

    TemporaryFile temporary(plan.directory, ExtractBaseName(plan.target));

    if (plan.exists) {
        // Owner first: a change of owner may clear the set-id bits that fchmod sets.
        // The plan chose rename only where the owner and group can be kept; a file
        // system that refuses all the same (root squashed on NFS) is not a reason
        // to fail.
        if (::fchown(temporary.fd(), plan.existing.st_uid, plan.existing.st_gid) != 0) {
            // Ignored on purpose.
        }
        if (::fchmod(temporary.fd(), plan.existing.st_mode & 07777) != 0)
            ThrowErrno(errno, "cannot set the mode of " + temporary.path());
    }

    WriteAllAt(temporary.fd(), content.data(), content.size(), 0, temporary.path());

    SyncFile(temporary.fd(), temporary.path());
    // The descriptor is gone whatever close() reports, and after a successful fsync
    // an EINTR loses nothing; any other error (NFS, quota) means the data may not
    // have reached the file.
    if (const int error = temporary.Close(); error != 0 && error != EINTR)
        ThrowErrno(error, "cannot close " + temporary.path());

    // From here on this object answers for the temporary file.
    target_ = plan.target;
    directory_ = plan.directory;
    temporaryPath_ = temporary.path();
    temporary.Release();
}

PreparedFile::~PreparedFile() {
    if (!temporaryPath_.empty())
        ::unlink(temporaryPath_.c_str());
}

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
    if (temporaryPath_.empty())
        ThrowErrno(EINVAL, "nothing prepared for " + target_);
    if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0)
        ThrowErrno(errno, "cannot replace " + target_);
    temporaryPath_.clear();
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
    // The very file that the write will create, gone again with the object.
    TemporaryFile probe(plan.directory, ExtractBaseName(plan.target));
}

} // namespace datafile
