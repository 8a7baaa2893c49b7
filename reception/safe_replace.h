// The safe replace of a file: the new content waits complete, in a temporary
// file beside the target or in memory, until it is put in place in one step.
#pragma once

#include "save_error.h"
#include "unique_fd.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace datafile {

class LineList;
class TemporaryFile;
struct ReplacePlan;

// What a file replaced by rename did not keep of the old one. A replaced file
// keeps the old file's owner, group, mode and every extended attribute (its
// POSIX ACL among them); a file written in place is the old file and keeps all
// of it. Where the file system or the process's rights refuse a part, the save
// goes ahead all the same and the part is named here, for the operator to hear.
struct NotKept {
    bool owner = false;             // the owner or group (a change of owner refused)
    bool mode = false;              // the mode bits did not end as they were
    bool accessControlList = false; // the POSIX ACL (system.posix_acl_access)
    bool unreadAttributes = false;  // the old file's attributes could not be read: none copied
    std::vector<std::string> extendedAttributes; // the names of the others not copied

    bool Any() const {
        return owner || mode || accessControlList || unreadAttributes ||
               !extendedAttributes.empty();
    }
};

// A failed save that left more than its reason to tell: the old file, written
// in place, was being overwritten when it failed (it may now be part new, part
// old), or a temporary file could not be removed again (a failing medium).
class SaveFailure : public SaveError {
public:
    SaveFailure(const SaveError& cause, std::string overwritten, std::string leftBehind)
        : SaveError(cause), overwritten_(std::move(overwritten)),
          leftBehind_(std::move(leftBehind)) {}

    // The old file that was being overwritten in place; empty when none was.
    const std::string& Overwritten() const { return overwritten_; }
    // The temporary file that is still there; empty when none is.
    const std::string& LeftBehind() const { return leftBehind_; }

private:
    std::string overwritten_;
    std::string leftBehind_;
};

// The new content of a file, complete and waiting for Replace() to put it in
// place. Until then nothing at fileName has changed, so the owner can still decide
// against it.
//
// Every step works in the folder that the name was walked to (path_walk.h): a
// folder or a target renamed, swapped or replaced by a link or a FIFO meanwhile
// never makes the save write anywhere else or wait; a target that is no longer
// the file that was judged fails the save (ESTALE) and is left as it is.
//
// Normally the content waits on disk in a temporary file in the target's folder,
// unnamed where the file system allows, which Replace() puts in place in one
// step: the file holds the new content completely or keeps what it held before.
// Renaming gives the file a new owner and needs a folder that takes new files,
// though; where the old file could not be kept so (a folder that takes no new
// files, another user's file, a group the process cannot give), the content
// waits in memory with the file open for writing, and Replace() overwrites the
// file in place: hard links see the new content, and so a file with other
// links is written in place only where they can be the operator's own (see
// PlanReplacement). The space for it is reserved,
// and any part beyond the old end written, before the first old byte is
// overwritten, so that a full disk or a file-size limit leaves the old content
// whole; an I/O error later on leaves the file part new, part old, and the
// failure says so (SaveFailure).
class PreparedFile {
public:
    // Encodes the lines in Windows-1251, each followed by LF, and prepares them as
    // above; a temporary file is flushed to disk. A target that is a symbolic link
    // has the file it points to as its target, except another user's link in a
    // folder that others may write to (EACCES, by the link rule of path_walk.h,
    // for links to folders on the way as well); an existing file that the process may not write is
    // refused (EACCES, or EROFS), as open() would refuse it, and so is an append-only or immutable
    // one (EPERM). Content larger than the file-size limit is refused before
    // anything is written (EFBIG). A replaced file keeps its owner, mode and
    // attributes as far as NotKeptOfTheOldFile() does not say otherwise, a new one gets 0666
    // less the umask (and the folder's default ACL). Throws SaveError on
    // failure, after removing any temporary file (a SaveFailure naming it
    // where it could not be removed).
    // lines must stay as they are until Replace() has returned or the object is
    // gone: an in-place write keeps no copy of them.
    PreparedFile(const LineList& lines, const std::string& fileName);
    // The same for content that is the file's bytes already, at a target
    // planned already (PlanReplacement, replace_plan.h): a test can change the
    // folder between the plan and the preparation.
    PreparedFile(std::string_view content, ReplacePlan&& plan);
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

    // Puts the content in place. Throws SaveError, a SaveFailure where
    // the old file was being overwritten in place or a temporary file could not
    // be removed; a temporary file then still goes with the object.
    void Replace();
    // Makes a rename itself survive a power loss; best effort.
    void SyncDirectory();

    // What the new file will not keep of the old one; known once the object is
    // made, and true of the file once Replace() has returned.
    const NotKept& NotKeptOfTheOldFile() const { return notKept_; }

private:
    std::string target_;
    UniqueFd folder_; // the target's folder; not held when written in place
    bool targetExists_ = false;
    std::unique_ptr<TemporaryFile> temporary_; // null once replaced, or in place
    UniqueFd inPlaceFile_;                     // open only while an in-place write waits
    std::string_view content_;                 // the content of an in-place write (the caller's)
    NotKept notKept_;
};

// Whether a download can be saved at fileName, found out before it runs: the
// links to it may be followed, it is no directory or special file, an existing
// file is one that the process may write, and its folder takes the temporary
// file (which is created and removed again) and has a free block, or, where the
// file will be written in place, the file opens for writing. Changes nothing.
// Throws SaveError with the reason.
void CheckReplaceable(const std::string& fileName);
// The same for a target planned already.
void CheckReplaceable(const ReplacePlan& plan);

} // namespace datafile
