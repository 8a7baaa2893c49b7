#include "attribute_copy.h"

#include "file_io.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace datafile {

namespace {

constexpr const char* AccessAclName = "system.posix_acl_access";

// FUSE: a layer over another file system (bindfs, a FAT or NTFS driver in user
// space), which may hide the attributes of what lies beneath.
constexpr unsigned long FuseMagic = 0x65735546;

bool OnFuse(int fd) {
    struct statfs disk {};
    return ::fstatfs(fd, &disk) == 0 && static_cast<unsigned long>(disk.f_type) == FuseMagic;
}

// The names that from lists, each ended by a NUL; empty on failure, with
// ok false where that is not for want of attributes.
std::vector<char> ListNames(int from, bool& ok) {
    ok = true;
    std::vector<char> names;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::flistxattr(from, nullptr, 0);
        if (size < 0) {
            // A file system without attributes has none to keep; a FUSE layer
            // that says so may only hide those of the file beneath it.
            ok = errno == ENOTSUP && !OnFuse(from);
            return {};
        }
        names.resize(static_cast<std::size_t>(size));
        if (size == 0)
            return names;
        const ssize_t filled = ::flistxattr(from, names.data(), names.size());
        if (filled >= 0) {
            names.resize(static_cast<std::size_t>(filled));
            return names;
        }
        if (errno != ERANGE) {
            ok = false;
            return {};
        }
        // Grown meanwhile: ask again.
    }
    ok = false;
    return {};
}

// The value of one attribute of fd; false where it cannot be read.
bool ReadValue(int fd, const char* name, std::vector<char>& value) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t filled = ::fgetxattr(fd, name, value.data(), value.size());
        if (filled >= 0) {
            value.resize(static_cast<std::size_t>(filled));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

bool CopyOne(int from, int to, const char* name) {
    // A name listed but not there to read (ENODATA) is lost as well: gone
    // meanwhile, or hidden by a layer that lists but does not read it.
    std::vector<char> value;
    return ReadValue(from, name, value) &&
           ::fsetxattr(to, name, value.data(), value.size(), 0) == 0;
}

// Whether to holds the attribute with the value from has. Some file systems
// show the owner and mode as attributes that refuse to be written (ntfs3's
// $LXUID, $LXGID, $LXMOD): once the owner and mode are set, the new file holds
// them all the same, and nothing of the old file is lost.
bool HoldsSameValue(int from, int to, const std::string& name) {
    std::vector<char> old;
    std::vector<char> now;
    return ReadValue(from, name.c_str(), old) && ReadValue(to, name.c_str(), now) && old == now;
}

} // namespace

NotKept CopyOwnerModeAndAttributes(int from, const struct stat& old, int to) {
    NotKept lost;
    // Owner first: a change of owner may clear the set-id bits and the file
    // capabilities, which the mode and the attributes then bring back. The plan
    // chose rename only where the owner and group can be kept; a file system
    // that refuses all the same (root squashed on NFS) is not a reason to fail.
    if (::fchown(to, old.st_uid, old.st_gid) != 0)
        lost.owner = true;

    if (from >= 0) {
        bool listed = false;
        const std::vector<char> names = ListNames(from, listed);
        lost.unreadAttributes = !listed;
        for (std::size_t at = 0; at < names.size();) {
            const char* name = names.data() + at;
            const std::size_t length = ::strnlen(name, names.size() - at);
            at += length + 1;
            if (length == 0)
                continue;
            if (CopyOne(from, to, name))
                continue;
            if (std::strcmp(name, AccessAclName) == 0)
                lost.accessControlList = true;
            else
                lost.extendedAttributes.emplace_back(name, length);
        }
    } else {
        lost.unreadAttributes = true;
    }

    // A file system that cannot set a mode (FAT through FUSE answers ENOSYS)
    // loses it as it loses an owner: the data are saved all the same.
    if (::fchmod(to, old.st_mode & 07777) != 0)
        lost.mode = true;
    struct stat now {};
    if (::fstat(to, &now) != 0 || (now.st_mode & 07777) != (old.st_mode & 07777))
        lost.mode = true;
    std::erase_if(lost.extendedAttributes,
                  [&](const std::string& name) { return HoldsSameValue(from, to, name); });
    return lost;
}

} // namespace datafile
