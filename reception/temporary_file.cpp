#include "temporary_file.h"

#include "file_io.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace datafile {

namespace {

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

constexpr int NameAttempts = 100;

// Whether an O_TMPFILE open failed because the file system or the kernel has no
// unnamed files, rather than for a reason that a named file would meet too.
bool IsUnsupportedTmpfile(int error) {
    // A file system without unnamed files says EOPNOTSUPP; kernels older than
    // them take the flag for O_DIRECTORY (EISDIR) or know nothing of it; a
    // system-call filter (seccomp, some container runtimes) refuses it with
    // EPERM or ENOSYS. A refusal that a named file would meet as well, it meets
    // there and reports then.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT ||
           error == EPERM || error == ENOSYS;
}

} // namespace

TemporaryFile::TemporaryFile(int folder, const std::string& folderPath, const std::string& base)
    : folderPath_(folderPath), base_(base) {
    folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!folder_.valid())
        ThrowSaveError(errno, SaveStep::CreateTemporary, folderPath);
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
        ThrowSaveError(errno, SaveStep::CreateTemporary, folderPath);
    }
    for (int attempt = 0; attempt < NameAttempts; ++attempt)
        if (OpenNamed())
            return;
    ThrowSaveError(EEXIST, SaveStep::CreateTemporary, folderPath);
}

bool TemporaryFile::OpenNamed() {
    std::string candidate = stem_ + MakeRandomSuffix();
    // O_EXCL: nothing that is there already is opened, a link or a FIFO least
    // of all.
    const int named = ::openat(folder_.get(), candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (named >= 0) {
        fd_.reset(named);
        name_ = std::move(candidate);
        return true;
    }
    if (errno != EEXIST)
        ThrowSaveError(errno, SaveStep::CreateTemporary, folderPath_);
    return false;
}

TemporaryFile::~TemporaryFile() {
    Remove();
}

bool TemporaryFile::Remove() {
    fd_.reset();
    if (name_.empty())
        return true;
    if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    name_.clear();
    return true;
}

std::string TemporaryFile::Describe() const {
    return JoinPath(folderPath_, name_.empty() ? stem_ + "(unnamed)" : name_);
}

void TemporaryFile::Finish() {
    if (unnamed_)
        return;
    if (const int error = fd_.reset(); error != 0 && error != EINTR)
        ThrowSaveError(error, SaveStep::Close, Describe());
}

void TemporaryFile::PutInPlace(bool targetExists) {
    if (unnamed_) {
        if (!targetExists) {
            if (LinkUnnamed(base_) == 0)
                return CloseAfterNaming(base_);
            if (errno != EEXIST)
                ThrowSaveError(errno, SaveStep::PutInPlace, JoinPath(folderPath_, base_));
        }
        NameUnnamed();
    }
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), base_.c_str()) != 0)
        ThrowSaveError(errno, SaveStep::PutInPlace, JoinPath(folderPath_, base_));
    name_.clear();
}

int TemporaryFile::LinkUnnamed(const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return ::linkat(fd_.get(), "", folder_.get(), name.c_str(), AT_EMPTY_PATH);
}

void TemporaryFile::NameUnnamed() {
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        std::string candidate = stem_ + MakeRandomSuffix();
        if (LinkUnnamed(candidate) == 0)
            return CloseAfterNaming(candidate);
        if (errno != EEXIST)
            ThrowSaveError(errno, SaveStep::PutInPlace, folderPath_);
    }
    ThrowSaveError(EEXIST, SaveStep::PutInPlace, folderPath_);
}

void TemporaryFile::CloseAfterNaming(const std::string& name) {
    unnamed_ = false;
    name_ = name;
    Finish();
    if (name == base_)
        name_.clear();
}

} // namespace datafile
