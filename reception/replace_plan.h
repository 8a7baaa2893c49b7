// Where and how the new content of a file goes: by rename, or written in place
// where a rename could not keep the file; and the in-place write itself.
#pragma once

#include "path_walk.h"
#include "unique_fd.h"

#include <string>
#include <string_view>

namespace datafile {

struct ReplacePlan {
    FolderEntry entry; // the target: an entry of the folder walked to, past any links
    bool inPlace = false;
};

// Walks to the target (path_walk.h) and judges it: no folder, device or pipe
// (EISDIR, EINVAL), nothing on a file system of the kernel's such as /proc or
// /sys (EINVAL), a file that the process may write (EACCES, EROFS), neither
// append-only nor immutable (EPERM); and chooses between a rename and a write in
// place. A file with other hard links is written in place only when it is the
// operator's and in a folder nobody else may write to (EMLINK otherwise). Throws
// SaveError, at SaveStep::JudgeTarget where the target is refused.
ReplacePlan PlanReplacement(const std::string& fileName);

// The existing target, opened relative to its folder without following a link
// and without waiting (O_NONBLOCK, so that a FIFO put in its place cannot block),
// then checked to be the regular file that the plan judged (its st_dev and
// st_ino) before the flag is cleared. flags: O_WRONLY or O_RDONLY. Something
// else in its place is a swap: ESTALE, and nothing has been read or written.
UniqueFd OpenCheckedTarget(const ReplacePlan& plan, int flags);

// A file system with no block left takes no new file of any size; found before
// the instrument is asked for anything rather than after the transfer.
void CheckFreeBlock(const ReplacePlan& plan);

// Puts content into the open file fd in place of what it holds, in the order that
// its name says, so that whatever can be foreseen to fail does so while the old
// content is still whole:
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
// overwriting is set once the old content may have changed (step 4 begun, or
// the cut back after step 3 failed), so that a failure can say so.
void ReserveExtendThenOverwrite(int fd, std::string_view content, const std::string& path,
                                bool& overwriting);

} // namespace datafile
