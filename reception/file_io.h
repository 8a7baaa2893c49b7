// Plain I/O for the save: errors as exceptions, whole writes, flushes, and the
// limits that a write must fit under.
#pragma once

#include "save_error.h"

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace datafile {

// Writes size bytes at offset. A failure throws, and leaves what was written.
void WriteAllAt(int fd, const char* data, std::size_t size, off_t offset, const std::string& path);

// fsync, retried on EINTR; a failure throws.
void SyncFile(int fd, const std::string& path);

// Makes the folder's entries survive a power loss; best effort, since the data
// are safe in the file already and some file systems refuse to sync a folder.
void SyncFolder(int folder);

// A file of size bytes must fit under the process's file-size limit: a write
// past it fails part-way (EFBIG), and overwriting old bytes past it fails as
// well, so the limit is checked before anything is written.
void CheckSizeLimit(std::uint64_t size, const std::string& path);

// Blocks of the file system that this process may still fill: root may use
// those kept back for it. -1 when the file system does not say.
long long AvailableBlocks(const struct statvfs& status);

} // namespace datafile
