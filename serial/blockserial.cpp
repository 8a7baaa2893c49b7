#include "blockserial.h"

#include "bounded_close.h"
#include "kernel_termios2.h"
#include "system_error_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <type_traits>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Milliseconds left until deadline, rounded up so that a wait never ends early.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1LL << 30));
}

// Raises or lowers DTR and RTS. Returns 0 or an errno. A pseudo-terminal has no
// modem lines and refuses the request; the port works without them, so that counts
// as done.
int ChangeModemLines(int fd, unsigned long request) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, request, &lines) == 0 || errno == ENOTTY || errno == EINVAL)
        return 0;
    return errno;
}

// blockserial.h names the flags' type without <termios.h>.
static_assert(std::is_same_v<tcflag_t, unsigned int>);

struct CharacterSize {
    int dataBits;
    tcflag_t flag;
};
constexpr CharacterSize CharacterSizes[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

struct Parity {
    char letter; // upper case; the lower-case letter means the same
    tcflag_t flags;
};
constexpr Parity Parities[] = {
    {'N', 0},
    {'O', PARENB | PARODD},
    {'E', PARENB},
    {'M', PARENB | PARODD | CMSPAR}, // mark: the parity bit always 1
    {'S', PARENB | CMSPAR},          // space: always 0
};

// The control flags of a character frame: its size and parity; none for a size
// or a parity letter that the port does not know.
std::optional<tcflag_t> FrameFlags(int dataBits, char parity) {
    const auto size =
        std::find_if(std::begin(CharacterSizes), std::end(CharacterSizes),
                     [&](const CharacterSize& row) { return row.dataBits == dataBits; });
    const char upper =
        parity >= 'a' && parity <= 'z' ? static_cast<char>(parity - 'a' + 'A') : parity;
    const auto mode = std::find_if(std::begin(Parities), std::end(Parities),
                                   [&](const Parity& row) { return row.letter == upper; });
    if (size == std::end(CharacterSizes) || mode == std::end(Parities))
        return std::nullopt;
    return size->flag | mode->flags;
}

} // namespace

TBlockSerial::TBlockSerial() = default;

TBlockSerial::~TBlockSerial() {
    if (IsOpen())
        Close();
}

void TBlockSerial::SetError(int code) {
    lastError_ = code;
    lastFailure_ = {};
    switch (code) {
    case 0:
        lastErrorDescription_ = "OK";
        break;
    case ErrorAlreadyOwned:
        lastErrorDescription_ = "Port owned by other process";
        break;
    case ErrorNotConnected:
        lastErrorDescription_ = "Instance not yet connected";
        break;
    default:
        lastErrorDescription_ = SystemErrorText(code);
        break;
    }
}

void TBlockSerial::SetOpenError(int code, const std::string& devicePath) {
    SetError(code);
    lastFailure_.step = SerialFailure::Step::Open;
    lastFailure_.devicePath = devicePath;
    lastFailure_.judgement = JudgePortError(code, devicePath, LockDirectory);
}

bool TBlockSerial::TakeLockFile(const std::string& devicePath) {
    switch (lockFile_.Take(devicePath, LockDirectory, IgnoreForeignLock)) {
    case PortLockFile::Outcome::Taken:
    case PortLockFile::Outcome::WithoutOne:
        return true;
    case PortLockFile::Outcome::Refused:
        SetError(ErrorAlreadyOwned);
        lastFailure_.step = SerialFailure::Step::Open;
        lastFailure_.devicePath = devicePath;
        lastFailure_.judgement = JudgeLockRefusal(ErrorAlreadyOwned, devicePath, LockDirectory);
        return false;
    case PortLockFile::Outcome::InUse:
        SetOpenError(EBUSY, devicePath);
        return false;
    }
    return false;
}

void TBlockSerial::PutBackWhatOpenFound(int fd) {
    // Only once this object has written settings: a port that it merely opened
    // keeps whatever somebody else set meanwhile. Best effort; the port is
    // released all the same.
    if (settingsFound_ && settingsWritten_) {
        LineSettings now;
        if (ReadLineSettings(fd, now) != 0 || !SameLineSettings(now, foundSettings_))
            WriteLineSettings(fd, foundSettings_);
    }
    if (lowLatencySet_)
        ReleaseLowLatency(fd);
    // Linux keeps this mark while any descriptor of the port stays open.
    if (exclusiveSet_)
        ::ioctl(fd, TIOCNXCL);
    settingsFound_ = settingsWritten_ = lowLatencySet_ = exclusiveSet_ = false;
}

