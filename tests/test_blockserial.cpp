#include "blockserial.h"
#include "child_process.h"
#include "file_contents.h"
#include "kernel_termios2.h"
#include "lock_file_internal.h"
#include "operator_messages.h"
#include "operator_texts.h"
#include "other_users.h"
#include "pty_pair.h"
#include "row_name.h"
#include "temp_directory.h"
#include "wait_until.h"
#include "zombie.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string AllByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

termios SettingsOf(int fd) {
    return PtyPair::SettingsOf(fd);
}

termios CookLine(int fd) {
    return PtyPair::Cook(fd);
}

bool SameSettings(const termios& a, const termios& b) {
    return PtyPair::SameSettings(a, b);
}

int KernelRate(int fd) {
    int rate = -1;
    EXPECT_EQ(ReadRate(fd, rate), 0);
    return rate;
}

// Receives until count bytes arrived or a wait runs out, the way the receive worker
// does: wait, count, read what was counted.
std::string ReceiveThroughPort(TBlockSerial& serial, std::size_t count) {
    std::string received;
    while (received.size() < count && serial.WaitForData(1000)) {
        std::vector<char> chunk(static_cast<std::size_t>(serial.WaitingBytes()));
        const int n = serial.Read(chunk.data(), static_cast<int>(chunk.size()));
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return received;
}

bool EntryExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string HdbLockText(int pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// A port over a pseudo-terminal, without lock files (they have tests of their own).
class BlockSerialTest : public ::testing::Test {
protected:
    void SetUp() override { serial.LinuxLock = false; }

    void OpenPort() {
        serial.Open(pty.SlavePath());
        ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
        ASSERT_TRUE(serial.IsOpen());
    }

    PtyPair pty;
    TBlockSerial serial;
};

TEST(BlockSerialDefaults, NewObjectIsClosedWithoutErrorAndUsesLockFiles) {
    TBlockSerial serial;
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(serial.LastError(), 0);
    EXPECT_EQ(serial.LastErrorDescription(), "OK");
    EXPECT_TRUE(serial.LinuxLock);
    EXPECT_EQ(serial.LockDirectory, "/var/lock");
}

TEST_F(BlockSerialTest, OpenLeavesABlockingPortWithStaleInputDiscarded) {
    pty.WriteMaster("stale");
    WaitUntil([&] { return pty.SlaveWaiting() >= 5; });
    ASSERT_EQ(pty.SlaveWaiting(), 5);

    OpenPort();
    EXPECT_EQ(serial.LastErrorDescription(), "OK");
    EXPECT_EQ(serial.WaitingBytes(), 0);
    const int flags = ::fcntl(serial.Handle(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(::fcntl(serial.Handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(BlockSerialTest, RawModePassesEveryByteValueUnchangedBothWays) {
    CookLine(pty.Slave());
    OpenPort();
    serial.Configure(115200, 8, 'N', 0, false, false);
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();

    const std::string bytes = AllByteValues();
    EXPECT_EQ(serial.SendString(bytes), bytes.size());
    EXPECT_EQ(serial.LastError(), 0);
    EXPECT_EQ(pty.ReadMaster(bytes.size(), 1000), bytes);

    pty.WriteMaster(bytes);
    EXPECT_EQ(ReceiveThroughPort(serial, bytes.size()), bytes);
    EXPECT_EQ(serial.LastError(), 0);
    // No echo went back to the far end.
    EXPECT_EQ(pty.ReadMaster(1, 100), "");

    serial.Close();
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(serial.LastError(), 0);
}

struct LineSettingsRow {
    const char* name;
    int rate;
    int stopBits;
    bool softwareFlow;
    bool hardwareFlow;
};
PRINT_ROW_BY_NAME(LineSettingsRow)

class ConfigureTest : public BlockSerialTest,
                      public ::testing::WithParamInterface<LineSettingsRow> {};

TEST_P(ConfigureTest, WritesRawModeFlowControlAndExactRate) {
    const LineSettingsRow& row = GetParam();
    const termios before = CookLine(pty.Slave());
    OpenPort();

    serial.Configure(row.rate, 8, 'N', row.stopBits, row.softwareFlow, row.hardwareFlow);
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
    EXPECT_EQ(serial.LastErrorDescription(), "OK");

    const termios after = SettingsOf(pty.Slave());
    EXPECT_EQ(after.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL | HUPCL), tcflag_t(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ((after.c_cflag & CRTSCTS) != 0, row.hardwareFlow);
    const tcflag_t softwareFlags = IXON | IXOFF | IXANY;
    EXPECT_EQ(after.c_iflag & softwareFlags, row.softwareFlow ? softwareFlags : 0u);
    EXPECT_EQ((after.c_cflag & CSTOPB) != 0, row.stopBits != 0);
    EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(after.c_cflag & PARENB, 0u);
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);

    // Settings that configuring does not name keep their values.
    EXPECT_EQ(after.c_iflag & (IUTF8 | IMAXBEL), before.c_iflag & (IUTF8 | IMAXBEL));
    EXPECT_EQ(after.c_oflag & ONLCR, before.c_oflag & ONLCR);
    EXPECT_EQ(after.c_lflag & (ECHOE | ECHOK), before.c_lflag & (ECHOE | ECHOK));
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);

    EXPECT_EQ(KernelRate(pty.Slave()), row.rate);
    EXPECT_EQ(serial.Rate(), row.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigureTest,
    ::testing::Values(LineSettingsRow{"Probe460800HardwareFlow", 460800, 0, false, true},
                      LineSettingsRow{"Worker62500NoFlow", 62500, 0, false, false},
                      LineSettingsRow{"Software9600TwoStopBits", 9600, 2, true, false},
                      LineSettingsRow{"BothFlows115200OneAndAHalfStopBits", 115200, 1, true, true},
                      LineSettingsRow{"UnusualRate12345", 12345, 0, false, false}),
    RowName());

// Every frame the terminal interface knows is taken, five to eight data bits
// and each parity letter in either case: the line is put into raw mode, where
// a frame that is refused (ConfigureRejectsTest) leaves it untouched. A pty
// forces 8 data bits and no parity, and some C libraries report that as a
// failed tcsetattr, so the frame itself and the error code are not looked at.
TEST_F(BlockSerialTest, TakesEveryCharacterSizeAndParityLetter) {
    OpenPort();
    for (const int dataBits : {5, 6, 7, 8})
        for (const char parity : std::string("NOEMSnoems")) {
            SCOPED_TRACE(std::to_string(dataBits) + parity);
            CookLine(pty.Slave());
            serial.Configure(9600, dataBits, parity, 0, false, false);
            EXPECT_EQ(SettingsOf(pty.Slave()).c_lflag & ICANON, 0u)
                << serial.LastErrorDescription();
        }
}

// Drivers that predate arbitrary rates understand only the rate codes.
TEST_F(BlockSerialTest, RateWithAStandardCodeIsSetThroughThatCode) {
    OpenPort();
    serial.Configure(460800, 8, 'N', 0, false, true);
    ASSERT_EQ(serial.LastError(), 0);
    const termios settings = SettingsOf(pty.Slave());
    EXPECT_EQ(::cfgetospeed(&settings), speed_t(B460800));
}

struct BadArgumentsRow {
    const char* name;
    int rate;
    int dataBits;
    char parity;
    int stopBits;
};
PRINT_ROW_BY_NAME(BadArgumentsRow)

class ConfigureRejectsTest : public BlockSerialTest,
                             public ::testing::WithParamInterface<BadArgumentsRow> {};

TEST_P(ConfigureRejectsTest, WithInvalidArgumentAndLeavesTheLineAlone) {
    const BadArgumentsRow& row = GetParam();
    const termios before = CookLine(pty.Slave());
    OpenPort();
    const int rateBefore = KernelRate(pty.Slave());

    serial.Configure(row.rate, row.dataBits, row.parity, row.stopBits, false, false);
    EXPECT_EQ(serial.LastError(), EINVAL);
    EXPECT_EQ(serial.LastErrorDescription(), "Invalid argument");
    EXPECT_TRUE(SameSettings(SettingsOf(pty.Slave()), before));
    EXPECT_EQ(KernelRate(pty.Slave()), rateBefore);
    EXPECT_TRUE(serial.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigureRejectsTest,
                         ::testing::Values(BadArgumentsRow{"ZeroRate", 0, 8, 'N', 0},
                                           BadArgumentsRow{"NegativeRate", -9600, 8, 'N', 0},
                                           BadArgumentsRow{"NineDataBits", 9600, 9, 'N', 0},
                                           BadArgumentsRow{"UnknownParity", 9600, 8, 'X', 0},
                                           BadArgumentsRow{"StopCodeThree", 9600, 8, 'N', 3}),
                         RowName());

// Linux keeps a port's settings after the last close, so whatever configuring
// changed would stay for the next program (a serial console, a modem's dialler):
// close puts back what open found, read back as `stty -a` shows it, the kernel's
// exact rates included.
struct PutBackRow {
    const char* name;
    int rateFound;       // 0: the cooked line's own 1200 bit/s
    int rateWritten;     // 0: not configured
    bool othersChangeIt; // somebody else changes the line while it is open
    bool putBack;        // false: the line ends as the other party left it
};
PRINT_ROW_BY_NAME(PutBackRow)

class PutBackTest : public BlockSerialTest, public ::testing::WithParamInterface<PutBackRow> {};

TEST_P(PutBackTest, CloseLeavesTheLineAsOpenFoundIt) {
    const PutBackRow& row = GetParam();
    CookLine(pty.Slave());
    if (row.rateFound != 0) {
        ASSERT_EQ(SetCustomRate(pty.Slave(), row.rateFound), 0);
    }
    const termios found = SettingsOf(pty.Slave());
    LineSettings foundExactly;
    ASSERT_EQ(ReadLineSettings(pty.Slave(), foundExactly), 0);
    const int foundRate = KernelRate(pty.Slave());

    OpenPort();
    if (row.rateWritten != 0) {
        serial.Configure(row.rateWritten, 8, 'N', 0, false, true);
        ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
        ASSERT_FALSE(SameSettings(SettingsOf(pty.Slave()), found));
    }
    termios others = SettingsOf(pty.Slave());
    if (row.othersChangeIt) {
        others.c_lflag &= ~ECHO;
        ::cfsetspeed(&others, B9600);
        ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &others), 0);
        others = SettingsOf(pty.Slave());
    }
    const auto start = Clock::now();
    serial.Close();
    EXPECT_LT(MsSince(start), 1000);

    const termios after = SettingsOf(pty.Slave());
    if (row.putBack) {
        EXPECT_TRUE(SameSettings(after, found));
        LineSettings afterExactly;
        ASSERT_EQ(ReadLineSettings(pty.Slave(), afterExactly), 0);
        EXPECT_TRUE(SameLineSettings(afterExactly, foundExactly));
        EXPECT_EQ(KernelRate(pty.Slave()), foundRate);
    } else {
        EXPECT_TRUE(SameSettings(after, others));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PutBackTest,
    ::testing::Values(PutBackRow{"ProbeSettingsOnACookedLine", 0, 460800, false, true},
                      PutBackRow{"RateWithoutACodeWritten", 0, 62500, false, true},
                      PutBackRow{"RateWithoutACodeFound", 12345, 115200, false, true},
                      PutBackRow{"ConfiguredThenChangedByOthers", 0, 115200, true, true},
                      PutBackRow{"OnlyOpenedChangedByOthers", 0, 0, true, false}),
    RowName());

struct NotOpenRow {
    const char* name;
    std::function<void(TBlockSerial&, const std::string& missingPath)> operation;
    int code;
    const char* description;
};
PRINT_ROW_BY_NAME(NotOpenRow)

class NotOpenTest : public ::testing::TestWithParam<NotOpenRow> {};

TEST_P(NotOpenTest, RecordsItsErrorAndOpensNothing) {
    const NotOpenRow& row = GetParam();
    TempDirectory directory;
    TBlockSerial serial;
    serial.LockDirectory = directory / "lock";
    // A stale error first: every operation must overwrite it.
    serial.Open(directory / "not-there-either");
    ASSERT_NE(serial.LastError(), 0);

    row.operation(serial, directory / "ttyUSB7");
    EXPECT_EQ(serial.LastError(), row.code);
    EXPECT_EQ(serial.LastErrorDescription(), row.description);
    EXPECT_FALSE(serial.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotOpenTest,
    ::testing::Values(
        // The receive worker configures right after a failed open and shows this error.
        NotOpenRow{"ConfigureAfterFailedOpen",
                   [](TBlockSerial& s, const std::string& p) {
                       s.Open(p);
                       s.Configure(9600, 8, 'N', 0, false, false);
                   },
                   EBADF, "Bad file descriptor"},
        NotOpenRow{"Send",
                   [](TBlockSerial& s, const std::string&) {
                       EXPECT_EQ(s.SendString(std::string(1, '\0')), 0u);
                   },
                   TBlockSerial::ErrorNotConnected, "Instance not yet connected"},
        NotOpenRow{"Wait",
                   [](TBlockSerial& s, const std::string&) { EXPECT_FALSE(s.WaitForData(1000)); },
                   TBlockSerial::ErrorNotConnected, "Instance not yet connected"},
        NotOpenRow{"CountWaiting",
                   [](TBlockSerial& s, const std::string&) { EXPECT_EQ(s.WaitingBytes(), 0); },
                   TBlockSerial::ErrorNotConnected, "Instance not yet connected"},
        NotOpenRow{"Read",
                   [](TBlockSerial& s, const std::string&) {
                       char buffer[4];
                       EXPECT_EQ(s.Read(buffer, 4), 0);
                   },
                   TBlockSerial::ErrorNotConnected, "Instance not yet connected"},
        NotOpenRow{"Drain",
                   [](TBlockSerial& s, const std::string&) { EXPECT_FALSE(s.DrainOutput(10)); },
                   TBlockSerial::ErrorNotConnected, "Instance not yet connected"},
        NotOpenRow{"CloseIsHarmless", [](TBlockSerial& s, const std::string&) { s.Close(); }, 0,
                   "OK"}),
    RowName());

TEST_F(BlockSerialTest, WaitTimesOutAfterAboutTheGivenTime) {
    OpenPort();
    const auto start = Clock::now();
    EXPECT_FALSE(serial.WaitForData(300));
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 295);
    EXPECT_LT(elapsed, 1500);
    EXPECT_NE(serial.LastError(), 0);
}

TEST_F(BlockSerialTest, WaitEndsAsSoonAsDataArrives) {
    OpenPort();
    std::thread sender([this] {
        // Time is what is tested: the data come well after the wait began.
        std::this_thread::sleep_for(100ms);
        pty.WriteMaster("x");
    });
    const auto start = Clock::now();
    const bool ready = serial.WaitForData(5000);
    const long long elapsed = MsSince(start);
    sender.join();
    EXPECT_TRUE(ready);
    EXPECT_EQ(serial.LastError(), 0);
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(serial.WaitingBytes(), 1);
}

void IgnoreSignal(int) {}

TEST_F(BlockSerialTest, WaitInterruptedByASignalKeepsWaitingForTheRestOfTheTime) {
    OpenPort();
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([waiter] {
        // Time is what is tested: the signal comes part-way through the wait.
        std::this_thread::sleep_for(50ms);
        ::pthread_kill(waiter, SIGUSR1);
    });
    const auto start = Clock::now();
    const bool ready = serial.WaitForData(400);
    const long long elapsed = MsSince(start);
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(ready);
    EXPECT_GE(elapsed, 395);
    EXPECT_NE(serial.LastError(), EINTR);
}

TEST_F(BlockSerialTest, HangUpAfterTheDataWasReadEndsTheWaitAtOnce) {
    OpenPort();
    pty.WriteMaster("abc");
    EXPECT_EQ(ReceiveThroughPort(serial, 3), "abc");

    pty.CloseMaster();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = Clock::now();
        EXPECT_FALSE(serial.WaitForData(3000));
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_NE(serial.LastError(), 0);
    }
    const auto start = Clock::now();
    serial.Close();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(serial.IsOpen());
}

// A pty's hang-up swaps the slave's file operations for dead ones and drops its
// unread input, so what the slave had not read is gone. The wait must end at once
// rather than report readable data that no read can deliver.
TEST_F(BlockSerialTest, HangUpWithUnreadPtyInputEndsTheWaitAtOnce) {
    OpenPort();
    pty.WriteMaster("abc");
    WaitUntil([&] { return pty.SlaveWaiting() >= 3; });
    ASSERT_EQ(pty.SlaveWaiting(), 3);

    pty.CloseMaster();
    const auto start = Clock::now();
    EXPECT_FALSE(serial.WaitForData(3000));
    EXPECT_LT(MsSince(start), 1000);
}

// The other kind of hang-up keeps the input: a pty master whose slave has closed
// reports POLLHUP together with the bytes the slave wrote before. Opening /dev/ptmx
// gives the port object such a master.
TEST_F(BlockSerialTest, BytesWaitingAtAHangUpAreReadBeforeTheWaitFails) {
    // Every open of /dev/ptmx is the same node, so the port object's flock is
    // refused while another test program runs this same test; wait for it.
    WaitUntil([&] {
        serial.Open("/dev/ptmx");
        return serial.LastError() != EWOULDBLOCK;
    });
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
    serial.Configure(9600, 8, 'N', 0, false, false);
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
    int unlock = 0;
    ASSERT_EQ(::ioctl(serial.Handle(), TIOCSPTLCK, &unlock), 0);
    UniqueFd peer(::ioctl(serial.Handle(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    PtyPair::MakeRaw(peer.get());

    ASSERT_EQ(::write(peer.get(), "xyz", 3), 3);
    peer.reset();

    const auto start = Clock::now();
    ASSERT_TRUE(serial.WaitForData(3000));
    EXPECT_EQ(serial.LastError(), 0);
    char buffer[8] = {};
    ASSERT_EQ(serial.WaitingBytes(), 3);
    ASSERT_EQ(serial.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");

    EXPECT_FALSE(serial.WaitForData(3000));
    EXPECT_LT(MsSince(start), 1000);
}

// Fills the line's output buffer through a second, non-blocking descriptor, so that
// the port has output pending that the far end never reads.
std::size_t FillOutput(int slaveFd) {
    const int flags = ::fcntl(slaveFd, F_GETFL);
    ::fcntl(slaveFd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'z');
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::write(slaveFd, block.data(), block.size());
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::fcntl(slaveFd, F_SETFL, flags);
    return total;
}

TEST_F(BlockSerialTest, DrainAndCloseReturnPromptlyWithStalledOutput) {
    OpenPort();
    serial.Configure(9600, 8, 'N', 0, false, true);
    ASSERT_EQ(serial.LastError(), 0);
    ASSERT_GT(FillOutput(pty.Slave()), 0u);

    auto start = Clock::now();
    const bool drained = serial.DrainOutput(100);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(serial.LastError() == 0, drained);

    start = Clock::now();
    serial.Close();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(serial.LastError(), 0);
}

// The receive worker's last echo is written just before it closes the port; a close
// that threw it away would leave the instrument waiting. The loss is a race on a
// pty, so the handover is repeated on many fresh lines.
TEST(BlockSerialClose, KeepsBytesAlreadyWritten) {
    int lost = 0;
    for (int round = 0; round < 2000; ++round) {
        PtyPair pty;
        TBlockSerial serial;
        serial.LinuxLock = false;
        serial.Open(pty.SlavePath());
        ASSERT_EQ(serial.LastError(), 0);
        serial.Configure(62500, 8, 'N', 0, false, false);
        serial.SendString("$");
        serial.DrainOutput(5);
        serial.Close();
        if (pty.ReadMaster(1, 200) != "$" || pty.MasterWaiting() != 0)
            ++lost;
    }
    EXPECT_EQ(lost, 0);
}

// Lock files in a temporary lock directory, for a port reached through a link named
// like a USB adapter's node.
class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(deviceDirectory.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(lockDirectory.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), devicePath.c_str()), 0);
        serial.LockDirectory = lockDirectory;
    }

    // Bytes waiting at the port survive only as long as nobody opens it.
    void LeaveInputPending() {
        pty.WriteMaster("pending");
        WaitUntil([&] { return pty.SlaveWaiting() >= 7; });
        ASSERT_EQ(pty.SlaveWaiting(), 7);
    }

    ScopedUmask umask_{022};
    TempDirectory temp;
    PtyPair pty;
    const std::string deviceDirectory = temp / "dev";
    const std::string lockDirectory = temp / "lock";
    const std::string devicePath = deviceDirectory + "/ttyUSB0";
    // A lock under the link's name is somebody else's (a program that does not
    // follow links); ours is named after the node behind the link.
    const std::string lockPath = lockDirectory + "/LCK..ttyUSB0";
    const std::string nodeLockPath =
        lockDirectory + "/LCK.." + pty.SlavePath().substr(pty.SlavePath().rfind('/') + 1);
    TBlockSerial serial;
};

// Named after the node behind the link, as every lock-aware program that opens
// the node names it; readable by all, writable by the owner alone, so that no
// other user can put another process id into it.
TEST_F(LockFileTest, OpenCreatesAnHdbLockFileThatCloseDeletes) {
    ScopedUmask permissive(0);
    serial.Open(devicePath);
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();

    struct stat status {};
    ASSERT_EQ(::lstat(nodeLockPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_size, 11);
    EXPECT_EQ(ReadFile(nodeLockPath), HdbLockText(::getpid()));
    EXPECT_EQ(ListTree(lockDirectory),
              std::vector<std::string>{nodeLockPath.substr(lockDirectory.size() + 1)});

    serial.Close();
    EXPECT_FALSE(EntryExists(nodeLockPath));
}

// While one object has the port open, a second open is refused before it touches
// the port: by the lock file when both use the same lock directory, and by the
// flock on the device whatever the lock files say (another instance with other
// lock settings, a second download).
struct SecondOpenRow {
    const char* name;
    bool linuxLock;
    const char* lockDirectory; // below the test's folder
    int error;
};
PRINT_ROW_BY_NAME(SecondOpenRow)

class SecondOpenTest : public LockFileTest, public ::testing::WithParamInterface<SecondOpenRow> {};

TEST_P(SecondOpenTest, IsRefusedUntouchedUntilTheFirstCloses) {
    const SecondOpenRow& row = GetParam();
    serial.Open(devicePath);
    ASSERT_EQ(serial.LastError(), 0);
    serial.Configure(9600, 8, 'N', 0, false, false);
    ASSERT_EQ(serial.LastError(), 0);
    const termios settings = SettingsOf(pty.Slave());
    LeaveInputPending();

    TBlockSerial second;
    second.LinuxLock = row.linuxLock;
    second.LockDirectory = temp / row.lockDirectory;
    second.Open(devicePath);
    EXPECT_EQ(second.LastError(), row.error) << second.LastErrorDescription();
    EXPECT_FALSE(second.IsOpen());
    second.Configure(460800, 8, 'N', 0, false, true);
    second.SendString(std::string(1, '\0'));
    second.Close();

    EXPECT_EQ(pty.SlaveWaiting(), 7) << "the second open flushed the port";
    EXPECT_TRUE(SameSettings(SettingsOf(pty.Slave()), settings));
    EXPECT_EQ(pty.ReadMaster(1, 50), "") << "the second object sent a byte";
    EXPECT_EQ(ReadFile(nodeLockPath), HdbLockText(::getpid())) << "the first one's lock file went";

    serial.Close();
    second.Open(devicePath);
    EXPECT_EQ(second.LastError(), 0) << second.LastErrorDescription();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SecondOpenTest,
    ::testing::Values(SecondOpenRow{"SameLockDirectory", true, "lock",
                                    TBlockSerial::ErrorAlreadyOwned},
                      SecondOpenRow{"OtherLockDirectory", true, "other", EWOULDBLOCK},
                      SecondOpenRow{"WithoutLockFiles", false, "lock", EWOULDBLOCK}),
    RowName());

// A download keeps programs that know nothing of locks out of its port for as long
// as it has it open, and lets them in again afterwards; a port that somebody else
// made exclusive stays so.
TEST_F(LockFileTest, ExclusiveUseLastsWhileThePortIsOpen) {
    auto exclusive = [this] {
        int value = -1;
        EXPECT_EQ(::ioctl(pty.Slave(), TIOCGEXCL, &value), 0);
        return value != 0;
    };
    for (const bool alreadyExclusive : {false, true}) {
        SCOPED_TRACE(alreadyExclusive ? "made exclusive by somebody else" : "free");
        if (alreadyExclusive) {
            ASSERT_EQ(::ioctl(pty.Slave(), TIOCEXCL), 0);
            // The kernel lets only a process with CAP_SYS_ADMIN (root) open a
            // terminal that is in exclusive use; for anybody else the port is
            // rightly busy, and the case cannot be seen.
            UniqueFd probe(::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!probe.valid() && errno == EBUSY)
                GTEST_SKIP() << "opening a port in exclusive use needs CAP_SYS_ADMIN (root); "
                                "the free port's case passed";
        }
        serial.Exclusive = true;
        serial.Open(devicePath);
        ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
        EXPECT_TRUE(exclusive());
        serial.Close();
        EXPECT_EQ(exclusive(), alreadyExclusive);
    }
}

struct ForeignLockRow {
    const char* name;
    // Plants the entry at the lock name; target is a spare path beside it.
    std::function<void(const std::string& lockPath, const std::string& target)> plant;
};
PRINT_ROW_BY_NAME(ForeignLockRow)

class ForeignLockTest : public LockFileTest,
                        public ::testing::WithParamInterface<ForeignLockRow> {};

TEST_P(ForeignLockTest, RefusesThePortAndLeavesEverythingAsItWas) {
    const std::string target = temp / "target";
    GetParam().plant(lockPath, target);
    const bool targetExisted = EntryExists(target);
    const std::string targetContent = targetExisted ? ReadFile(target) : "";
    struct stat targetBefore {};
    if (targetExisted) {
        // An old time stamp, so that even a write of the same bytes would show.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
        ASSERT_EQ(::stat(target.c_str(), &targetBefore), 0);
    }
    const std::vector<std::string> treeBefore = ListTree(temp.Path());
    const termios settings = SettingsOf(pty.Slave());
    struct stat planted {};
    ASSERT_EQ(::lstat(lockPath.c_str(), &planted), 0);
    const std::string plantedContent = S_ISREG(planted.st_mode) ? ReadFile(lockPath) : "";
    LeaveInputPending();

    serial.Open(devicePath);
    EXPECT_EQ(serial.LastError(), TBlockSerial::ErrorAlreadyOwned);
    EXPECT_EQ(serial.LastErrorDescription(), "Port owned by other process");
    EXPECT_FALSE(serial.IsOpen());
    serial.Close();

    EXPECT_EQ(pty.SlaveWaiting(), 7) << "the device was opened";
    struct stat after {};
    ASSERT_EQ(::lstat(lockPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    if (S_ISREG(planted.st_mode)) {
        EXPECT_EQ(ReadFile(lockPath), plantedContent);
    }
    EXPECT_EQ(EntryExists(target), targetExisted) << "the link was written through";
    if (targetExisted) {
        EXPECT_EQ(ReadFile(target), targetContent);
        struct stat targetAfter {};
        ASSERT_EQ(::stat(target.c_str(), &targetAfter), 0);
        EXPECT_EQ(targetAfter.st_mtim.tv_sec, targetBefore.st_mtim.tv_sec);
        EXPECT_EQ(targetAfter.st_mtim.tv_nsec, targetBefore.st_mtim.tv_nsec);
        EXPECT_EQ(targetAfter.st_mode, targetBefore.st_mode);
        EXPECT_EQ(targetAfter.st_ino, targetBefore.st_ino);
    }
    EXPECT_EQ(ListTree(temp.Path()), treeBefore) << "nothing made, nothing removed";
    EXPECT_TRUE(SameSettings(SettingsOf(pty.Slave()), settings));
    EXPECT_EQ(pty.ReadMaster(1, 50), "") << "a byte was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ForeignLockTest,
    ::testing::Values(ForeignLockRow{"ProcessThatHasEnded",
                                     [](const std::string& lock, const std::string&) {
                                         WriteFile(lock, "    999999\n");
                                     }},
                      ForeignLockRow{"EmptyFile", [](const std::string& lock,
                                                     const std::string&) { WriteFile(lock, ""); }},
                      ForeignLockRow{"Garbage",
                                     [](const std::string& lock, const std::string&) {
                                         WriteFile(lock, "not a lock file at all");
                                     }},
                      ForeignLockRow{"SymlinkToMissingFile",
                                     [](const std::string& lock, const std::string& target) {
                                         ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
                                     }},
                      ForeignLockRow{"SymlinkToExistingFile",
                                     [](const std::string& lock, const std::string& target) {
                                         WriteFile(target, "keep me");
                                         ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
                                     }}),
    RowName());

// A lock file that keeps the port out is judged where it is found, with what it
// names: the running holder with its name, or the stale file's id and why it is
// stale. The lock file's code says only that a lock file was in the way, and
// the system's text for it stands in a download's message.
TEST_F(LockFileTest, LockFileRefusalIsJudgedWithWhatTheFileNames) {
    ChildProcess sleeper({"sleep", "60"});
    const std::string comm = "/proc/" + std::to_string(sleeper.Pid()) + "/comm";
    WaitUntil([&] { return ReadFile(comm) == "sleep\n"; });
    ASSERT_EQ(ReadFile(comm), "sleep\n");
    const struct {
        const char* name;
        std::string bytes;
        PortVerdict verdict;
        int holderPid;
        std::string holderName;
        int stalePid;
        LockOwnerState staleState;
    } rows[] = {
        {"running process", HdbLockText(sleeper.Pid()), PortVerdict::LockedByProcess, sleeper.Pid(),
         "sleep", 0, LockOwnerState::NoProcessId},
        {"process that has ended", "  99999999\n", PortVerdict::StaleLock, 0, "", 99999999,
         LockOwnerState::Ended},
        {"no process id", "", PortVerdict::StaleLock, 0, "", 0, LockOwnerState::NoProcessId},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(nodeLockPath, row.bytes);
        serial.Open(devicePath);
        EXPECT_FALSE(serial.IsOpen());
        EXPECT_EQ(serial.LastError(), TBlockSerial::ErrorAlreadyOwned);
        const SerialFailure& failure = serial.LastFailure();
        EXPECT_EQ(failure.step, SerialFailure::Step::Open);
        EXPECT_EQ(failure.devicePath, devicePath);
        EXPECT_EQ(failure.judgement.verdict, row.verdict);
        EXPECT_EQ(failure.judgement.holder.pid, row.holderPid);
        EXPECT_EQ(failure.judgement.holder.name, row.holderName);
        EXPECT_EQ(failure.judgement.staleLock.pid, row.stalePid);
        EXPECT_EQ(failure.judgement.staleLock.state, row.staleState);
        EXPECT_EQ(DescribeSerialError(serial), "Port owned by other process");
        EXPECT_EQ(ReadFile(nodeLockPath), row.bytes) << "the lock file was changed";
        ASSERT_EQ(::unlink(nodeLockPath.c_str()), 0);
    }
}

// A lock file is judged by the process it names, in whichever form the id was
// written: text of any length (blanks and a line feed around the digits), or
// four binary bytes. A running process keeps the download out; one that has
// ended, a zombie (ended, not yet reaped) and this very process's id in a file
// it did not make (an earlier process that had the same id) do not, and the
// file is left as it was either way.
enum class LockForm {
    Hdb,          // "%10d\n", 11 bytes
    Unpadded,     // "%d\n"
    FourByteText, // "  1\n": four bytes that are text, not a binary id
    Binary,       // the id's four bytes
};

enum class Owner { Running, Init, Ended, Zombie, ThisProcess, HeldHere };

struct LockOwnerRow {
    const char* name;
    LockForm form;
    Owner owner;
    LockOwnerState state;
};
PRINT_ROW_BY_NAME(LockOwnerRow)

class LockOwnerTest : public LockFileTest, public ::testing::WithParamInterface<LockOwnerRow> {
protected:
    pid_t OwnerPid(Owner owner) {
        switch (owner) {
        case Owner::Running:
            running_ = ChildProcess({"sleep", "60"});
            return running_.Pid();
        case Owner::Init:
            return 1;
        case Owner::Ended:
            return 99999999; // above any pid_max
        case Owner::Zombie:
            zombie_ = std::make_unique<Zombie>();
            return zombie_->Pid();
        case Owner::ThisProcess:
        case Owner::HeldHere:
            return ::getpid();
        }
        return 0;
    }

    static std::string LockBytes(LockForm form, pid_t pid) {
        switch (form) {
        case LockForm::Hdb:
            return HdbLockText(pid);
        case LockForm::Unpadded:
            return std::to_string(pid) + "\n";
        case LockForm::FourByteText: {
            const std::string digits = std::to_string(pid);
            return std::string(3 - std::min<std::size_t>(3, digits.size()), ' ') + digits + "\n";
        }
        case LockForm::Binary: {
            const std::int32_t id = pid;
            return std::string(reinterpret_cast<const char*>(&id), sizeof id);
        }
        }
        return {};
    }

    std::unique_ptr<Zombie> zombie_;
    ChildProcess running_;
    TBlockSerial first; // HeldHere: this process's own object holds the port
};

TEST_P(LockOwnerTest, RunningOwnerAloneKeepsTheDownloadOut) {
    const LockOwnerRow& row = GetParam();
    const pid_t pid = OwnerPid(row.owner);
    std::string bytes;
    if (row.owner == Owner::HeldHere) {
        first.LockDirectory = lockDirectory;
        first.Open(devicePath);
        ASSERT_EQ(first.LastError(), 0) << first.LastErrorDescription();
        bytes = ReadFile(nodeLockPath);
        ASSERT_EQ(bytes, HdbLockText(pid));
    } else {
        bytes = LockBytes(row.form, pid);
        WriteFile(nodeLockPath, bytes);
    }
    ASSERT_EQ(ReadFile(nodeLockPath), bytes);

    const LockOwner found = ExaminePortLock(devicePath, lockDirectory);
    EXPECT_EQ(found.pid, pid);
    EXPECT_EQ(static_cast<int>(found.state), static_cast<int>(row.state));

    const bool running = row.state == LockOwnerState::Running;
    if (!running)
        LeaveInputPending();
    TBlockSerial download;
    download.LockDirectory = lockDirectory;
    download.IgnoreForeignLock = true;
    download.Exclusive = true;
    download.Open(devicePath);
    if (running) {
        EXPECT_EQ(download.LastError(), EBUSY) << download.LastErrorDescription();
        EXPECT_FALSE(download.IsOpen());
        EXPECT_EQ(download.LastFailure().judgement.holder.pid, pid);
    } else {
        EXPECT_EQ(download.LastError(), 0) << download.LastErrorDescription();
        EXPECT_TRUE(download.IsOpen());
    }
    download.Close();
    EXPECT_EQ(ReadFile(nodeLockPath), bytes) << "the lock file was changed";
    EXPECT_EQ(ListTree(lockDirectory),
              std::vector<std::string>{nodeLockPath.substr(lockDirectory.size() + 1)});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockOwnerTest,
    ::testing::Values(
        // Read as the binary id 0x0a312020 before: a live holder taken for stale.
        LockOwnerRow{"FourByteTextOfInit", LockForm::FourByteText, Owner::Init,
                     LockOwnerState::Running},
        LockOwnerRow{"HdbTextOfARunningProcess", LockForm::Hdb, Owner::Running,
                     LockOwnerState::Running},
        LockOwnerRow{"UnpaddedTextOfARunningProcess", LockForm::Unpadded, Owner::Running,
                     LockOwnerState::Running},
        LockOwnerRow{"BinaryOfARunningProcess", LockForm::Binary, Owner::Running,
                     LockOwnerState::Running},
        LockOwnerRow{"HdbTextOfAnEndedProcess", LockForm::Hdb, Owner::Ended, LockOwnerState::Ended},
        LockOwnerRow{"BinaryOfAnEndedProcess", LockForm::Binary, Owner::Ended,
                     LockOwnerState::Ended},
        LockOwnerRow{"HdbTextOfAZombie", LockForm::Hdb, Owner::Zombie, LockOwnerState::Ended},
        LockOwnerRow{"BinaryOfAZombie", LockForm::Binary, Owner::Zombie, LockOwnerState::Ended},
        LockOwnerRow{"HdbTextOfThisProcessFromAnEarlierLife", LockForm::Hdb, Owner::ThisProcess,
                     LockOwnerState::EarlierLife},
        LockOwnerRow{"UnpaddedTextOfThisProcessFromAnEarlierLife", LockForm::Unpadded,
                     Owner::ThisProcess, LockOwnerState::EarlierLife},
        LockOwnerRow{"BinaryOfThisProcessFromAnEarlierLife", LockForm::Binary, Owner::ThisProcess,
                     LockOwnerState::EarlierLife},
        // Our own id in the file this process made and holds: really in use.
        LockOwnerRow{"HeldByAnotherObjectOfThisProcess", LockForm::Hdb, Owner::HeldHere,
                     LockOwnerState::Running}),
    RowName());

// What a lock file's bytes say, whatever process they name: text is text at
// every length, the binary form only four bytes that are not text.
TEST(LockFileContent, IsReadAsTextWheneverItIsText) {
    TempDirectory directory;
    const std::string path = directory / "LCK..ttyS0";
    const struct {
        const char* name;
        std::string bytes;
        int pid;
    } rows[] = {
        {"HDB layout", "      4321\n", 4321},
        {"four bytes of text", "123\n", 123},
        {"four digits", "1234", 1234},
        {"tab and spaces", "\t 77 \n", 77},
        {"no line feed", "42", 42},
        {"binary id", std::string("\x39\x30\x00\x00", 4), 12345},
        {"binary id whose bytes are digits and blanks alone", std::string("  12", 4), 12},
        {"empty", "", 0},
        {"blanks alone", "    \n", 0},
        {"two numbers", "12 34\n", 0},
        {"sign", "-5\n", 0},
        {"garbage", "not a lock", 0},
        {"binary zero", std::string(4, '\0'), 0},
        {"beyond an int", "99999999999\n", 0},
        {"longer than any id", std::string(200, ' ') + "5\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path, row.bytes);
        EXPECT_EQ(ReadLockOwner(path), row.pid);
    }
}

TEST_F(LockFileTest, FailedDeviceOpenDeletesTheLockAtOnce) {
    serial.Open(deviceDirectory + "/ttyS9");
    EXPECT_EQ(serial.LastError(), ENOENT);
    EXPECT_FALSE(EntryExists(lockDirectory + "/LCK..ttyS9"));
}

TEST_F(LockFileTest, MissingLockDirectoryIsCreated) {
    const std::string newDirectory = temp / "newlock";
    serial.LockDirectory = newDirectory;
    serial.Open(devicePath);
    ASSERT_EQ(serial.LastError(), 0);

    struct stat status {};
    ASSERT_EQ(::stat(newDirectory.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    const std::string newLock = newDirectory + nodeLockPath.substr(lockDirectory.size());
    EXPECT_EQ(ReadFile(newLock), HdbLockText(::getpid()));
    serial.Close();
    EXPECT_FALSE(EntryExists(newLock));
}

// The lock folder is walked to as a save's folder is: another user's link at its
// name (or on the way) in a folder that others may write to is not followed, and
// the port is used without a lock file of ours. Once the lock file is made, the
// folder is held: a folder swapped for a link, or another file put at the lock
// file's name, before the port is closed, never makes Close remove a file
// elsewhere, or one that is not ours.
enum class LockFolderChange {
    OtherUsersLinkAtItsName, // shared/lock -> elsewhere, nobody's, before Open
    FolderSwappedForALink,   // after Open: shared/lock moved away, a link put there
    LockFileReplaced,        // after Open: another file at the lock file's name
};
struct LockFolderRow {
    const char* name;
    LockFolderChange change;
    bool needsRoot;
};
PRINT_ROW_BY_NAME(LockFolderRow)

class LockFolderTest : public LockFileTest, public ::testing::WithParamInterface<LockFolderRow> {};

TEST_P(LockFolderTest, NoLockFileIsMadeOrRemovedOutsideTheFolderWalkedTo) {
    const LockFolderRow& row = GetParam();
    if (const std::string why = row.needsRoot ? CannotActAsOtherUsers() : ""; !why.empty())
        GTEST_SKIP() << why;
    const std::string shared = temp / "shared";
    const std::string elsewhere = temp / "elsewhere";
    const std::string moved = temp / "moved";
    const std::string nodeLock = nodeLockPath.substr(lockDirectory.size() + 1);
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    // Somebody else's file of that name, elsewhere: it must stay as it is.
    const std::string decoy = elsewhere + "/" + nodeLock;
    serial.LockDirectory = shared + "/lock";
    if (row.change == LockFolderChange::OtherUsersLinkAtItsName) {
        ASSERT_EQ(::symlink(elsewhere.c_str(), serial.LockDirectory.c_str()), 0);
        ASSERT_EQ(::lchown(serial.LockDirectory.c_str(), NobodyId, NobodyId), 0);
    } else {
        ASSERT_EQ(::mkdir(serial.LockDirectory.c_str(), 0755), 0);
    }

    serial.Open(devicePath);
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
    const std::string made = serial.LockDirectory + "/" + nodeLock;
    switch (row.change) {
    case LockFolderChange::OtherUsersLinkAtItsName:
        EXPECT_EQ(ListTree(elsewhere), std::vector<std::string>{})
            << "a lock file was made through another user's link";
        break;
    case LockFolderChange::FolderSwappedForALink:
        ASSERT_EQ(ReadFile(made), HdbLockText(::getpid()));
        ASSERT_EQ(::rename(serial.LockDirectory.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), serial.LockDirectory.c_str()), 0);
        WriteFile(decoy, "somebody else's\n");
        break;
    case LockFolderChange::LockFileReplaced:
        ASSERT_EQ(ReadFile(made), HdbLockText(::getpid()));
        // Made before ours goes, so that it cannot get the inode number of ours.
        WriteFile(made + ".new", "somebody else's\n");
        ASSERT_EQ(::rename((made + ".new").c_str(), made.c_str()), 0);
        break;
    }
    serial.Close();

    switch (row.change) {
    case LockFolderChange::OtherUsersLinkAtItsName:
        EXPECT_EQ(ListTree(elsewhere), std::vector<std::string>{});
        break;
    case LockFolderChange::FolderSwappedForALink:
        EXPECT_EQ(ReadFile(decoy), "somebody else's\n") << "removed a file elsewhere";
        EXPECT_EQ(ListTree(moved), std::vector<std::string>{}) << "our lock file was left";
        break;
    case LockFolderChange::LockFileReplaced:
        EXPECT_EQ(ReadFile(made), "somebody else's\n") << "removed a file that is not ours";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockFolderTest,
    ::testing::Values(
        LockFolderRow{"OtherUsersLinkAtItsName", LockFolderChange::OtherUsersLinkAtItsName, true},
        LockFolderRow{"FolderSwappedForALink", LockFolderChange::FolderSwappedForALink, false},
        LockFolderRow{"LockFileReplaced", LockFolderChange::LockFileReplaced, false}),
    RowName());

struct WithoutOwnLockRow {
    const char* name;
    bool linuxLock;
    bool lockUnderRegularFile; // the lock directory can be neither made nor written
    bool foreignLockPresent;
    bool ignoreForeignLock;
    bool readOnlyForNobody = false; // the lock directory takes no file from nobody
};
PRINT_ROW_BY_NAME(WithoutOwnLockRow)

class WithoutOwnLockTest : public LockFileTest,
                           public ::testing::WithParamInterface<WithoutOwnLockRow> {};

// Opened, written to and closed in a child, which a row may run as the user nobody.
TEST_P(WithoutOwnLockTest, OpensAndClosesWithoutTouchingLockFiles) {
    const WithoutOwnLockRow& row = GetParam();
    serial.LinuxLock = row.linuxLock;
    serial.IgnoreForeignLock = row.ignoreForeignLock;
    const std::string plain = temp / "plain";
    WriteFile(plain, "a file, not a directory\n");
    if (row.lockUnderRegularFile)
        serial.LockDirectory = plain + "/lock";
    if (row.readOnlyForNobody) {
        if (const std::string why = CannotActAsOtherUsers(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(::chmod(lockDirectory.c_str(), 0555), 0);
        ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
    }
    // Above any pid_max: no running process holds this lock.
    if (row.foreignLockPresent)
        WriteFile(lockPath, "  99999999\n");

    const auto report = RunInChild([&]() -> ChildReport {
        if (row.readOnlyForNobody && !BecomeNobody(pty.SlavePath()))
            return ChildReport::Skipped("cannot become nobody");
        serial.Open(devicePath);
        ChildReport report;
        std::vector<std::string>& facts = report.lists["facts"];
        facts = {std::to_string(serial.LastError()) + " " + serial.LastErrorDescription()};
        facts.push_back(serial.IsOpen() ? "open" : "closed");
        serial.SendString("ok");
        facts.push_back(std::to_string(serial.LastError()));
        serial.Close();
        facts.push_back(serial.IsOpen() ? "open" : "closed");
        return report;
    });

    ASSERT_TRUE(report) << "the child did not end normally";
    ASSERT_EQ(report->skip, "");
    ASSERT_EQ(report->List("facts"), (std::vector<std::string>{"0 OK", "open", "0", "closed"}));
    EXPECT_EQ(pty.ReadMaster(2, 500), "ok");
    if (row.foreignLockPresent) {
        EXPECT_EQ(ReadFile(lockPath), "  99999999\n");
    } else {
        EXPECT_FALSE(EntryExists(lockPath));
    }
    EXPECT_EQ(ListTree(lockDirectory), row.foreignLockPresent
                                           ? std::vector<std::string>{"LCK..ttyUSB0"}
                                           : std::vector<std::string>{})
        << "a lock file was left behind";
    EXPECT_EQ(ReadFile(plain), "a file, not a directory\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WithoutOwnLockTest,
    ::testing::Values(WithoutOwnLockRow{"LockDirectoryUnusable", true, true, false, false},
                      WithoutOwnLockRow{"LinuxLockOff", false, false, false, false},
                      WithoutOwnLockRow{"LinuxLockOffIgnoresForeignLock", false, false, true,
                                        false},
                      // The receive worker's way: a lock file left behind must not
                      // keep the operator from the port.
                      WithoutOwnLockRow{"ForeignLockIgnoredAndLeftAlone", true, false, true, true},
                      WithoutOwnLockRow{"LockDirectoryReadOnly", true, false, false, false, true}),
    RowName());

// Who opens the port: the test's own user, or nobody with the groups given.
enum class Opener {
    Self,
    Nobody,           // in nogroup alone
    NobodyInDialout,  // nogroup, and dialout beside it
    NobodyNowDialout, // dialout in place of nogroup, which the group database
                      // still gives nobody: a login from before a change
};

bool BecomeOpener(Opener opener) {
    const group* dialout = ::getgrnam("dialout");
    switch (opener) {
    case Opener::Self:
        return true;
    case Opener::Nobody:
        return BecomeNobody();
    case Opener::NobodyInDialout:
        return dialout != nullptr && BecomeNobodyInGroups(NobodyId, {dialout->gr_gid});
    case Opener::NobodyNowDialout:
        return dialout != nullptr && BecomeNobodyInGroups(dialout->gr_gid, {});
    }
    return false;
}

// The failures an operator can do something about are described in the
// operator's words, naming the port; the code stays the system's number. The
// port is opened as a download opens it, in a child (another process, like a
// second program), which a row may run as the user nobody.
struct PortFailureRow {
    const char* name;
    int code;
    // Sets the failure up; returns the description expected. port is the path
    // to open, the link in the test's device folder unless the row changes it.
    std::function<std::string(class PortFailureTest&, std::string& port)> prepare;
    Opener opener = Opener::Self;
};
PRINT_ROW_BY_NAME(PortFailureRow)

class PortFailureTest : public LockFileTest, public ::testing::WithParamInterface<PortFailureRow> {
public:
    // For the rows' set-up.
    using LockFileTest::deviceDirectory;
    using LockFileTest::lockDirectory;
    using LockFileTest::nodeLockPath;
    using LockFileTest::pty;
    using LockFileTest::temp;

    static std::string OwnName() {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }
    // The pty's node, root's with group and mode: the user nobody cannot reach
    // into the test's folder, so the node itself is the port then.
    std::string NodeOf(const char* groupName, mode_t mode) {
        const group* found = ::getgrnam(groupName);
        EXPECT_NE(found, nullptr) << "no group " << groupName;
        const std::string node = pty.SlavePath();
        EXPECT_EQ(::chown(node.c_str(), 0, found != nullptr ? found->gr_gid : 0), 0);
        EXPECT_EQ(::chmod(node.c_str(), mode), 0);
        return node;
    }
    static std::string Busy(const std::string& port, int pid, const std::string& name) {
        return PortBusyText(port, "PID " + std::to_string(pid) + ", " + name);
    }

    TBlockSerial first;  // another download
    ChildProcess holder; // another program
};

TEST_P(PortFailureTest, IsDescribedWithWhatToDo) {
    const PortFailureRow& row = GetParam();
    if (const std::string why = row.opener != Opener::Self ? CannotActAsOtherUsers() : "";
        !why.empty())
        GTEST_SKIP() << why;
    std::string port = devicePath;
    const std::string expected = row.prepare(*this, port);
    if (HasFatalFailure() || IsSkipped())
        return;

    const auto report = RunInChild([&]() -> ChildReport {
        if (!BecomeOpener(row.opener))
            return ChildReport::Skipped("cannot become nobody");
        TBlockSerial download;
        download.LockDirectory = lockDirectory;
        download.IgnoreForeignLock = true;
        download.Exclusive = true;
        download.Open(port);
        return ChildReport::With({{"code", std::to_string(download.LastError())},
                                  {"description", DescribeSerialError(download)}});
    });
    ASSERT_TRUE(report) << "the child did not end normally";
    EXPECT_EQ(report->skip, "");
    EXPECT_EQ(report->Field("code"), std::to_string(row.code));
    EXPECT_EQ(report->Field("description"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PortFailureTest,
    ::testing::Values(
        // The adapter was pulled out.
        PortFailureRow{"MissingNode", ENOENT,
                       [](PortFailureTest& t, std::string& port) {
                           port = t.deviceDirectory + "/ttyUSB9";
                           return PortNotFoundText(port);
                       }},
        // A link by the adapter's id whose node went with the adapter.
        PortFailureRow{"LinkToANodeThatWent", ENOENT,
                       [](PortFailureTest& t, std::string& port) {
                           port = t.deviceDirectory + "/ttyUSB8";
                           EXPECT_EQ(::symlink((t.temp / "gone").c_str(), port.c_str()), 0);
                           return PortNotFoundText(port);
                       }},
        PortFailureRow{"NoPermission", EACCES,
                       [](PortFailureTest& t, std::string& port) {
                           port = t.NodeOf("dialout", 0660);
                           return NoAccessText(port, "dialout");
                       },
                       Opener::Nobody},
        // In the node's group, but the node's mode shuts the group out: no
        // group membership to ask for.
        PortFailureRow{"NodeClosedToTheUsersGroup", EACCES,
                       [](PortFailureTest& t, std::string& port) {
                           port = t.NodeOf("dialout", 0600);
                           return NodeClosedToGroupText(port, "0600", "dialout", true);
                       },
                       Opener::NobodyInDialout},
        // Added to the group (the database says so) after logging in: the
        // process has not got it, and logging in again is what helps.
        PortFailureRow{"AddedToTheGroupAfterLoggingIn", EACCES,
                       [](PortFailureTest& t, std::string& port) {
                           port = t.NodeOf("nogroup", 0660);
                           return LogInAgainText(port, "nogroup");
                       },
                       Opener::NobodyNowDialout},
        PortFailureRow{"HeldByAnotherDownload", EBUSY,
                       [](PortFailureTest& t, std::string& port) {
                           t.first.LockDirectory = t.lockDirectory;
                           t.first.IgnoreForeignLock = true;
                           t.first.Exclusive = true;
                           t.first.Open(port);
                           EXPECT_EQ(t.first.LastError(), 0) << t.first.LastErrorDescription();
                           return PortFailureTest::Busy(port, ::getpid(),
                                                        PortFailureTest::OwnName());
                       }},
        PortFailureRow{"LiveLockFileOfAnotherProgram", EBUSY,
                       [](PortFailureTest& t, std::string& port) {
                           t.holder = ChildProcess({"sleep", "60"});
                           const std::string comm =
                               "/proc/" + std::to_string(t.holder.Pid()) + "/comm";
                           WaitUntil([&] { return ReadFile(comm) == "sleep\n"; });
                           WriteFile(t.nodeLockPath, HdbLockText(t.holder.Pid()));
                           return PortFailureTest::Busy(port, t.holder.Pid(), "sleep");
                       }},
        // Another instance with its lock files elsewhere: the flock tells who.
        PortFailureRow{"FlockOfAnotherInstance", EWOULDBLOCK,
                       [](PortFailureTest& t, std::string& port) {
                           t.first.LockDirectory = t.temp / "other";
                           t.first.Open(port);
                           EXPECT_EQ(t.first.LastError(), 0) << t.first.LastErrorDescription();
                           return PortFailureTest::Busy(port, ::getpid(),
                                                        PortFailureTest::OwnName());
                       }},
        // A program that knows no locks made the port exclusive; whose it is,
        // nobody may look up.
        PortFailureRow{"ExclusiveUseOfAnotherUser", EBUSY,
                       [](PortFailureTest& t, std::string& port) {
                           port = t.pty.SlavePath();
                           EXPECT_EQ(::chmod(port.c_str(), 0666), 0);
                           EXPECT_EQ(::ioctl(t.pty.Slave(), TIOCEXCL), 0);
                           return PortBusyText(port);
                       },
                       Opener::Nobody}),
    RowName());

} // namespace
