// The lock-file reader on any bytes, as another program (or another user)
// may leave them in the lock folder: the bytes are put in a lock file, read
// back by ReadLockOwner and ExamineLockFile, and checked against a model of the
// two forms: text (digits, blanks and line feeds only, one number with blanks
// around it, at most INT_MAX) and binary (four bytes that are not such text, a
// positive native int). Anything else, and anything of 65 bytes or more, holds
// no process id.
#include "fuzz_check.h"
#include "lock_file_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n';
}

int ModelOwner(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size >= 65)
        return 0;
    bool text = true;
    for (std::size_t i = 0; i < size; ++i)
        text = text && (IsBlank(data[i]) || (data[i] >= '0' && data[i] <= '9'));
    if (text) {
        std::size_t first = 0;
        std::size_t last = size;
        while (first < last && IsBlank(data[first]))
            ++first;
        while (last > first && IsBlank(data[last - 1]))
            --last;
        if (first == last)
            return 0;
        unsigned long long value = 0;
        for (std::size_t i = first; i < last; ++i) {
            if (IsBlank(data[i]))
                return 0; // two numbers
            value = value * 10 + (data[i] - '0');
            if (value > INT_MAX)
                return 0;
        }
        return static_cast<int>(value);
    }
    if (size != 4)
        return 0;
    std::int32_t binary = 0;
    std::memcpy(&binary, data, sizeof binary);
    return binary > 0 ? binary : 0;
}

// A lock folder of its own under TMPDIR, made once; the file is rewritten in
// place for every input.
struct LockFolder {
    std::string folder;
    std::string path;
    int fd = -1;

    LockFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/lockfuzz.XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        folder = pattern;
        path = folder + "/LCK..ttyUSB0";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FUZZ_CHECK(fd >= 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LockFolder lock;
    FUZZ_CHECK(::ftruncate(lock.fd, 0) == 0);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n =
            ::pwrite(lock.fd, data + written, size - written, static_cast<off_t>(written));
        FUZZ_CHECK(n > 0);
        written += static_cast<std::size_t>(n);
    }

    const int expected = ModelOwner(data, size);
    FUZZ_CHECK(ReadLockOwner(lock.path) == expected);
    const LockOwner owner = ExamineLockFile(lock.path);
    FUZZ_CHECK(owner.pid == expected);
    FUZZ_CHECK((owner.state == LockOwnerState::NoProcessId) == (expected == 0));
    // The port's lock: the same file, found under the name of the device given.
    FUZZ_CHECK(ExaminePortLock("/nonexistent/ttyUSB0", lock.folder).pid == expected);
    return 0;
}
