#include "minimal_receiver.h"

#include "link_rule.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

MinimalReceiverResult RunMinimalReceiver(const std::string& portPath, int timeoutMs) {
    MinimalReceiverResult result;
    const UniqueFd port(::open(portPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port.valid())
        return result;
    const int fd = port.get();
    termios raw{};
    if (::tcgetattr(fd, &raw) != 0)
        return result;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0)
        return result;

    if (::write(fd, &RequestByte, 1) != 1)
        return result;
    std::vector<char> chunk;
    for (;;) {
        pollfd input{fd, POLLIN, 0};
        if (::poll(&input, 1, timeoutMs) <= 0)
            return result;
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0)
            return result;
        if (chunk.size() < static_cast<std::size_t>(waiting))
            chunk.resize(static_cast<std::size_t>(waiting));
        const ssize_t read = ::read(fd, chunk.data(), static_cast<std::size_t>(waiting));
        if (read <= 0)
            return result;
        result.bytes += static_cast<std::size_t>(read);
        ++result.chunks;
        // The instrument ends its blocks with the control byte, so this search
        // stops at once.
        char control = 0;
        for (ssize_t i = read - 1; i >= 0 && control == 0; --i)
            if (chunk[i] == BlockMarker || chunk[i] == EndMarker)
                control = chunk[i];
        if (control == 0)
            continue;
        if (::write(fd, &control, 1) != 1)
            return result;
        if (control == EndMarker) {
            result.ok = true;
            return result;
        }
    }
}
