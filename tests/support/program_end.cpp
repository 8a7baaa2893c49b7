/*
 * Plays the receiving program on a terminal line: a block of data ends with '^' or '$', and that
 * byte is sent back as the answer. Download drives the whole exchange through ReadFrame, which
 * gathers chunks from ReadFor until a marker closes the block. ReadFor and ReadAndEchoUntilHangUp
 * wait in poll against a steady-clock deadline, since the descriptor is opened non-blocking.
 */
#include "program_end.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

bool IsControl(char byte) {
    return byte == '^' || byte == '$';
}

// Rounds down, so with 0.9 ms left this gives 0 and the callers stop.
int MillisecondsLeft(Clock::time_point deadline) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

} // namespace

ProgramEnd::ProgramEnd(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios settings{};
    if (fd_.valid() && ::tcgetattr(fd_.get(), &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(fd_.get(), TCSANOW, &settings);
    }
}

bool ProgramEnd::Send(const std::string& bytes) {
    return ::write(fd_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string ProgramEnd::ReadFrame(int timeoutMs) {
    std::string frame;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (frame.empty() || !IsControl(frame.back())) {
        const int left = MillisecondsLeft(deadline);
        if (left <= 0)
            return {};
        // One chunk at a time, so that the marker is noticed as soon as it comes: "ab" then "c^"
        // gives "abc^". A time-out here drops the part already gathered.
        std::string chunk = ReadFor(left, true);
        if (chunk.empty())
            return {};
        frame += chunk;
    }
    return frame;
}

std::string ProgramEnd::ReadFor(int timeoutMs, bool firstChunkOnly) {
    std::string bytes;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left <= 0)
            return bytes;
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, left) <= 0)
            continue;
        // Stored before the POLLIN test, so that after a hang-up without data the caller still
        // finds POLLHUP in LastEvents(); a plain time-out leaves the old value.
        lastEvents_ = entry.revents;
        if (!(entry.revents & POLLIN))
            return bytes;
        char buffer[4096];
        const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (firstChunkOnly)
            return bytes;
    }
}

std::string ProgramEnd::ReadAndEchoUntilHangUp(int timeoutMs, bool& hungUp) {
    std::string bytes;
    hungUp = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        if (entry.revents & POLLHUP) {
            hungUp = true;
            // A hung-up tty still reports POLLIN, but its data are gone.
            return bytes;
        }
        char buffer[4096];
        const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
        if (count <= 0)
            continue;
        const std::string chunk(buffer, static_cast<std::size_t>(count));
        bytes += chunk;
        if (IsControl(chunk.back()))
            Send(chunk.substr(chunk.size() - 1));
    }
    return bytes;
}

std::string ProgramEnd::Download() {
    if (!IsOpen() || !Send("1"))
        return "<no line>";
    std::string data;
    for (;;) {
        const std::string frame = ReadFrame();
        if (frame.empty())
            return data + "<time-out>";
        data += frame.substr(0, frame.size() - 1);
        // The echo goes out before the '$' test, so the last block is answered too: "ab^" and "c$"
        // return "abc" and send back '^', then '$'.
        Send(frame.substr(frame.size() - 1));
        if (frame.back() == '$')
            return data;
    }
}