void TBlockSerial::SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    nonBlocking_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void TBlockSerial::Open(const std::string& devicePath) {
    if (IsOpen())
        Close();

    if (LinuxLock && !TakeLockFile(devicePath))
        return;

    // O_NONBLOCK keeps open from waiting for carrier on a port whose CLOCAL is off.
    UniqueFd device(::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    const int error = device.valid() ? TakeOver(device.get()) : errno;
    if (error != 0) {
        if (device.valid())
            PutBackWhatOpenFound(device.get());
        device.reset();
        lockFile_.Release();
        SetOpenError(error, devicePath);
        return;
    }

    fd_ = std::move(device);
    int rate = 0;
    rate_ = ReadRate(fd_.get(), rate) == 0 ? rate : 0;
    ClearError();
}

int TBlockSerial::TakeOver(int fd) {
    // Before anything touches the port: another download, or a probe of another
    // instance, must not change its settings or send it a byte. The lock goes
    // with the descriptor, however this process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    if (Exclusive) {
        // Also keeps out programs that know nothing of locks; root is not kept
        // out. A port already set so by somebody else stays so.
        int exclusive = 0;
        exclusiveSet_ =
            ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 0 && ::ioctl(fd, TIOCEXCL) == 0;
    }
    settingsFound_ = ReadLineSettings(fd, foundSettings_) == 0;
    settingsWritten_ = false;
    // Only shortens the delay before received bytes become readable; drivers
    // without the option (ptys among them) refuse it.
    RequestLowLatency(fd, lowLatencySet_);
    if (const int error = ChangeModemLines(fd, TIOCMBIS); error != 0)
        return error;
    return ::tcflush(fd, TCIOFLUSH) != 0 ? errno : 0;
}

void TBlockSerial::Configure(int baudRate, int dataBits, char parity, int stopBits,
                             bool softwareFlow, bool hardwareFlow) {
    if (!IsOpen()) {
        SetError(EBADF);
        return;
    }
    const std::optional<tcflag_t> frame = FrameFlags(dataBits, parity);
    // The terminal interface knows one or two stop bits; one and a half is what
    // UARTs send for "two" at five data bits, so code 1 is taken as two.
    if (!frame || stopBits < 0 || stopBits > 2 || baudRate <= 0) {
        SetError(EINVAL);
        return;
    }
    tcflag_t control = *frame;
    if (stopBits != 0)
        control |= CSTOPB;
    if (hardwareFlow)
        control |= CRTSCTS;
    if (const int error = WriteRawSettings(control, softwareFlow); error != 0) {
        SetError(error);
        return;
    }
    ApplyRate(baudRate);
}

int TBlockSerial::WriteRawSettings(tcflag_t control, bool softwareFlow) {
    const int fd = fd_.get();
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return errno;

    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (softwareFlow)
        settings.c_iflag |= IXON | IXOFF | IXANY;
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    settings.c_cflag |= CREAD | CLOCAL | HUPCL | control;

    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;

    // From here on the port differs from what Open found, even if a step fails.
    settingsWritten_ = true;
    return ::tcsetattr(fd, TCSANOW, &settings) != 0 ? errno : 0;
}

void TBlockSerial::ApplyRate(int baudRate) {
    const int fd = fd_.get();
    // <termios.h> can only express the fixed rate codes, so the rate goes through
    // the kernel's own interface, which takes any rate.
    int error = SetCustomRate(fd, baudRate);
    int actual = 0;
    const int readError = ReadRate(fd, actual);
    rate_ = readError == 0 ? actual : 0;
    if (error == 0)
        error = readError;
    if (error != 0) {
        SetError(error);
        return;
    }
    // Drivers may put another rate in place of one they cannot make; the instrument
    // would then see garbage, so anything but the exact rate is a failure. Only the
    // rate is checked: a pty, for one, forces 8 data bits and no parity.
    // A UART reads back the rate it was given but runs at what its divisor makes;
    // a character's last bit is sampled wrongly beyond about 2 %.
    const int running = PredictHardwareRate(fd, actual);
    if (std::abs(static_cast<long long>(running) - baudRate) * 50 > baudRate) {
        SetError(EINVAL);
        lastFailure_.step = SerialFailure::Step::ImpossibleRate;
        lastFailure_.rate = baudRate;
        lastFailure_.runningRate = running;
        return;
    }
    ClearError();
}

