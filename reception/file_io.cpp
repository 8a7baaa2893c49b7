#include "file_io.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace datafile {

void WriteAllAt(int fd, const char* data, std::size_t size, off_t offset, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowSaveError(errno, SaveStep::Write, path);
        }
        if (written == 0)
            ThrowSaveError(EIO, SaveStep::Write, path);
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

void SyncFile(int fd, const std::string& path) {
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        ThrowSaveError(errno, SaveStep::Flush, path);
}

void SyncFolder(int folder) {
    // The folder is held as a path descriptor, which cannot be synced itself;
    // "." opens that very folder again, whatever has become of its name.
    UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid())
        ::fsync(readable.get());
}

void CheckSizeLimit(std::uint64_t size, const std::string& path) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    if (size > limit.rlim_cur)
        ThrowSaveError(EFBIG, SaveStep::CheckRoom, path);
}

long long AvailableBlocks(const struct statvfs& status) {
    if (status.f_blocks == 0)
        return -1; // a file system without a size (tmpfs without a limit, /proc)
    return static_cast<long long>(::geteuid() == 0 ? status.f_bfree : status.f_bavail);
}

} // namespace datafile
