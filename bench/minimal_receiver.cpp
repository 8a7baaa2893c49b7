/*
 * Runs one download on the calling thread, as a strict sequence: raw mode, request byte, then a
 * loop that ends at EndMarker. Bytes go from a reused chunk vector into one growing Buffer and
 * reach the disk only after the last echo, so file writing delays no echo. Every early return
 * leaves ok false, while bytes and chunks still tell how far the reception got.
 */
#include "minimal_receiver.h"

#include "link_rule.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The buffer of a C receiver: realloc doubles it, which for a large block the
// C library does by moving pages (mremap), not by copying them.
struct Buffer {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    ~Buffer() { std::free(data); }
    // Capacity starts at 64 KiB and doubles until the bytes fit: with 60000 held, 16384 more need
    // 76384, so 65536 becomes 131072.
    bool Append(const char* bytes, std::size_t count) {
        if (size + count > capacity) {
            std::size_t grown = capacity == 0 ? 64 * 1024 : 2 * capacity;
            while (grown < size + count)
                grown *= 2;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and the destructor must still free it.
            char* moved = static_cast<char*>(std::realloc(data, grown));
            if (moved == nullptr)
                return false;
            data = moved;
            capacity = grown;
        }
        std::memcpy(data + size, bytes, count);
        size += count;
        return true;
    }
};

bool WriteFile(const std::string& path, const Buffer& buffer) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid())
        return false;
    // A write may take only part of the data, so the loop resumes after the bytes accepted.
    for (std::size_t done = 0; done < buffer.size;) {
        const ssize_t written = ::write(file.get(), buffer.data + done, buffer.size - done);
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return ::fsync(file.get()) == 0;
}

} // namespace

MinimalReceiverResult RunMinimalReceiver(const std::string& portPath, int timeoutMs,
                                         const std::string& outputPath) {
    MinimalReceiverResult result;
    const UniqueFd port(::open(portPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port.valid())
        return result;
    const int fd = port.get();
    termios raw{};
    if (::tcgetattr(fd, &raw) != 0)
        return result;
    ::cfmakeraw(&raw);
    // Raw mode must precede the request, or the terminal could hold the reply back until a line
    // end or alter its bytes.
    if (::tcsetattr(fd, TCSANOW, &raw) != 0)
        return result;

    if (::write(fd, &RequestByte, 1) != 1)
        return result;
    std::vector<char> chunk;
    Buffer kept;
    for (;;) {
        pollfd input{fd, POLLIN, 0};
        // The timeout starts afresh for each chunk, so it limits silence, not the whole download.
        if (::poll(&input, 1, timeoutMs) <= 0)
            return result;
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0)
            return result;
        // The vector never shrinks, so the scans below are bounded by read, not by its size.
        if (chunk.size() < static_cast<std::size_t>(waiting))
            chunk.resize(static_cast<std::size_t>(waiting));
        const ssize_t read = ::read(fd, chunk.data(), static_cast<std::size_t>(waiting));
        if (read <= 0)
            return result;
        result.bytes += static_cast<std::size_t>(read);
        ++result.chunks;
        // The data end at the first control byte; the instrument ends its
        // blocks with one, so the echo is the last byte of the chunk.
        std::size_t data = 0;
        while (data < static_cast<std::size_t>(read) && chunk[data] != BlockMarker &&
               chunk[data] != EndMarker)
            ++data;
        if (!kept.Append(chunk.data(), data))
            return result;
        char control = 0;
        for (ssize_t i = read - 1; i >= 0 && control == 0; --i)
            if (chunk[i] == BlockMarker || chunk[i] == EndMarker)
                control = chunk[i];
        // Without a marker the whole chunk was kept and the block continues in the next one, so no
        // echo is due.
        if (control == 0)
            continue;
        if (::write(fd, &control, 1) != 1)
            return result;
        if (control == EndMarker)
            break;
    }
    result.kept = kept.size;
    result.ok = WriteFile(outputPath, kept);
    return result;
}
