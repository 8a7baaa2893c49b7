// The desktop program ended by a signal in the middle of a download, as a logout
// or a closed terminal ends it: a real process with the program's windows
// (offscreen), its port a pseudo-terminal in a device directory of the test's
// own with the simulator on the other end. What is checked is read from the
// outside: the exit status, the files, the lock directory, the line settings.
#include "child_process.h"
#include "end_signals_blocked.h"
#include "file_contents.h"
#include "pty_pair.h"
#include "row_name.h"
#include "simulator.h"
#include "system_error_text.h"
#include "temp_directory.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SignalRow {
    const char* name;
    int signal;
    // Started with the end signals blocked, as some launchers leave them.
    bool blockedAtStart = false;
};

// A child started from here with the row's signal mask.
ChildProcess StartAsTheRowSays(const SignalRow& row, const std::vector<std::string>& arguments,
                               const ChildSetup& setup) {
    if (!row.blockedAtStart)
        return ChildProcess(arguments, setup);
    EndSignalsBlocked blocked;
    return ChildProcess(arguments, setup);
}

PRINT_ROW_BY_NAME(SignalRow)

// The line settings of the port as another program would find them.
bool ReadLineSettings(const std::string& port, termios& settings) {
    UniqueFd fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd.valid() && ::tcgetattr(fd.get(), &settings) == 0;
}

bool SameLineSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
           ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

class EndSignal : public ::testing::TestWithParam<SignalRow> {};

