// The kernel's termios2 interface. Nothing else of termios may be included here:
// <asm/termbits.h> defines its own struct termios and the same macros as <termios.h>.
#include "kernel_termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

struct StandardRate {
    int rate;
    unsigned code;
};

// Rates with a code of their own. Drivers that predate arbitrary rates still accept
// these, so a rate that has a code is set through it.
constexpr StandardRate standardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

unsigned FindRateCode(int rate) {
    for (const StandardRate& entry : standardRates)
        if (entry.rate == rate)
            return entry.code;
    return BOTHER;
}

// 0 for B0 or a code not in the table.
speed_t RateOfCode(unsigned code) {
    for (const StandardRate& entry : standardRates)
        if (entry.code == code)
            return static_cast<speed_t>(entry.rate);
    return 0;
}

// Every Linux kernel has termios2 (TCGETS2, TCSETS2) on every architecture, but a
// user-mode emulator may not translate those calls: qemu-user 7 answers ENOSYS,
// the reply no kernel gives for a terminal ioctl. There the classic termios calls
// serve, which carry a rate by its code only; the flags and control characters
// are the same fields in both structures.
int GetTermios2(int fd, termios2& settings) {
    if (ioctl(fd, TCGETS2, &settings) == 0)
        return 0;
    if (errno != ENOSYS)
        return errno;
    termios classic{};
    if (ioctl(fd, TCGETS, &classic) != 0)
        return errno;
    settings = termios2{};
    settings.c_iflag = classic.c_iflag;
    settings.c_oflag = classic.c_oflag;
    settings.c_cflag = classic.c_cflag;
    settings.c_lflag = classic.c_lflag;
    settings.c_line = classic.c_line;
    static_assert(sizeof settings.c_cc >= sizeof classic.c_cc);
    std::memcpy(settings.c_cc, classic.c_cc, sizeof classic.c_cc);
    settings.c_ospeed = RateOfCode(classic.c_cflag & CBAUD);
    const unsigned inputCode = (classic.c_cflag >> IBSHIFT) & CBAUD;
    settings.c_ispeed = inputCode != 0 ? RateOfCode(inputCode) : settings.c_ospeed;
    return 0;
}

int SetTermios2(int fd, const termios2& settings) {
    if (ioctl(fd, TCSETS2, &settings) == 0)
        return 0;
    if (errno != ENOSYS)
        return errno;
    // A rate without a code cannot be set through the classic call.
    if ((settings.c_cflag & CBAUD) == BOTHER || ((settings.c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        return ENOSYS;
    termios classic{};
    classic.c_iflag = settings.c_iflag;
    classic.c_oflag = settings.c_oflag;
    classic.c_cflag = settings.c_cflag;
    classic.c_lflag = settings.c_lflag;
    classic.c_line = settings.c_line;
    std::memcpy(classic.c_cc, settings.c_cc, sizeof classic.c_cc);
    if (ioctl(fd, TCSETS, &classic) != 0)
        return errno;
    return 0;
}

} // namespace

int SetCustomRate(int fd, int rate) {
    if (rate <= 0)
        return EINVAL;
    termios2 settings{};
    if (const int error = GetTermios2(fd, settings); error != 0)
        return error;
    // Input rate bits zero mean "same as output", so one rate covers both directions.
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= FindRateCode(rate);
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    return SetTermios2(fd, settings);
}

int ReadRate(int fd, int& rate) {
    termios2 settings{};
    if (const int error = GetTermios2(fd, settings); error != 0)
        return error;
    // The kernel keeps c_ospeed as the rate in force, whichever code set it.
    rate = static_cast<int>(settings.c_ospeed);
    return 0;
}

namespace {

// Types the 8250 driver and its relatives report (PORT_8250 to PORT_16550A_FSL64 in
// the kernel's serial_core.h), all UARTs with a 16-times clock divided by a whole
// number. 23 is an infrared port with a driver of its own.
bool IsDividingUart(int type) {
    return type >= 1 && type <= 30 && type != 23;
}

} // namespace

int PredictHardwareRate(int fd, int rate) {
    serial_struct info{};
    if (rate <= 0 || ioctl(fd, TIOCGSERIAL, &info) != 0 || !IsDividingUart(info.type) ||
        info.baud_base <= 0)
        return rate;
    const long long base = info.baud_base;
    long long divisor = 0;
    // The old way to reach rates beyond 38400: with one of these flags set the
    // driver runs another rate, or a divisor of the user's, whenever 38400 is asked.
    if (rate == 38400) {
        switch (info.flags & ASYNC_SPD_MASK) {
        case ASYNC_SPD_HI:
            rate = 57600;
            break;
        case ASYNC_SPD_VHI:
            rate = 115200;
            break;
        case ASYNC_SPD_SHI:
            rate = 230400;
            break;
        case ASYNC_SPD_WARP:
            rate = 460800;
            break;
        case ASYNC_SPD_CUST:
            divisor = info.custom_divisor;
            break;
        default:
            break;
        }
    }
    // The driver rounds the divisor to the nearest whole number.
    if (divisor <= 0)
        divisor = std::max(1LL, (base + rate / 2) / rate);
    return static_cast<int>((base + divisor / 2) / divisor);
}

static_assert(sizeof(termios2) <= sizeof(LineSettings::bytes));

int ReadLineSettings(int fd, LineSettings& settings) {
    termios2 kernel{};
    if (const int error = GetTermios2(fd, kernel); error != 0)
        return error;
    settings = LineSettings{};
    std::memcpy(settings.bytes, &kernel, sizeof kernel);
    return 0;
}

int WriteLineSettings(int fd, const LineSettings& settings) {
    termios2 kernel{};
    std::memcpy(&kernel, settings.bytes, sizeof kernel);
    // TCSETS2, not TCSETSW2: a port whose output is held back must not hold us.
    return SetTermios2(fd, kernel);
}

bool SameLineSettings(const LineSettings& a, const LineSettings& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof(termios2)) == 0;
}

int RequestLowLatency(int fd, bool& changed) {
    changed = false;
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0)
        return errno;
    if (info.flags & ASYNC_LOW_LATENCY)
        return 0;
    info.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &info) != 0)
        return errno;
    changed = true;
    return 0;
}

int ReleaseLowLatency(int fd) {
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0)
        return errno;
    if (!(info.flags & ASYNC_LOW_LATENCY))
        return 0;
    info.flags &= ~ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &info) != 0)
        return errno;
    return 0;
}
