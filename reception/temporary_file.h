// The new content of a file while it waits to be put in place: a file in the
// target's folder, unnamed where the file system allows.
#pragma once

#include "unique_fd.h"

#include <string>

namespace datafile {

// Wherever the file system allows, the file is unnamed (O_TMPFILE) and gets a
// name only at the moment it is put in place: a program that dies meanwhile, by
// any signal, a size limit or a power cut, leaves nothing behind. Elsewhere it
// is a hidden file ".<base>.XXXXXX" beside the target, removed on every way out
// that the program lives through. Every step is taken relative to the folder's
// descriptor, so the file stays in the folder that was walked to whatever
// becomes of its name, and a target path as long as the system accepts never
// makes a longer one.
class TemporaryFile {
public:
    // A file in folder (a descriptor, duplicated here), beside the entry base.
    // Mode 0666 goes through the umask (and any default ACL of the folder)
    // exactly as for a plainly created file. Throws SaveError.
    TemporaryFile(int folder, const std::string& folderPath, const std::string& base);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Removes a named file that was not put in place.
    ~TemporaryFile();

    int fd() const { return fd_.get(); }

    // Closes the file and removes a named one that was not put in place; false
    // where the removal failed (the file is then still there, under Describe()).
    // The destructor does the same, silently.
    bool Remove();
    std::string Describe() const;

    // A named file is closed as soon as it is complete: close() may be the first
    // to report that the data did not reach the file (NFS, quotas). The
    // descriptor is gone whatever it reports, and after a successful fsync an
    // EINTR loses nothing. An unnamed file stays open until it is named.
    void Finish();

    // Puts the file in place of the entry base of the folder, in one step. A
    // target that is not there yet gets the unnamed file's first name, which
    // cannot replace anything; otherwise the file is named beside it first and
    // renamed over it.
    void PutInPlace(bool targetExists);

private:
    int LinkUnnamed(const std::string& name);
    void NameUnnamed();
    void CloseAfterNaming(const std::string& name);
    bool OpenNamed();

    std::string folderPath_;
    std::string base_;
    std::string stem_;
    UniqueFd folder_;
    UniqueFd fd_;
    bool unnamed_ = false;
    std::string name_; // the file's name in the folder while it has one of its own
};

} // namespace datafile