// tlvload-demo is the program's own start-up and windows on the test's device and
// lock directories; it walks through the download by itself, one stage per line
// on its standard input, and the signal comes while the data flow.
TEST_P(EndSignal, DuringADownloadCancelsItAndQuitsLeavingNothing) {
    TempDirectory devices, locks, files, work;
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    const std::string port = devices / "ttyUSB0";
    std::string error;
    ASSERT_TRUE(instrument.CreateLink(port, &error)) << error;
    termios before{};
    ASSERT_TRUE(ReadLineSettings(port, before));

    SimulatorOptions options;
    options.header = 3;
    options.payload = std::string(400000, '7');
    options.blockSize = 64;
    options.delayMs = 2; // some 13 s in all: still flowing when the signal comes
    options.echoTimeoutMs = 5000;
    instrument.Start(options);
    const std::string file = files / "data.tlv";

    // The walkthrough's standard input: a pipe held open by the test, so that it
    // sees the end of its input only when the test goes.
    const std::string steps = work / "steps";
    ASSERT_EQ(::mkfifo(steps.c_str(), 0600), 0);
    UniqueFd stepWriter(::open(steps.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(stepWriter.valid());
    ChildSetup setup;
    setup.input = Stream::File;
    setup.file = steps;
    setup.environment = {"QT_QPA_PLATFORM=offscreen"};
    ChildProcess program = StartAsTheRowSays(
        GetParam(), {TLVLOAD_DEMO_PATH, devices.Path(), locks.Path(), file}, setup);

    for (const std::string stage : {"main", "save-dialog", "reminder", "reception"}) {
        const std::string line = program.ReadLine(30s);
        ASSERT_EQ(line.rfind("STAGE " + stage + " ", 0), 0u)
            << "expected the stage " << stage << ", got \"" << line << "\"; exit status "
            << program.Wait(5s) << "; " << program.Error();
        // The old file appears once the save dialog is done with (it would ask
        // whether to replace it) and before the download starts.
        if (stage == "reminder")
            WriteFile(file, "kept\n");
        if (stage != "reception") {
            ASSERT_EQ(::write(stepWriter.get(), "\n", 1), 1);
        }
    }
    ASSERT_FALSE(instrument.Finished()) << "the download ended before the signal";
    program.Signal(GetParam().signal);

    EXPECT_EQ(program.Wait(10s), 0) << program.Error();
    instrument.Stop();
    EXPECT_EQ(ReadFile(file), "kept\n") << "the old file changed";
    EXPECT_EQ(ListTree(files.Path()), std::vector<std::string>{"data.tlv"})
        << "something was left beside the file";
    EXPECT_EQ(ListTree(locks.Path()), std::vector<std::string>{}) << "the lock file was left";
    termios after{};
    ASSERT_TRUE(ReadLineSettings(port, after));
    EXPECT_TRUE(SameLineSettings(before, after)) << "the port was left reconfigured";
}

// The program itself, tlvload, which lists the ports of /dev and keeps its lock
// files in /var/lock: run in a mount namespace of its own where /dev holds only
// what a program needs and one pseudo-terminal as ttyUSB0, and /var/lock is
// empty, so that the machine's own ports are never looked at. Signalled with its
// window up, it ends as a program does, not as the signal would end it.
TEST_P(EndSignal, EndsTheProgramItselfNormally) {
    TempDirectory work;
    PtyPair line;
    const int endSignal = GetParam().signal;
    const auto report = RunInChild([&]() -> ChildReport {
        if (::geteuid() != 0 || !UsePrivateMounts())
            return ChildReport::Skipped("needs root, for a mount namespace of its own");
        const std::string machineDev = work / "machine-dev";
        ::mkdir(machineDev.c_str(), 0755);
        auto bind = [](const std::string& from, const std::string& to) {
            return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        };
        if (!bind("/dev", machineDev) ||
            ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0 ||
            ::mount("tmpfs", "/var/lock", "tmpfs", MS_NOSUID, "mode=01777") != 0)
            return ChildReport::Skipped(std::string("cannot lay out the mounts: ") +
                                        SystemErrorText(errno));
        for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
            const std::string path = std::string("/dev/") + node;
            UniqueFd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
            if (!bind(machineDev + "/" + node, path))
                return ChildReport::Skipped("cannot bind " + path);
        }
        ::mkdir("/dev/pts", 0755);
        ::mkdir("/dev/shm", 01777);
        if (!bind(machineDev + "/pts", "/dev/pts"))
            return ChildReport::Skipped("cannot bind /dev/pts");
        UniqueFd(::open("/dev/ttyUSB0", O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        if (!bind(line.SlavePath(), "/dev/ttyUSB0"))
            return ChildReport::Skipped("cannot bind the pseudo-terminal");

        ChildSetup setup;
        setup.environment = {"QT_QPA_PLATFORM=offscreen"};
        ChildProcess program = StartAsTheRowSays(GetParam(), {TLVLOAD_PATH}, setup);
        // Up with its port list: the probe's byte has come through the line, and
        // the probe is over once its lock file has gone again.
        const std::string probe = line.ReadMaster(1, 20000);
        WaitUntil([] { return fs::is_empty("/var/lock"); });
        program.Signal(endSignal);
        const int status = program.Wait(10s);
        std::vector<std::string> locks;
        for (const auto& entry : fs::directory_iterator("/var/lock"))
            locks.push_back(entry.path().filename());
        return ChildReport::With({{"probe", probe.empty() ? "no probe" : "probed"},
                                  {"status", std::to_string(status)},
                                  {"error", program.Error()},
                                  {"locks", std::to_string(locks.size())}});
    });
    ASSERT_TRUE(report) << "the child failed";
    if (!report->skip.empty())
        GTEST_SKIP() << report->skip;
    ASSERT_EQ(report->fields.size(), 4u);
    EXPECT_EQ(report->Field("probe"), "probed") << "the program never listed its port";
    EXPECT_EQ(report->Field("status"), "0")
        << "ended by the signal, not by itself: " << report->Field("error");
    EXPECT_EQ(report->Field("locks"), "0") << "a lock file was left";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal,
                         ::testing::Values(SignalRow{"Terminate", SIGTERM},
                                           SignalRow{"HangUp", SIGHUP},
                                           SignalRow{"TerminateBlockedAtStart", SIGTERM, true},
                                           SignalRow{"InterruptBlockedAtStart", SIGINT, true}),
                         RowName());

} // namespace
