// The walk from a file name to the folder entry that a save replaces: name by
// name, each folder held by a descriptor, so that whatever is renamed or
// swapped on the way afterwards, every later step works in the folder that was
// walked to and judged, and nowhere else.
#pragma once

#include "save_error.h"
#include "unique_fd.h"

#include <sys/stat.h>

#include <string>

namespace datafile {

// The failure of a walk at a link that the link rule (below) does not follow:
// EACCES at SaveStep::FollowLink, Link() the link's path, for the operator to
// hear which one it was.
class LinkNotFollowed : public SaveError {
public:
    explicit LinkNotFollowed(const std::string& link)
        : SaveError(EACCES, SaveStep::FollowLink, link) {}
    const std::string& Link() const { return Path(); }
};

// The end of a walk: an entry of a folder, held by the folder's descriptor.
struct FolderEntry {
    UniqueFd folder;        // O_PATH descriptor of the folder that holds the entry
    std::string folderPath; // the folder as a path, for messages only
    std::string name;       // the entry's name in the folder, never a link
    bool exists = false;
    struct stat status {}; // the entry's own, when it exists

    // The entry as a path, for messages only.
    std::string Path() const;
};

// Walks fileName the way the kernel looks it up, one name at a time, without
// ever letting the kernel follow a link: each name is opened with O_NOFOLLOW
// relative to the folder before it, and a link met on the way is judged by the
// link rule, read, and its target walked in the same way.
// A link at the end is followed too, so that the link stays a link and the file
// it points to gets the content. The end may not exist yet (a new file, a
// dangling link). Throws SaveError: ENOENT or ENOTDIR for a missing or wrong
// folder on the way, ELOOP past 40 links, EACCES for a link that may not be
// followed (LinkNotFollowed) or a folder that may not be searched, EISDIR where
// the name ends in a folder.
//
// The rule for links, kept here whatever the kernel's protected_symlinks says,
// since the links are read here and not by the kernel: a link that belongs to
// neither this process's user nor root is followed only in a folder that nobody
// but this process's user (and root) may write to. Whoever else may write to
// the folder (its group, everybody, or an owner who is another user, a sticky
// bit or not) could have planted the link there, and a download would then
// replace any file that the operator may write. The kernel's own rule covers
// sticky world-writable folders alone, and trusts the folder's owner. It holds
// for every link on the path, a link to a folder as much as a link to the file.
FolderEntry WalkToEntry(const std::string& fileName);

// Whether somebody other than this process's user and root may write to the
// folder: its group or everybody by its mode (a POSIX ACL that lets a named user
// write shows in the group bits), or its owner who is another user.
bool OthersMayWriteTo(const struct stat& folder);

} // namespace datafile
