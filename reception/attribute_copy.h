// What a file replaced by a new one keeps of the old one: owner, group, mode,
// and every extended attribute, the POSIX ACL among them.
#pragma once

#include "safe_replace.h"

#include <sys/stat.h>

#include <string>

namespace datafile {

// Gives the new file to (a descriptor open for writing) what the old file has:
// its owner and group, then every extended attribute that from (a descriptor of
// the old file, open for reading) lists, then the old mode, which comes last so
// that an ACL's mask ends as the old group bits read (setting the ACL sets the
// group bits from its mask, and fchmod sets the mask from the group bits).
// What could not be kept is returned, a mode that cannot be set as well.
NotKept CopyOwnerModeAndAttributes(int from, const struct stat& old, int to);

} // namespace datafile
