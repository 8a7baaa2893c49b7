#include "path_walk.h"

#include "errno_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

namespace datafile {

namespace {

constexpr int MaxSymlinkHops = 40;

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

UniqueFd OpenStart(const char* where) {
    UniqueFd start(::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start.valid())
        ThrowErrno(errno, std::string("cannot open the folder ") + where);
    return start;
}

std::string ReadLink(int link, const std::string& path) {
    std::string target(PATH_MAX, '\0');
    // An O_PATH descriptor of the link itself: what is read is the link that
    // was opened and judged, not whatever has its name by now.
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0)
        ThrowErrno(errno, "cannot read the link " + path);
    if (static_cast<std::size_t>(length) >= target.size())
        ThrowErrno(ENAMETOOLONG, "link target too long at " + path);
    target.resize(static_cast<std::size_t>(length));
    if (target.empty())
        ThrowErrno(ENOENT, "empty link " + path);
    return target;
}

} // namespace

std::string FolderEntry::Path() const {
    return JoinPath(folderPath, name);
}

bool OthersMayWriteTo(const struct stat& folder) {
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return true;
    return folder.st_uid != ::geteuid() && folder.st_uid != 0;
}

void CheckLinkMayBeFollowed(const std::string& link, const struct stat& folder,
                            const struct stat& linkStatus) {
    if (linkStatus.st_uid == ::geteuid() || linkStatus.st_uid == 0)
        return;
    if (!OthersMayWriteTo(folder))
        return;
    throw LinkNotFollowed(link);
}

FolderEntry WalkToEntry(const std::string& fileName) {
    if (fileName.empty())
        ThrowErrno(ENOENT, "no file name");
    std::deque<std::string> rest = SplitPath(fileName);
    // What shown holds is free of links, so its parent is the real one; it is
    // used for messages only, every step goes by the descriptor.
    std::string shown = fileName.front() == '/' ? "/" : "";
    UniqueFd folder = OpenStart(fileName.front() == '/' ? "/" : ".");
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".")
            continue;
        const bool last = rest.empty();
        std::string path = JoinPath(shown, name);
        // O_PATH opens nothing for reading or writing, so neither a FIFO nor a
        // device can block or react here; O_NOFOLLOW gives a link itself.
        UniqueFd entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) {
            if (errno == ENOENT && last) {
                FolderEntry end;
                end.folder = std::move(folder);
                end.folderPath = shown.empty() ? "." : shown;
                end.name = std::move(name);
                return end;
            }
            ThrowErrno(errno, "cannot examine " + path);
        }
        struct stat status {};
        if (::fstat(entry.get(), &status) != 0)
            ThrowErrno(errno, "cannot examine " + path);
        if (S_ISLNK(status.st_mode)) {
            if (++links > MaxSymlinkHops)
                ThrowErrno(ELOOP, "too many symbolic links at " + fileName);
            struct stat folderStatus {};
            if (::fstat(folder.get(), &folderStatus) != 0)
                ThrowErrno(errno, "cannot examine the directory of " + path);
            CheckLinkMayBeFollowed(path, folderStatus, status);
            const std::string target = ReadLink(entry.get(), path);
            std::deque<std::string> inLink = SplitPath(target);
            rest.insert(rest.begin(), inLink.begin(), inLink.end());
            if (target.front() == '/') {
                // (Assigned so: GCC 12's -Wrestrict misreads = "/" here at -O2.)
                shown.assign(1, '/');
                folder = OpenStart("/");
            }
            continue;
        }
        if (last && name != "..") {
            FolderEntry end;
            end.folder = std::move(folder);
            end.folderPath = shown.empty() ? "." : shown;
            end.name = std::move(name);
            end.exists = true;
            end.status = status;
            return end;
        }
        if (!S_ISDIR(status.st_mode))
            ThrowErrno(ENOTDIR, "not a directory: " + path);
        folder = std::move(entry);
        shown = std::move(path);
    }
    // The name ends in a folder: ".", "..", a slash.
    ThrowErrno(EISDIR, "cannot replace the directory " + fileName);
}

} // namespace datafile
