// Reading one lock file by its path, for the tests and the fuzz target; the
// serial layer itself looks at a port's lock file (ExaminePortLock).
#pragma once

#include "lock_file.h"

// The process id that a lock file holds. Bytes that are all digits, blanks and
// line feeds are text, whatever their number ("123\n" is process 123); only four
// bytes that are not such text are the binary form. 0 when the file cannot be
// read or holds no process id.
int ReadLockOwner(const std::string& lockPath);

LockOwner ExamineLockFile(const std::string& lockPath);
