// The safe replace of a file: the new content waits complete, in a temporary
// file beside the target or in memory, until it is put in place in one step.
#pragma once

#include "unique_fd.h"

#include <memory>
#include <string>
#include <string_view>

namespace datafile {

class LineList;

// The new content of a file, complete and waiting for Replace() to put it in
// place. Until then nothing at fileName has changed, so the owner can still decide
// against it.
//
// Normally the content waits on disk in a temporary file in the target's folder,
// unnamed where the file system allows, which Replace() puts in place in one
// step: the file holds the new content completely or keeps what it held before.
// Renaming gives the file a new owner and needs a folder that takes new files,
// though; where the old file could not be kept so (a folder that takes no new
// files, another user's file, a group the process cannot give), the content
// waits in memory with the file open for writing, and Replace() overwrites the
// file in place: hard links see the new content. The space for it is reserved,
// and any part beyond the old end written, before the first old byte is
// overwritten, so that a full disk or a file-size limit leaves the old content
// whole; an I/O error later on leaves the file part new, part old.
class PreparedFile {
public:
    // Encodes the lines in Windows-1251, each followed by LF, and prepares them as
    // above; a temporary file is flushed to disk. A target that is a symbolic link
    // has the file it points to as its target, except another user's link in a
    // sticky directory that everybody may write to (EACCES, as the kernel's
    // protected-symlinks rule has it, for links to folders on the way as well);
    // an existing file that the process may not write is refused (EACCES, or
    // EROFS), as open() would refuse it, and so is an append-only or immutable
    // one (EPERM). Content larger than the file-size limit is refused before
    // anything is written (EFBIG). A replaced
    // file keeps its mode, a new one gets 0666 less the umask. Throws
    // std::system_error on failure, after removing any temporary file.
    // lines must stay as they are until Replace() has returned or the object is
    // gone: an in-place write keeps no copy of them.
    PreparedFile(const LineList& lines, const std::string& fileName);
    // The same for content that is the file's bytes already, under the same rule.
    PreparedFile(std::string_view content, const std::string& fileName);
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

    // Puts the content in place. Throws std::system_error; a temporary file then
    // still goes with the object.
    void Replace();
    // Makes a rename itself survive a power loss; best effort.
    void SyncDirectory();

private:
    class Temporary;
    friend void CheckReplaceable(const std::string& fileName);

    std::string target_;
    std::string directory_; // empty when written in place
    bool targetExists_ = false;
    std::unique_ptr<Temporary> temporary_; // null once replaced, or in place
    UniqueFd inPlaceFile_;                 // open only while an in-place write waits
    std::string_view content_;             // the content of an in-place write (the caller's)
};

// Prepares and replaces at once. Throws std::system_error on failure.
void WriteLineList(const LineList& lines, const std::string& fileName);

// Whether a download can be saved at fileName, found out before it runs: the
// links to it may be followed, it is no directory or special file, an existing
// file is one that the process may write, and its folder takes the temporary
// file (which is created and removed again) and has a free block, or, where the
// file will be written in place, the file opens for writing. Changes nothing.
// Throws std::system_error with the reason.
void CheckReplaceable(const std::string& fileName);

} // namespace datafile
