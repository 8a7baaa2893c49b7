// portstate: what the guest's tests ask a serial driver directly.
//   portstate show DEV          modem lines, UART type, baud_base, low-latency flag
//   portstate hold DEV          with RTS/CTS flow control on, hands the driver one
//                               byte and says after 500 ms whether the line took it
//   portstate lowlatency DEV 0|1
//   portstate spdhi DEV 0|1     the old alias that makes the driver run 57600 bit/s
//                               whenever 38400 is asked
//   portstate closingwait DEV CS  how long the driver's close waits for output to
//                               drain, in hundredths of a second (default 3000)
//   portstate counts DEV        the driver's counters since boot: bytes it took from
//                               the hardware, and the losses it noticed
//   portstate strand DEV STEPS  hands the driver one byte, says after 300 ms how
//                               much output is still queued, then takes the steps
//                               given (comma-separated: block, flush, stop,
//                               signal) and closes; prints how long the close took
//   portstate now               monotonic clock in milliseconds
//   portstate lastsector FILE   the 512-byte sector of the device that holds the
//                               file's last byte (FIBMAP; root only)
// Every open is non-blocking and leaves the terminal settings alone, except hold,
// which flushes what it queued so that its own close never waits.
#include "system_error_text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int OpenPort(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        std::fprintf(stderr, "portstate: %s: %s\n", path, SystemErrorText(errno).c_str());
    return fd;
}

long long NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int Show(const char* path) {
    const int fd = OpenPort(path);
    if (fd < 0)
        return 1;
    int lines = 0;
    std::string text;
    if (::ioctl(fd, TIOCMGET, &lines) == 0) {
        const struct {
            int bit;
            const char* name;
        } names[] = {{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"},
                     {TIOCM_DSR, "DSR"}, {TIOCM_CD, "CD"},   {TIOCM_RI, "RI"}};
        for (const auto& name : names)
            if (lines & name.bit)
                text += std::string(text.empty() ? "" : ",") + name.name;
        if (text.empty())
            text = "none";
    } else {
        text = std::string("? (") + SystemErrorText(errno) + ")";
    }
    std::printf("lines=%s", text.c_str());
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0)
        std::printf(" type=%d baud_base=%d custom_divisor=%d low_latency=%d", info.type,
                    info.baud_base, info.custom_divisor, (info.flags & ASYNC_LOW_LATENCY) ? 1 : 0);
    std::printf("\n");
    ::close(fd);
    return 0;
}

int Hold(const char* path) {
    const int fd = OpenPort(path);
    if (fd < 0)
        return 1;
    termios settings{};
    ::tcgetattr(fd, &settings);
    termios held = settings;
    ::cfmakeraw(&held);
    held.c_cflag |= CRTSCTS | CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &held);
    const char byte = 0;
    const ssize_t written = ::write(fd, &byte, 1);
    ::usleep(500000);
    int queued = -1;
    ::ioctl(fd, TIOCOUTQ, &queued);
    std::printf("written=%zd queued_after_500ms=%d\n", written, queued);
    ::tcflush(fd, TCIOFLUSH);
    ::tcsetattr(fd, TCSANOW, &settings);
    ::close(fd);
    return 0;
}

void Nothing(int) {}

// What a close waits for when the device takes no data: each step is one way a
// program could try to keep its close short.
//   block   clear O_NONBLOCK first (the open is non-blocking)
//   flush   tcflush(TCIOFLUSH)
//   stop    tcflow(TCOOFF): the terminal layer flushes a stopped port at close
//   signal  a signal (with a handler, so not fatal) 100 ms into the close
int Strand(const char* path, const std::string& steps) {
    const auto has = [&](const char* step) { return steps.find(step) != std::string::npos; };
    const int fd = OpenPort(path);
    if (fd < 0)
        return 1;
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &settings);
    const char byte = 0;
    const ssize_t written = ::write(fd, &byte, 1);
    ::usleep(300000);
    int queued = -1;
    ::ioctl(fd, TIOCOUTQ, &queued);
    if (has("block"))
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (has("stop") && ::tcflow(fd, TCOOFF) != 0)
        std::printf("tcflow: %s\n", SystemErrorText(errno).c_str());
    if (has("flush"))
        ::tcflush(fd, TCIOFLUSH);
    int queuedAfterSteps = -1;
    ::ioctl(fd, TIOCOUTQ, &queuedAfterSteps);
    timer_t timer{};
    if (has("signal")) {
        struct sigaction action {};
        action.sa_handler = Nothing;
        ::sigaction(SIGALRM, &action, nullptr);
        ::timer_create(CLOCK_MONOTONIC, nullptr, &timer);
        itimerspec when{};
        when.it_value.tv_nsec = 100000000;
        ::timer_settime(timer, 0, &when, nullptr);
    }
    const long long start = NowMs();
    const int closed = ::close(fd);
    const int closeError = errno;
    const long long took = NowMs() - start;
    if (has("signal"))
        ::timer_delete(timer);
    std::printf("written=%zd queued=%d queued_after_steps=%d close=%s close_ms=%lld\n", written,
                queued, queuedAfterSteps, closed == 0 ? "ok" : SystemErrorText(closeError).c_str(),
                took);
    return 0;
}

