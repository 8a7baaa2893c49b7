// A file system without unnamed files, for a child process: from the call on,
// every open() or openat() of the process with O_TMPFILE fails with EOPNOTSUPP,
// as on a file system that has none (FAT, older NFS, overlayfs before 6.6), or
// with the error given, as a system-call filter of a container may refuse it
// (EPERM, ENOSYS).
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

// The number of open(); architectures of newer ABIs (arm64 among them) have
// openat() alone, and no system call has this number.
#ifdef __NR_open
constexpr unsigned OpenSystemCall = __NR_open;
#else
constexpr unsigned OpenSystemCall = ~0U;
#endif

// Returns false where the filter cannot be installed.
inline bool RefuseTmpfile(int error = EOPNOTSUPP) {
    // The bit of its own: glibc's O_TMPFILE includes O_DIRECTORY.
    constexpr unsigned Flag = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        // openat(dirfd, path, flags, mode): the flags are the third argument.
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, Flag, 3, 4),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OpenSystemCall, 0, 3),
        // open(path, flags, mode): the second.
        /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, Flag, 0, 1),
        /* 7 */
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        /* 8 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
