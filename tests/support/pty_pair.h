// A pseudo-terminal standing in for a serial cable.
//
// The slave end is what the code under test opens by path, as it would open
// /dev/ttyUSB0; the test plays the instrument on the master end.
#pragma once

#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

class PtyPair {
public:
    PtyPair() {
        int master = -1;
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        master_.reset(master);
        slave_.reset(slave);
        slavePath_ = name;
        MakeRaw(master);
        MakeRaw(slave);
        SetCloseOnExec(master);
        SetCloseOnExec(slave);
    }

    int Master() const { return master_.get(); }
    // Held open so the pair stays alive while the code under test opens and closes
    // the slave path; also handy for reading back the line settings.
    int Slave() const { return slave_.get(); }
    const std::string& SlavePath() const { return slavePath_; }

    // The far end sends: writes all bytes to the master.
    void WriteMaster(std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::system_error(errno, std::generic_category(), "write to pty master");
            done += static_cast<std::size_t>(n);
        }
    }

    // The far end receives: collects up to count bytes, waiting at most timeoutMs in
    // all. Returns what arrived, possibly less.
    std::string ReadMaster(std::size_t count, int timeoutMs) const {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string received;
        while (received.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd request{master_.get(), POLLIN, 0};
            const int ready = ::poll(&request, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || !(request.revents & POLLIN))
                break;
            char buffer[4096];
            const std::size_t want = std::min(sizeof buffer, count - received.size());
            const ssize_t n = ::read(master_.get(), buffer, want);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

    // Bytes the far end has received and not read yet.
    int MasterWaiting() const { return Waiting(master_.get()); }
    // Bytes that arrived at the port's end and that nobody has read yet.
    int SlaveWaiting() const { return Waiting(slave_.get()); }

    // Pulling the cable: the slave side sees a hang-up.
    void CloseMaster() { master_.reset(); }
    void CloseSlave() { slave_.reset(); }

    static void MakeRaw(int fd) {
        termios settings = SettingsOf(fd);
        ::cfmakeraw(&settings);
        SetSettings(fd, settings);
    }

    // Gives the line the settings a login terminal has, every flag that configuring
    // a port must clear switched on, and a few that configuring must leave alone,
    // so that a test sees exactly what was changed. Returns them as read back.
    static termios Cook(int fd) {
        termios settings = SettingsOf(fd);
        settings.c_iflag |= IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                            IXOFF | IXANY | IUTF8 | IMAXBEL;
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK;
        settings.c_cflag |= CRTSCTS | CSTOPB;
        settings.c_cflag &= ~(CLOCAL | HUPCL);
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 5;
        settings.c_cc[VINTR] = 0x07;
        ::cfsetspeed(&settings, B1200);
        SetSettings(fd, settings);
        return SettingsOf(fd);
    }

    // What `stty -a` shows of a line: its flags, line discipline, control
    // characters and rates.
    static bool SameSettings(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
               std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
               ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
    }

    static termios SettingsOf(int fd) {
        termios settings{};
        if (::tcgetattr(fd, &settings) != 0)
            throw std::system_error(errno, std::generic_category(), "tcgetattr");
        return settings;
    }

private:
    static int Waiting(int fd) {
        int count = 0;
        return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
    }
    static void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
    static void SetSettings(int fd, const termios& settings) {
        if (::tcsetattr(fd, TCSANOW, &settings) != 0)
            throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }

    UniqueFd master_;
    UniqueFd slave_;
    std::string slavePath_;
};