// Reads the port's serial_struct, lets change alter it, and writes it back.
template <typename Change> int ChangeSerialInfo(const char* path, Change change) {
    const int fd = OpenPort(path);
    if (fd < 0)
        return 1;
    serial_struct info{};
    int result = ::ioctl(fd, TIOCGSERIAL, &info);
    if (result == 0) {
        change(info);
        result = ::ioctl(fd, TIOCSSERIAL, &info);
    }
    if (result != 0)
        std::fprintf(stderr, "portstate: %s: %s\n", path, SystemErrorText(errno).c_str());
    ::close(fd);
    return result == 0 ? 0 : 1;
}

int SetFlags(const char* path, int mask, int flags) {
    return ChangeSerialInfo(
        path, [&](serial_struct& info) { info.flags = (info.flags & ~mask) | flags; });
}

int ClosingWait(const char* path, int centiseconds) {
    return ChangeSerialInfo(path, [&](serial_struct& info) {
        info.closing_wait = static_cast<unsigned short>(centiseconds);
    });
}

// rx counts what the hardware handed the driver; overrun, what the hardware says
// it lost; buf_overrun, what the driver could not pass on to the terminal layer.
int Counts(const char* path) {
    const int fd = OpenPort(path);
    if (fd < 0)
        return 1;
    serial_icounter_struct counts{};
    const int result = ::ioctl(fd, TIOCGICOUNT, &counts);
    if (result == 0)
        std::printf("rx=%d tx=%d overrun=%d buf_overrun=%d frame=%d parity=%d brk=%d\n", counts.rx,
                    counts.tx, counts.overrun, counts.buf_overrun, counts.frame, counts.parity,
                    counts.brk);
    else
        std::fprintf(stderr, "portstate: %s: %s\n", path, SystemErrorText(errno).c_str());
    ::close(fd);
    return result == 0 ? 0 : 1;
}

// Where on its device the file's last byte lies: its block by the file system's
// own map, in 512-byte sectors.
int LastSector(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    struct stat status {};
    int blockSize = 0;
    if (fd < 0 || ::fstat(fd, &status) != 0 || ::ioctl(fd, FIGETBSZ, &blockSize) != 0 ||
        blockSize <= 0 || status.st_size == 0) {
        std::fprintf(stderr, "portstate: %s: %s\n", path,
                     status.st_size == 0 && fd >= 0 ? "empty" : SystemErrorText(errno).c_str());
        return 1;
    }
    int block = static_cast<int>((status.st_size - 1) / blockSize);
    const bool mapped = ::ioctl(fd, FIBMAP, &block) == 0 && block > 0;
    const int error = errno;
    ::close(fd);
    if (!mapped) {
        std::fprintf(stderr, "portstate: FIBMAP %s: %s\n", path,
                     block == 0 ? "not mapped" : SystemErrorText(error).c_str());
        return 1;
    }
    const long long sector = (static_cast<long long>(block) + 1) * (blockSize / 512) - 1;
    std::printf("%lld\n", sector);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "now") {
        std::printf("%lld\n", NowMs());
        return 0;
    }
    if (verb == "show" && argc == 3)
        return Show(argv[2]);
    if (verb == "lastsector" && argc == 3)
        return LastSector(argv[2]);
    if (verb == "hold" && argc == 3)
        return Hold(argv[2]);
    if (verb == "counts" && argc == 3)
        return Counts(argv[2]);
    if (verb == "strand" && argc == 4)
        return Strand(argv[2], argv[3]);
    const bool on = argc == 4 && std::string(argv[3]) == "1";
    if (verb == "lowlatency" && argc == 4)
        return SetFlags(argv[2], ASYNC_LOW_LATENCY, on ? ASYNC_LOW_LATENCY : 0);
    if (verb == "spdhi" && argc == 4)
        return SetFlags(argv[2], ASYNC_SPD_MASK, on ? ASYNC_SPD_HI : 0);
    if (verb == "closingwait" && argc == 4)
        return ClosingWait(argv[2], std::atoi(argv[3]));
    std::fputs(
        "usage: portstate show|hold|counts DEV | lowlatency|spdhi DEV 0|1 | closingwait DEV CS "
        "| strand DEV STEPS | lastsector FILE | now\n",
        stderr);
    return 2;
}
