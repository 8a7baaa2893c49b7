// System calls refused as a file system, a failing medium or a filter of the
// system would refuse them, for a child process: from the call on, every call
// of the given system calls by the calling thread, and by the threads it starts
// later, fails with the given error. Installed on one thread of a running
// program (a worker's step hook), it refuses them to that thread alone.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

struct RefusedCall {
    long number;             // __NR_...
    int error;               // errno that the call returns
    int argument;            // -1: every call; else only calls whose argument this is (0..5) ...
    std::uint64_t value = 0; // ... equals value
};

// Returns false where the filter cannot be installed.
inline bool RefuseSystemCalls(std::initializer_list<RefusedCall> calls) {
    std::vector<sock_filter> filter;
    for (const RefusedCall& call : calls) {
        const auto number = static_cast<std::uint32_t>(call.number);
        const auto result =
            SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA);
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (call.argument < 0) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, result));
            continue;
        }
        // The argument's two halves, low first (a little-endian machine's order).
        const auto at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                                   sizeof(std::uint64_t) * call.argument);
        const auto low = static_cast<std::uint32_t>(call.value);
        const auto high = static_cast<std::uint32_t>(call.value >> 32);
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 5));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at + 4));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, result));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