std::size_t TBlockSerial::SendString(const std::string& data) {
    if (!IsOpen()) {
        SetError(ErrorNotConnected);
        return 0;
    }
    const int fd = fd_.get();
    // A blocking write waits for all of its bytes however long the device takes.
    // With a limit the descriptor goes to non-blocking mode, once, and stays so:
    // a write that the line takes at once costs one call, and only one that would
    // block waits, in poll, which can give up.
    const bool limited = SendTimeoutMs >= 0;
    if (limited && !nonBlocking_)
        SetNonBlocking(fd);
    Clock::time_point deadline{};
    bool deadlineSet = false;
    std::size_t written = 0;
    int error = 0;
    while (written < data.size()) {
        const ssize_t result = ::write(fd, data.data() + written, data.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && errno != EAGAIN) {
            error = errno;
            break;
        }
        if (limited && !deadlineSet) {
            deadline = Clock::now() + milliseconds(SendTimeoutMs);
            deadlineSet = true;
        }
        pollfd room{fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, limited ? RemainingMs(deadline) : -1);
        if (ready == 0) {
            error = ETIMEDOUT;
            break;
        }
        if (ready < 0 && errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error != 0)
        SetError(error);
    else
        ClearError();
    return written;
}

bool TBlockSerial::WaitForData(int timeoutMs) {
    if (!IsOpen()) {
        SetError(ErrorNotConnected);
        return false;
    }

    const Clock::time_point deadline = Clock::now() + milliseconds(std::max(timeoutMs, 0));
    pollfd request{fd_.get(), POLLIN, 0};
    int ready = 0;
    for (;;) {
        ready = ::poll(&request, 1, timeoutMs < 0 ? -1 : RemainingMs(deadline));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0) {
        SetError(errno);
        return false;
    }
    if (ready == 0) {
        SetError(ETIMEDOUT);
        return false;
    }
    if (request.revents & POLLNVAL) {
        SetError(EBADF);
        return false;
    }
    if (request.revents & (POLLHUP | POLLERR)) {
        // A hung-up port reports itself readable for ever; treating that as data
        // would make a receive loop spin. Bytes that arrived before the hang-up and
        // are still there must be read first, though.
        int waiting = 0;
        if ((request.revents & POLLIN) && ::ioctl(fd_.get(), FIONREAD, &waiting) == 0 &&
            waiting > 0) {
            ClearError();
            return true;
        }
        SetError(EIO);
        return false;
    }
    ClearError();
    return true;
}

int TBlockSerial::WaitingBytes() {
    if (!IsOpen()) {
        SetError(ErrorNotConnected);
        return 0;
    }
    int waiting = 0;
    if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0) {
        SetError(errno);
        return 0;
    }
    ClearError();
    return waiting;
}

int TBlockSerial::Read(void* buffer, int length) {
    if (!IsOpen()) {
        SetError(ErrorNotConnected);
        return 0;
    }
    // With VMIN 1 a read of nothing would still block until a byte arrives.
    if (length <= 0 || buffer == nullptr) {
        ClearError();
        return 0;
    }
    const int fd = fd_.get();
    ssize_t result = 0;
    for (;;) {
        result = ::read(fd, buffer, static_cast<std::size_t>(length));
        if (result >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            SetError(errno);
            return 0;
        }
        // A limited send has left the descriptor non-blocking; wait for a byte as
        // a blocking read would.
        pollfd input{fd, POLLIN, 0};
        if (::poll(&input, 1, -1) < 0 && errno != EINTR) {
            SetError(errno);
            return 0;
        }
    }
    // In raw mode with VMIN 1 only a hang-up ends a read with no bytes.
    if (result == 0)
        SetError(EIO);
    else
        ClearError();
    return static_cast<int>(result);
}

bool TBlockSerial::DrainOutput(int maxWaitMs) {
    if (!IsOpen()) {
        SetError(ErrorNotConnected);
        return false;
    }
    // tcdrain has no time limit of its own and can block for as long as CTS stays
    // low, so the queue is polled instead.
    const Clock::time_point deadline = Clock::now() + milliseconds(std::max(maxWaitMs, 0));
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0) {
            SetError(errno);
            return false;
        }
        if (queued <= 0) {
            // The driver's queue can be empty while the UART is still shifting out
            // the bytes in its FIFO, which closing the port would cut short. Drivers
            // that cannot tell (ptys, USB adapters) refuse the question.
            unsigned int lineStatus = 0;
            if (::ioctl(fd_.get(), TIOCSERGETLSR, &lineStatus) != 0 ||
                (lineStatus & TIOCSER_TEMT)) {
                ClearError();
                return true;
            }
        }
        const int left = RemainingMs(deadline);
        if (left <= 0) {
            SetError(ETIMEDOUT);
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
}

void TBlockSerial::Close() {
    if (!IsOpen()) {
        ClearError();
        return;
    }
    const int fd = fd_.get();
    // Output still queued makes the kernel's close wait for it, up to 30 seconds by
    // default and for ever while CTS holds it back; discard it instead. The output
    // side is flushed only when the driver reports bytes queued: a pty reports none,
    // and flushing it throws away bytes already written but not yet handed to the
    // other end, such as the last echo of a transfer.
    int queued = 0;
    const bool outputQueued = ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued > 0;
    ::tcflush(fd, outputQueued ? TCIOFLUSH : TCIFLUSH);
    // After the flush: a byte that CTS holds back would otherwise leave as soon as
    // the old settings turn flow control off, at the old rate.
    PutBackWhatOpenFound(fd);
    // A failure here changes nothing: the port is released all the same.
    ChangeModemLines(fd, TIOCMBIC);
    // Non-blocking mode keeps a driver that looks at the file mode from sleeping
    // in close. The flush leaves most drivers nothing to wait for, but not all: a
    // USB device that takes no data keeps the bytes already handed to the
    // controller (cdc-acm counts them as queued, and no flush reaches them), and the
    // kernel's close would wait up to the port's closing_wait for them.
    if (!nonBlocking_)
        SetNonBlocking(fd);
    const int error = CloseWithin(fd_.release(), milliseconds(CloseLimitMs));
    nonBlocking_ = false;
    lockFile_.Release();
    rate_ = 0;
    SetError(error);
}
