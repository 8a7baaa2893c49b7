#include "path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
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
        ThrowSaveError(errno, SaveStep::OpenFolder, where);
    return start;
}

std::string ReadLink(int link, const std::string& path) {
    std::string target(PATH_MAX, '\0');
    // An O_PATH descriptor of the link itself: what is read is the link that
    // was opened and judged, not whatever has its name by now.
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0)
        ThrowSaveError(errno, SaveStep::ReadLink, path);
    if (static_cast<std::size_t>(length) >= target.size())
        ThrowSaveError(ENAMETOOLONG, SaveStep::ReadLink, path);
    target.resize(static_cast<std::size_t>(length));
    if (target.empty())
        ThrowSaveError(ENOENT, SaveStep::ReadLink, path);
    return target;
}

// The link rule of WalkToEntry (path_walk.h).
void CheckLinkMayBeFollowed(const std::string& link, const struct stat& folder,
                            const struct stat& linkStatus) {
    if (linkStatus.st_uid == ::geteuid() || linkStatus.st_uid == 0)
        return;
    if (!OthersMayWriteTo(folder))
        return;
    throw LinkNotFollowed(link);
}

// A walk under way: the folder reached, held by its descriptor, and the names
// still to go, which grow by a link's target wherever a link is met.
class Walk {
public:
    explicit Walk(const std::string& fileName)
        : fileName_(fileName), rest_(SplitPath(fileName)),
          shown_(fileName.front() == '/' ? "/" : ""),
          folder_(OpenStart(fileName.front() == '/' ? "/" : ".")) {}

    bool NamesLeft() const { return !rest_.empty(); }

    // Takes the next name: steps into a folder, follows a link, or ends the
    // walk at the entry it names, which is then returned.
    std::optional<FolderEntry> Step();

private:
    void FollowLink(const UniqueFd& link, const struct stat& status, const std::string& path);
    // status null: the entry does not exist (yet).
    FolderEntry EndAt(std::string name, const struct stat* status);

    const std::string& fileName_;
    std::deque<std::string> rest_;
    // What shown_ holds is free of links, so its parent is the real one; it is
    // used for messages only, every step goes by the descriptor.
    std::string shown_;
    UniqueFd folder_;
    int links_ = 0;
};

std::optional<FolderEntry> Walk::Step() {
    std::string name = std::move(rest_.front());
    rest_.pop_front();
    if (name.empty() || name == ".")
        return std::nullopt;
    const bool last = rest_.empty();
    std::string path = JoinPath(shown_, name);
    // O_PATH opens nothing for reading or writing, so neither a FIFO nor a
    // device can block or react here; O_NOFOLLOW gives a link itself.
    UniqueFd entry(::openat(folder_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
        if (errno == ENOENT && last)
            return EndAt(std::move(name), nullptr);
        ThrowSaveError(errno, SaveStep::Walk, path);
    }
    struct stat status {};
    if (::fstat(entry.get(), &status) != 0)
        ThrowSaveError(errno, SaveStep::Examine, path);
    if (S_ISLNK(status.st_mode)) {
        FollowLink(entry, status, path);
        return std::nullopt;
    }
    if (last && name != "..")
        return EndAt(std::move(name), &status);
    if (!S_ISDIR(status.st_mode))
        ThrowSaveError(ENOTDIR, SaveStep::Walk, path);
    folder_ = std::move(entry);
    shown_ = std::move(path);
    return std::nullopt;
}

void Walk::FollowLink(const UniqueFd& link, const struct stat& status, const std::string& path) {
    if (++links_ > MaxSymlinkHops)
        ThrowSaveError(ELOOP, SaveStep::Walk, fileName_);
    struct stat folderStatus {};
    if (::fstat(folder_.get(), &folderStatus) != 0)
        ThrowSaveError(errno, SaveStep::Examine, shown_.empty() ? "." : shown_);
    CheckLinkMayBeFollowed(path, folderStatus, status);
    const std::string target = ReadLink(link.get(), path);
    std::deque<std::string> inLink = SplitPath(target);
    rest_.insert(rest_.begin(), inLink.begin(), inLink.end());
    if (target.front() == '/') {
        // (Assigned so: GCC 12's -Wrestrict misreads = "/" here at -O2.)
        shown_.assign(1, '/');
        folder_ = OpenStart("/");
    }
}

FolderEntry Walk::EndAt(std::string name, const struct stat* status) {
    FolderEntry end;
    end.folder = std::move(folder_);
    end.folderPath = shown_.empty() ? "." : shown_;
    end.name = std::move(name);
    end.exists = status != nullptr;
    if (status != nullptr)
        end.status = *status;
    return end;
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

FolderEntry WalkToEntry(const std::string& fileName) {
    if (fileName.empty())
        ThrowSaveError(ENOENT, SaveStep::Walk, fileName);
    Walk walk(fileName);
    while (walk.NamesLeft())
        if (std::optional<FolderEntry> end = walk.Step())
            return std::move(*end);
    // The name ends in a folder: ".", "..", a slash.
    ThrowSaveError(EISDIR, SaveStep::Walk, fileName);
}

} // namespace datafile
