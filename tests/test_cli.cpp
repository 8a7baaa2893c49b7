// tlvload-cli as a script runs it: real processes, a real tlvsim on a pty.
#include "child_process.h"
#include "data_file_model.h"
#include "end_signals_blocked.h"
#include "file_contents.h"
#include "link_rule.h"
#include "operator_messages.h"
#include "other_users.h"
#include "pty_pair.h"
#include "simulator.h"
#include "system_error_text.h"
#include "temp_directory.h"
#include "test_locale.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
protected:
    // Starts tlvsim with the given options; returns the pty path it serves.
    std::string StartSimulator(std::vector<std::string> options) {
        options.insert(options.begin(), TLVSIM_PATH);
        simulator = std::make_unique<ChildProcess>(options);
        return simulator->ReadLine();
    }

    TempDirectory temp;
    fs::path dir{temp.Path()};
    fs::path file{dir / "out.tlv"};
    // Downloads put their ports' lock files here.
    const std::string locks = TestLockDirectory.Path();

    // nobody may be unable to reach the build tree (a clone under /root): it runs
    // a copy of the program from a directory that it can enter (under an
    // emulator, a copy of the binary and a script that runs the emulator on it).
    std::string ProgramForNobody() {
        const fs::path shared = dir / "shared";
        fs::create_directories(shared);
#ifdef TLV_EMULATOR
        fs::copy_file(TLVLOAD_CLI_BINARY, shared / "tlvload-cli.program",
                      fs::copy_options::overwrite_existing);
        WriteFile(shared / "tlvload-cli", std::string("#!/bin/sh\nexec ") + TLV_EMULATOR + " " +
                                              (shared / "tlvload-cli.program").string() +
                                              " \"$@\"\n");
        EXPECT_EQ(chmod((shared / "tlvload-cli").c_str(), 0755), 0);
#else
        fs::copy_file(TLVLOAD_CLI_PATH, shared / "tlvload-cli",
                      fs::copy_options::overwrite_existing);
#endif
        EXPECT_EQ(chmod(dir.c_str(), 0711), 0);
        EXPECT_EQ(chmod(shared.c_str(), 0755), 0);
        return shared / "tlvload-cli";
    }
    std::unique_ptr<ChildProcess> simulator;
};

TEST_F(CliTest, DownloadsFromTheSimulatorExactToTheByte) {
    const std::string port = StartSimulator(
        {"--payload-text", "\r\n  12.5\r\n  13.0\r\n\r\n", "--block-size", "3", "--header", "9"});
    ASSERT_FALSE(port.empty()) << simulator->Error();

    ChildProcess cli({TLVLOAD_CLI_PATH, "--port", port, "--speed", "9600", "--output", file,
                      "--lock-dir", locks});
    EXPECT_EQ(cli.Wait(), 0) << cli.Error();
    EXPECT_EQ(cli.Error(), "") << "standard error is not a terminal: no status line";
    EXPECT_EQ(ReadFile(file), "12.5\n  13.0\n");
    EXPECT_EQ(simulator->Wait(), 0) << simulator->Error();
}

TEST_F(CliTest, FailuresPrintTheMessageAndExitWithOne) {
    struct Row {
        const char* name;
        std::vector<std::string> simulator; // empty: no simulator, a missing port
        std::string message;
    };
    const Row rows[] = {
        {"missing port", {}, PortNotFoundCommandLineText((dir / "ttyUSB7").string()) + " (2)\n"},
        {"speed mismatch", {"--payload-text", "x", "--header", "255"}, MismatchText + "\n"},
        {"no answer",
         {"--payload-text", "x", "--never-answer"},
         TimeOutText(ReceiveTimeoutMs) + "\n"},
        {"hang-up",
         {"--payload-text", std::string(300, 'x'), "--block-size", "100", "--hangup-after", "150"},
         LinkLostText + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string port = (dir / "ttyUSB7").string();
        if (!row.simulator.empty())
            port = StartSimulator(row.simulator);
        std::ofstream(file) << "kept\n";

        ChildProcess cli({TLVLOAD_CLI_PATH, "--port", port, "--output", file, "--lock-dir", locks});
        EXPECT_EQ(cli.Wait(), 1);
        EXPECT_EQ(cli.Error(), row.message);
        EXPECT_EQ(ReadFile(file), "kept\n");
        simulator.reset();
    }
}

// The signals that end a download, as the launcher left them when the program
// started: held up (blocked) by some launchers and service managers, which the
// program must undo.
struct EndSignalRow {
    const char* name;
    int signal;
    bool blockedAtStart;
};

TEST_F(CliTest, EndSignalCancelsTheDownloadAndKeepsTheFile) {
    const EndSignalRow rows[] = {
        {"Interrupt", SIGINT, false},
        {"InterruptBlockedAtStart", SIGINT, true},
        {"TerminateBlockedAtStart", SIGTERM, true},
        {"HangUpBlockedAtStart", SIGHUP, true},
    };
    for (const EndSignalRow& row : rows) {
        SCOPED_TRACE(row.name);
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        SimulatorOptions options;
        options.payload = std::string(3000, 'x');
        options.blockSize = 50;
        options.delayMs = 30;
        instrument.Start(options);
        std::ofstream(file) << "kept\n";
        const std::vector<std::string> arguments = {
            TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file,
            "--lock-dir",     locks};
        ChildProcess cli;
        if (row.blockedAtStart) {
            EndSignalsBlocked blocked;
            cli = ChildProcess(arguments);
        } else {
            cli = ChildProcess(arguments);
        }
        // Signalled once the download is under way: its handler is in place then.
        ASSERT_TRUE(instrument.AwaitRequests(1, 5000)) << "no request came";
        cli.Signal(row.signal);

        // Ctrl+C ends the program by its signal once it has cleaned up, as Unix
        // tools end; the other end signals only cancel.
        EXPECT_EQ(cli.Wait(), row.signal == SIGINT ? 128 + SIGINT : 1);
        EXPECT_EQ(cli.Error(), CancelText + "\n");
        EXPECT_EQ(ReadFile(file), "kept\n");
        EXPECT_TRUE(fs::is_empty(locks)) << "the port's lock file was left behind";
    }
}

// A download cancelled part-way and started again at once, as an operator
// does: the simulator takes the new request that comes where it awaits an echo
// as a new download, so the retry is served at once, not failed by the wait
// for the first bytes.
TEST_F(CliTest, RetryRightAfterACancelIsServed) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = std::string(3000, 'x');
    options.blockSize = 50;
    options.delayMs = 30;
    options.loop = true;
    instrument.Start(options);
    const std::vector<std::string> download = {
        TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file, "--lock-dir", locks};
    ChildProcess cancelled(download);
    ASSERT_TRUE(instrument.AwaitRequests(1, 5000)) << "no request came";
    // Part-way, by time: the whole takes about 2 s, paced by the simulator's
    // pauses, and nothing that the test can see marks its middle.
    std::this_thread::sleep_for(300ms);
    cancelled.Signal(SIGTERM);
    ASSERT_EQ(cancelled.Wait(), 1);
    ASSERT_EQ(cancelled.Error(), CancelText + "\n");

    ChildProcess retry(download);
    EXPECT_EQ(retry.Wait(), 0) << retry.Error();
    EXPECT_EQ(ReadFile(file), options.payload + "\n");
    // The retry's result is recorded once its last echo has been read.
    WaitUntil([&] { return instrument.Results().size() >= 2; });
    instrument.Stop();
    const auto results = instrument.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].restarted) << DescribeResult(results[0]);
    EXPECT_TRUE(results[1].ok) << DescribeResult(results[1]);
}

// Ctrl+C while the instrument is still silent takes effect when the wait for
// its first bytes ends, as in the desktop program: the time-out message, the
// old file kept, and then the end by the signal all the same.
TEST_F(CliTest, InterruptBeforeTheInstrumentAnswersEndsWithTheTimeOut) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = "x";
    options.neverAnswer = true;
    instrument.Start(options);
    std::ofstream(file) << "kept\n";
    ChildProcess cli({TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file,
                      "--lock-dir", locks});
    ASSERT_TRUE(instrument.AwaitRequests(1, 5000)) << "no request came";
    cli.Signal(SIGINT);

    EXPECT_EQ(cli.Wait(), 128 + SIGINT);
    EXPECT_EQ(cli.Error(), TimeOutText(ReceiveTimeoutMs) + "\n");
    EXPECT_EQ(ReadFile(file), "kept\n");
    EXPECT_TRUE(fs::is_empty(locks)) << "the port's lock file was left behind";
}

// Ctrl+C reaches the whole foreground group: the shell running the downloads in
// a loop and the download. The loop must stop there, not go on with the next
// download, and the download must have cleaned up first.
TEST_F(CliTest, InterruptStopsTheShellLoopAroundTheDownloads) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = std::string(3000, 'x');
    options.blockSize = 50;
    options.delayMs = 30;
    options.loop = true;
    instrument.Start(options);
    std::ofstream(dir / "first.tlv") << "kept\n";
    const std::string script = "for name in first second; do '" + std::string(TLVLOAD_CLI_PATH) +
                               "' --port '" + instrument.SlavePath() + "' --output '" +
                               dir.string() + "/$name.tlv' --lock-dir '" + locks +
                               "'; echo \"after $name\"; done; echo finished";
    // A locale the system may lack (LC_ALL=et_EE.UTF-8 from a reproducibility
    // check) would add bash's own warning to standard error.
    ChildSetup inC;
    inC.environment = {"LC_ALL=C"};
    ChildProcess shell({"bash", "-c", script}, inC);
    ASSERT_TRUE(instrument.AwaitRequests(1, 5000)) << "no request came";
    ASSERT_EQ(::kill(-shell.Pid(), SIGINT), 0) << SystemErrorText(errno);

    EXPECT_EQ(shell.Wait(), 128 + SIGINT);
    EXPECT_EQ(shell.Output(), "") << "the loop went on";
    EXPECT_EQ(shell.Error(), CancelText + "\n");
    EXPECT_EQ(ReadFile(dir / "first.tlv"), "kept\n");
    EXPECT_FALSE(fs::exists(dir / "second.tlv"));
    EXPECT_TRUE(fs::is_empty(locks)) << "the port's lock file was left behind";
}

// "-", and a path that names standard output, put the data file into the pipe
// (or file) that standard output is: the same bytes a saved file would hold.
TEST_F(CliTest, DataFileGoesToStandardOutput) {
    const std::string port = StartSimulator(
        {"--payload-text", "\r\n  12.5\r\n  13.0\r\n\r\n", "--block-size", "3", "--loop"});
    ASSERT_FALSE(port.empty()) << simulator->Error();
    const fs::path staging = dir / "tmp";
    fs::create_directories(staging);
    ChildSetup fullDisk;
    fullDisk.output = Stream::File;
    fullDisk.file = "/dev/full";
    const struct {
        const char* output;
        ChildSetup setup;
        int status;
        std::string data;    // on standard output
        std::string message; // on standard error
    } rows[] = {
        {"-", {}, 0, "12.5\n  13.0\n", ""},
        {"/dev/stdout", {}, 0, "12.5\n  13.0\n", ""},
        {"-", fullDisk, 1, "", "tlvload-cli: cannot write the output: No space left on device\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.output) +
                     (row.status == 0 ? " into a pipe" : " to a full disk"));
        ChildSetup setup = row.setup;
        setup.environment = {"TMPDIR=" + staging.string(), "LC_ALL=C"};
        ChildProcess cli(
            {TLVLOAD_CLI_PATH, "--port", port, "--output", row.output, "--lock-dir", locks}, setup);
        EXPECT_EQ(cli.Wait(), row.status);
        EXPECT_EQ(cli.Output(), row.data);
        EXPECT_EQ(cli.Error(), row.message);
        EXPECT_TRUE(fs::is_empty(staging)) << "the staged data file was left behind";
    }
}

// On a terminal the operator is told what a script reading a pipe is not: the
// saved file with its full path, as the desktop program shows it, and an empty
// port list. Binary data are never sent to a terminal, and the instrument is
// not asked for them.
TEST_F(CliTest, OnATerminalTheOperatorIsTold) {
    PtyPair terminal;
    ChildSetup errorsOnTerminal;
    errorsOnTerminal.error = Stream::File;
    errorsOnTerminal.file = terminal.SlavePath();
    ChildSetup outputOnTerminal;
    outputOnTerminal.output = Stream::File;
    outputOnTerminal.file = terminal.SlavePath();
    {
        SCOPED_TRACE("a saved file, named relative to the current folder");
        const std::string port = StartSimulator({"--payload-text", "12.5\r\n"});
        ASSERT_FALSE(port.empty()) << simulator->Error();
        ChildProcess cli({"sh", "-c",
                          "cd '" + dir.string() + "' && exec '" + TLVLOAD_CLI_PATH + "' --port '" +
                              port + "' --output out.tlv --lock-dir '" + locks + "'"},
                         errorsOnTerminal);
        EXPECT_EQ(cli.Wait(), 0);
        const std::string shown = terminal.ReadMaster(65536, 500);
        const std::string told = SavedText(file.string()) + "\n";
        ASSERT_GE(shown.size(), told.size()) << shown;
        EXPECT_EQ(shown.substr(shown.size() - told.size()), told) << shown;
        EXPECT_EQ(ReadFile(file), "12.5\n");
    }
    {
        SCOPED_TRACE("the data file to a terminal");
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        SimulatorOptions options;
        options.payload = "12.5\r\n";
        instrument.Start(options);
        ChildProcess cli({TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", "-",
                          "--lock-dir", locks},
                         outputOnTerminal);
        EXPECT_EQ(cli.Wait(), 2);
        EXPECT_EQ(cli.Error().rfind("tlvload-cli: --output -: standard output is a terminal", 0),
                  0u)
            << cli.Error();
        EXPECT_FALSE(instrument.AwaitRequests(1, 300)) << "the instrument was asked";
        EXPECT_EQ(terminal.ReadMaster(65536, 100), "");
    }
    {
        SCOPED_TRACE("an empty port list");
        const fs::path devices = dir / "dev";
        fs::create_directories(devices);
        const std::vector<std::string> list = {TLVLOAD_CLI_PATH, "--list",     "--dev-dir",
                                               devices,          "--lock-dir", locks};
        ChildProcess onTerminal(list, outputOnTerminal);
        EXPECT_EQ(onTerminal.Wait(), 0);
        EXPECT_EQ(onTerminal.Error(),
                  "Порты не найдены (причины показывает tlvload-cli --list --verbose)\n");
        ChildProcess inPipe(list);
        EXPECT_EQ(inPipe.Wait(), 0);
        EXPECT_EQ(inPipe.Output(), "");
        EXPECT_EQ(inPipe.Error(), "") << "a script reading the list is told nothing";
    }
}

// The data end in silence, with no end marker: saved, as the instrument may
// simply have fallen silent at the end, but the script is told that the file
// may be incomplete, and the status stays 0.
TEST_F(CliTest, DataWithoutTheEndMarkerAreSavedWithAWarning) {
    // Served from here: the line stays open after the last block, as with an
    // instrument that falls silent.
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = "1;2\r\n3;4\r\n";
    options.blockSize = 4;
    options.noEndMarker = true;
    instrument.Start(options);

    ChildProcess cli({TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file,
                      "--lock-dir", locks});
    EXPECT_EQ(cli.Wait(), 0) << cli.Error();
    EXPECT_EQ(cli.Error(), NoEndMarkerText + "\n");
    EXPECT_EQ(ReadFile(file), "1;2\n3;4\n");
}

// A replaced file that lacks some of what the old one had is still a saved
// file: the script hears what it lacks on standard error, and the status stays
// 0. The user nobody downloads over its own file, which carries an attribute
// that only root may set.
TEST_F(CliTest, ReplacedFileThatLacksAnAttributeIsSavedWithANotice) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const std::string program = ProgramForNobody();
    const fs::path own = dir / "own";
    const fs::path target = own / "data.tlv";
    const fs::path ownLocks = dir / "locks";
    for (const fs::path& folder : {own, ownLocks}) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), NobodyId, NobodyId), 0);
    }
    std::ofstream(target) << "old content\n";
    ASSERT_EQ(chown(target.c_str(), NobodyId, NobodyId), 0);
    if (setxattr(target.c_str(), "security.tlvtest", "x", 1, 0) != 0)
        GTEST_SKIP() << "the file system takes no security attributes: " << SystemErrorText(errno);
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    ASSERT_EQ(chown(instrument.SlavePath().c_str(), NobodyId, NobodyId), 0);
    SimulatorOptions options;
    options.payload = "1;2\r\n3;4\r\n";
    instrument.Start(options);

    ChildSetup nobody;
    nobody.asNobody = true;
    ChildProcess cli(
        {program, "--port", instrument.SlavePath(), "--output", target, "--lock-dir", ownLocks},
        nobody);
    EXPECT_EQ(cli.Wait(), 0) << cli.Error();
    EXPECT_EQ(cli.Error(), NotKeptText("расширенные атрибуты (security.tlvtest)") + "\n");
    EXPECT_EQ(ReadFile(target), "1;2\n3;4\n");
}

// A download holds its port: a second download, a look for ports with either lock
// directory, and a program that knows nothing of locks all stay off it, and the
// download ends byte-exact.
TEST_F(CliTest, BusyPortIsRefusedAndLeftUnlistedWhileADownloadRuns) {
    // The last download runs as nobody: root opens a port in exclusive use all the same.
    if (const std::string why = CannotLeaveRoot(); !why.empty())
        GTEST_SKIP() << why;
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    const fs::path devices = dir / "dev", ownLocks = dir / "lock", otherLocks = dir / "other";
    fs::create_directories(devices);
    const std::string port = devices / "ttyUSB0";
    ASSERT_TRUE(instrument.CreateLink(port));
    // What a program that knows nothing of locks needs to open the port.
    ASSERT_EQ(chmod(instrument.SlavePath().c_str(), 0666), 0);
    UniqueFd line(open(instrument.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(line.valid());
    auto exclusive = [&] {
        int value = 0;
        return ioctl(line.get(), TIOCGEXCL, &value) == 0 && value != 0;
    };
    SimulatorOptions options;
    options.header = 4;
    for (int i = 0; options.payload.size() < 3000; ++i)
        options.payload += std::to_string(i) + "\t12.5\r\n";
    options.blockSize = 100;
    // Long enough for a second download and two listings, each of which gives a
    // held port a second to come free.
    options.delayMs = 150;
    instrument.Start(options);

    ChildProcess first(
        {TLVLOAD_CLI_PATH, "--port", port, "--output", file, "--lock-dir", ownLocks});
    ASSERT_TRUE(WaitUntil(exclusive)) << "the download did not take its port";
    // Named after the node behind the link, as other lock-aware programs name it.
    const std::string lockFile =
        ownLocks / ("LCK.." + fs::path(instrument.SlavePath()).filename().string());
    EXPECT_EQ(ReadFile(lockFile).size(), 11u) << "no HDB lock file for the download";

    ChildProcess second(
        {TLVLOAD_CLI_PATH, "--port", port, "--output", dir / "second.tlv", "--lock-dir", ownLocks});
    EXPECT_EQ(second.Wait(), 1);
    const std::string firstHolder = "PID " + std::to_string(first.Pid()) + ", tlvload-cli";
    EXPECT_EQ(second.Error(),
              PortBusyText(port, firstHolder) + " (" + std::to_string(EBUSY) + ")\n");
    EXPECT_FALSE(fs::exists(dir / "second.tlv"));
    EXPECT_TRUE(fs::exists(lockFile)) << "the second download took the first one's lock file";

    for (const fs::path& locks : {ownLocks, otherLocks}) {
        ChildProcess list({TLVLOAD_CLI_PATH, "--list", "--dev-dir", devices, "--lock-dir", locks});
        EXPECT_EQ(list.Wait(), 0) << list.Error();
        EXPECT_EQ(list.Output(), "") << "listed with the lock files in " << locks;
    }

    ChildSetup nobody;
    nobody.asNobody = true;
    ChildProcess unaware({ProgramForNobody(), "--port", instrument.SlavePath(), "--output",
                          dir / "third.tlv", "--lock-dir", otherLocks},
                         nobody);
    EXPECT_EQ(unaware.Wait(), 1);
    EXPECT_EQ(unaware.Error(), PortBusyText(instrument.SlavePath(), firstHolder) + " (" +
                                   std::to_string(EBUSY) + ")\n")
        << "a program that looks at no lock opened the port";

    EXPECT_EQ(first.Wait(), 0) << first.Error();
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << DescribeResult(result);
    EXPECT_EQ(result.unexpectedBytes, "") << "a probe's byte or a request reached the instrument";
    EXPECT_EQ(ReadFile(file), ModelDataFile(options.payload));
    EXPECT_FALSE(fs::exists(lockFile));
    EXPECT_FALSE(exclusive()) << "the port stays closed to others after the download";
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
    const struct {
        std::vector<std::string> arguments;
        std::string problem; // what the message must name
    } rows[] = {
        {{}, "--port is missing"},
        {{"--port", "/dev/null"}, "--output is missing"},
        {{"--output", "x.tlv"}, "--port is missing"},
        {{"--port", "/dev/null", "--output", "x.tlv", "--speed", "fast"}, "--speed needs"},
        {{"--port", "/dev/null", "--output", "x.tlv", "--speed", "0"}, "--speed needs"},
        {{"--bogus"}, "unknown argument '--bogus'"},
        // Quoted escaped: nothing in an argument acts on the terminal.
        {{"bogus\x1b[2J\a\n"}, "unknown argument 'bogus\\x1b[2J\\x07\\n'"},
        {{"--port"}, "--port needs"},
        // Arguments that the chosen mode would ignore.
        {{"--list", "--port", "/dev/null"}, "--port cannot be used with --list"},
        {{"--output", "x.tlv", "--list"}, "--output cannot be used with --list"},
        {{"--list", "--speed", "9600"}, "--speed cannot be used with --list"},
        {{"--port", "/dev/null", "--output", "x.tlv", "--dev-dir", "/dev"},
         "--dev-dir can be used only with --list"},
        {{"--port", "/dev/null", "--output", "x.tlv", "--verbose"},
         "--verbose can be used only with --list"},
        // An empty folder would put the lock files into the root folder.
        {{"--list", "--lock-dir", ""}, "--lock-dir needs a directory"},
        {{"--port", "/dev/null", "--output", "x.tlv", "--lock-dir", ""},
         "--lock-dir needs a directory"},
        {{"--list", "--dev-dir", ""}, "--dev-dir needs a directory"},
        // A repeated option would have the last one win, silently.
        {{"--port", "/dev/a", "--port", "/dev/b", "--output", "x.tlv"}, "--port given twice"},
        {{"--port", "/dev/null", "--output", "a.tlv", "--output", "b.tlv"}, "--output given twice"},
        {{"--port", "/dev/null", "--output", "x.tlv", "--speed", "9600", "--speed", "115200"},
         "--speed given twice"},
        {{"--list", "--lock-dir", "/a", "--lock-dir", "/b"}, "--lock-dir given twice"},
        {{"--list", "--list"}, "--list given twice"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        std::vector<std::string> command{TLVLOAD_CLI_PATH};
        command.insert(command.end(), row.arguments.begin(), row.arguments.end());
        ChildProcess cli(command);
        EXPECT_EQ(cli.Wait(), 2);
        EXPECT_EQ(cli.Error().rfind("tlvload-cli: " + row.problem, 0), 0u) << cli.Error();
        EXPECT_NE(cli.Error().find("Usage: tlvload-cli"), std::string::npos);
    }
    ChildProcess help({TLVLOAD_CLI_PATH, "--help"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(help.Output().find("--output FILE"), std::string::npos);
    EXPECT_EQ(help.Error(), "");
}

// A device folder that cannot be read is an error, not an empty list.
TEST_F(CliTest, ListOfAFolderThatCannotBeReadFails) {
    WriteFile(dir / "plain", "a file\n");
    fs::create_directories(dir / "closed");
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
    ChildSetup nobody;
    nobody.asNobody = true;
    const std::string program = ProgramForNobody();
    const struct {
        const char* name;
        std::string folder;
        std::string reason;
        bool asNobody;
    } rows[] = {
        {"missing folder", dir / "missing", SystemErrorText(ENOENT), false},
        {"regular file", dir / "plain", SystemErrorText(ENOTDIR), false},
        {"folder the user may not read", dir / "closed", SystemErrorText(EACCES), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asNobody && !CannotActAsOtherUsers().empty())
            continue; // anybody else is kept out as it is
        ChildProcess cli({program, "--list", "--dev-dir", row.folder, "--lock-dir", dir / "lock"},
                         row.asNobody ? nobody : ChildSetup{});
        EXPECT_EQ(cli.Wait(), 1);
        EXPECT_EQ(cli.Output(), "");
        EXPECT_EQ(cli.Error(), "tlvload-cli: не удалось прочитать папку устройств " + row.folder +
                                   ": " + row.reason + "\n");
    }
}

// Why a port is not listed: every candidate with its verdict, one per line, for
// a device folder with one candidate of each kind, looked at by the user nobody.
TEST_F(CliTest, VerboseListGivesEveryCandidateItsVerdict) {
    for (const std::string& why : {CannotActAsOtherUsers(), CannotMakeDeviceNodes()})
        if (!why.empty())
            GTEST_SKIP() << why;
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    const std::string program = ProgramForNobody();
    const fs::path devices = dir / "dev";
    const fs::path lockFolder = dir / "lock";
    fs::create_directories(devices);
    fs::create_directories(lockFolder);
    ASSERT_EQ(chmod(devices.c_str(), 0755), 0);
    ASSERT_EQ(chmod(lockFolder.c_str(), 0777), 0);

    PtyPair usable, forbidden, lockedLive, lockedStale, held;
    for (PtyPair* pty : {&usable, &lockedLive, &lockedStale, &held})
        ASSERT_EQ(chmod(pty->SlavePath().c_str(), 0666), 0);
    ASSERT_EQ(chown(forbidden.SlavePath().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(forbidden.SlavePath().c_str(), 0660), 0);
    const auto link = [&](const PtyPair& pty, const char* name) {
        fs::create_symlink(pty.SlavePath(), devices / name);
        return (devices / name).string();
    };
    const auto lockOf = [&](const PtyPair& pty) {
        return lockFolder / ("LCK.." + fs::path(pty.SlavePath()).filename().string());
    };
    const std::string usablePath = link(usable, "ttyUSB0");
    const std::string forbiddenPath = link(forbidden, "ttyUSB1");
    const std::string livePath = link(lockedLive, "ttyACM0");
    const std::string stalePath = link(lockedStale, "ttyACM1");
    const std::string heldPath = link(held, "ttyAMA0");
    ChildProcess sleeper({"sleep", "60"});
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile("/proc/" + std::to_string(sleeper.Pid()) + "/comm") == "sleep\n"; }));
    WriteFile(lockOf(lockedLive), std::string(10 - std::to_string(sleeper.Pid()).size(), ' ') +
                                      std::to_string(sleeper.Pid()) + "\n");
    WriteFile(lockOf(lockedStale), "  99999999\n");
    // Made exclusive by a program that knows no locks.
    ASSERT_EQ(ioctl(held.Slave(), TIOCEXCL), 0);
    WriteFile(devices / "ttyS3", "a file named like a port\n");
    fs::create_symlink(dir / "gone", devices / "ttyS4");
    // A character device that no driver serves: nothing behind the node.
    ASSERT_EQ(mknod((devices / "ttyS5").c_str(), S_IFCHR | 0666, makedev(240, 77)), 0);
    ASSERT_EQ(chmod((devices / "ttyS5").c_str(), 0666), 0);

    ChildSetup nobody;
    nobody.asNobody = true;
    ChildProcess cli(
        {program, "--list", "--verbose", "--dev-dir", devices, "--lock-dir", lockFolder}, nobody);
    EXPECT_EQ(cli.Wait(), 0) << cli.Error();
    std::vector<std::string> lines;
    std::istringstream output(cli.Output());
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        usablePath + ": в списке",
        forbiddenPath +
            ": нет доступа: узел принадлежит группе «dialout», пользователь в неё не входит",
        livePath + ": занят, файл блокировки держит программа (PID " +
            std::to_string(sleeper.Pid()) + ", sleep)",
        stalePath + ": старый файл блокировки (PID 99999999 не работает), оставлен как есть: "
                    "удалите его, если порт свободен",
        heldPath + ": занят другой программой",
        (devices / "ttyS3").string() + ": не последовательный порт",
        (devices / "ttyS4").string() + ": ссылка ведёт на узел, которого нет",
        (devices / "ttyS5").string() +
            ": за узлом нет порта (нет UART или адаптера): " + SystemErrorText(ENXIO),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(ReadFile(lockOf(lockedStale)), "  99999999\n") << "a stale lock is left alone";
    EXPECT_EQ(ListTree(lockFolder).size(), 2u) << "the probes left a lock file";
}

// Device names hold whatever bytes their folder gives them. Printed raw, an
// escape sequence would act on the terminal and a line feed would split one
// port into two lines; --list and --list --verbose print them escaped, a
// backslash of the name too, so that the escapes read back unambiguously.
TEST_F(CliTest, ListPrintsNamesWithControlCharactersEscaped) {
    const fs::path devices = dir / "dev";
    fs::create_directories(devices);
    PtyPair bell, split, backslash;
    fs::create_symlink(bell.SlavePath(), devices / "ttyS\x1b]0;owned\x07");
    fs::create_symlink(split.SlavePath(), devices / "ttyUSB\n1");
    fs::create_symlink(backslash.SlavePath(), devices / "ttyS\\n");
    const std::string folder = devices.string();
    const std::vector<std::string> escaped = {
        folder + "/ttyS\\x1b]0;owned\\x07",
        folder + "/ttyUSB\\n1",
        folder + "/ttyS\\\\n",
    };
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--list --verbose" : "--list");
        std::vector<std::string> command = {TLVLOAD_CLI_PATH, "--list",     "--dev-dir",
                                            folder,           "--lock-dir", dir / "lock"};
        if (verbose)
            command.push_back("--verbose");
        ChildProcess cli(command);
        EXPECT_EQ(cli.Wait(), 0) << cli.Error();
        EXPECT_EQ(cli.Output().find('\x1b'), std::string::npos);
        EXPECT_EQ(cli.Output().find('\x07'), std::string::npos);
        std::vector<std::string> lines;
        std::istringstream output(cli.Output());
        for (std::string line; std::getline(output, line);)
            lines.push_back(line);
        std::vector<std::string> expected;
        for (const std::string& name : escaped)
            expected.push_back(verbose ? name + ": в списке" : name);
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
    }
}

// Output that did not get where it was sent is a failure, and a pipe that nobody
// reads ends the program with a status, not with SIGPIPE.
TEST_F(CliTest, OutputThatCannotBeWrittenExitsWithOne) {
    const std::string port = StartSimulator({"--payload-text", "x", "--loop"});
    ASSERT_FALSE(port.empty());
    const fs::path devices = dir / "dev";
    fs::create_directories(devices);
    fs::create_symlink(port, devices / "ttyUSB0");
    const std::vector<std::string> list = {"--list", "--dev-dir", devices, "--lock-dir",
                                           dir / "lock"};
    ChildSetup fullDisk;
    fullDisk.output = Stream::File;
    fullDisk.file = "/dev/full";
    ChildSetup closedPipe;
    closedPipe.output = Stream::ClosedPipe;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const ChildSetup& setup;
    } rows[] = {
        {"help to a full disk", {"--help"}, fullDisk},
        {"version to a closed pipe", {"--version"}, closedPipe},
        {"list to a full disk", list, fullDisk},
        {"list to a closed pipe", list, closedPipe},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> command{TLVLOAD_CLI_PATH};
        command.insert(command.end(), row.arguments.begin(), row.arguments.end());
        ChildProcess cli(command, row.setup);
        EXPECT_EQ(cli.Wait(), 1);
        EXPECT_EQ(cli.Error().rfind("tlvload-cli: cannot write the output: ", 0), 0u)
            << cli.Error();
    }

    ChildSetup errorsToClosedPipe;
    errorsToClosedPipe.error = Stream::ClosedPipe;
    ChildProcess failing(
        {TLVLOAD_CLI_PATH, "--port", dir / "ttyUSB7", "--output", file, "--lock-dir", locks},
        errorsToClosedPipe);
    EXPECT_EQ(failing.Wait(), 1) << "a failure with standard error closed";
}

// Started with descriptors 0 to 2 closed, the program must not take the serial
// port as one of them: its messages would go to the instrument.
TEST_F(CliTest, ClosedStandardDescriptorsNeverCarryMessagesToThePort) {
    const struct {
        const char* name;
        int header;
        int status;
    } rows[] = {{"complete download", 7, 0}, {"speed mismatch message", 255, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(file);
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        SimulatorOptions options;
        options.header = static_cast<std::uint8_t>(row.header);
        options.payload = "12.5\r\n13.0\r\n";
        options.blockSize = 5;
        instrument.Start(options);
        ChildSetup closed;
        closed.input = closed.output = closed.error = Stream::Closed;

        ChildProcess cli({TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file,
                          "--lock-dir", locks},
                         closed);
        EXPECT_EQ(cli.Wait(), row.status);
        const SimulatorResult result = instrument.Wait();
        EXPECT_TRUE(result.ok) << DescribeResult(result);
        char leftover[256];
        const ssize_t count = read(instrument.MasterFd(), leftover, sizeof leftover);
        EXPECT_LE(count, 0) << "the port received: "
                            << std::string(leftover, std::max<ssize_t>(0, count));
        EXPECT_EQ(fs::exists(file), row.status == 0);
    }
}

// A closed terminal cancels like Ctrl+C, whatever moment it comes; in the middle
// of writing the file it says so and leaves no temporary file beside it.
TEST_F(CliTest, HangUpSignalDuringTheWriteLeavesNoTemporaryFile) {
    SimulatorOptions options;
    options.header = 2;
    for (int i = 0; options.payload.size() < 40000000; ++i)
        options.payload += std::to_string(i) + "\t12.5\t-3.25\r\n";
    options.blockSize = 1 << 20;
    auto temporaryFiles = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind(".out.tlv.", 0) == 0)
                ++count;
        return count;
    };
    // The new content is written to a file of the folder that has no name until
    // it is put in place: the program holding a file of the folder open is what
    // shows the write.
    auto writing = [&](pid_t pid) {
        std::error_code error;
        const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& entry : fs::directory_iterator(descriptors, error))
            if (fs::read_symlink(entry.path(), error).string().rfind(dir.string() + "/", 0) == 0)
                return true;
        return false;
    };

    // On a file system in memory (tmpfs) the whole write can fit between two
    // looks at the program; a run whose write was not seen is run again.
    for (int attempt = 1;; ++attempt) {
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        instrument.Start(options);
        std::ofstream(file) << "kept\n";
        ChildProcess cli({TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file,
                          "--lock-dir", locks});
        const pid_t pid = cli.Pid();
        // The check before the request opens one for a moment too; the one that
        // counts comes after the instrument is done.
        ASSERT_TRUE(WaitUntil([&] { return instrument.Finished(); }, 60s));
        bool duringTheWrite = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(duringTheWrite = writing(pid)) && cli.Running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (duringTheWrite)
            cli.Signal(SIGHUP);
        const int status = cli.Wait(60s);
        if (!duringTheWrite && status == 0 && attempt < 5) {
            EXPECT_TRUE(ReadFile(file) == ModelDataFile(options.payload));
            continue;
        }

        EXPECT_TRUE(duringTheWrite) << "no temporary file was made";
        EXPECT_EQ(temporaryFiles(), 0) << "a temporary file was left behind";
        // The signal normally comes before the file is put in place; if the write
        // won the race, the file is complete.
        if (status == 0) {
            EXPECT_TRUE(ReadFile(file) == ModelDataFile(options.payload));
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(cli.Error(), CancelText + "\n") << "a cancel that stops a download is told";
            EXPECT_EQ(ReadFile(file), "kept\n");
        }
        break;
    }
}

// A file-size limit (ulimit -f) below the download: the save fails with its
// message, as a full disk would, instead of the signal killing the program with
// the port and its lock file left behind.
TEST_F(CliTest, FileSizeLimitBelowTheDownloadIsASaveFailure) {
    const std::string port =
        StartSimulator({"--payload-text", std::string(120000, 'x'), "--block-size", "4096"});
    ASSERT_FALSE(port.empty()) << simulator->Error();
    std::ofstream(file) << "kept\n";
    const fs::path ownLocks = dir / "lock";
    fs::create_directories(ownLocks);

    ChildProcess cli({"prlimit", "--fsize=50000", TLVLOAD_CLI_PATH, "--port", port, "--output",
                      file, "--lock-dir", ownLocks});
    EXPECT_EQ(cli.Wait(), 1);
    EXPECT_EQ(cli.Error(), SaveFailedText(file, "File too large") + "\n");
    EXPECT_EQ(ReadFile(file), "kept\n");
    EXPECT_TRUE(fs::is_empty(ownLocks)) << "the lock file was left behind";
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir))
        entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"lock", "out.tlv"})) << "something was left";
}

// Started by nohup, the download outlives the terminal: a hang-up ignored at the
// start stays ignored.
TEST_F(CliTest, HangUpIgnoredAtTheStartStaysIgnored) {
    const std::string payload(3000, 'x');
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = 50;
    options.delayMs = 30;
    instrument.Start(options);
    std::ofstream(file) << "kept\n";
    ChildProcess cli({"nohup", TLVLOAD_CLI_PATH, "--port", instrument.SlavePath(), "--output", file,
                      "--lock-dir", locks});
    // The download is under way: whatever the program does with the signal, it
    // has done by now.
    ASSERT_TRUE(instrument.AwaitRequests(1, 5000)) << "no request came";
    cli.Signal(SIGHUP);

    EXPECT_EQ(cli.Wait(), 0) << cli.Error();
    EXPECT_EQ(cli.Error(), "");
    EXPECT_TRUE(ReadFile(file) == ModelDataFile(payload));
}

// The system's texts come in the user's language, as in the desktop program.
TEST_F(CliTest, SystemTextsFollowTheLocale) {
    // A folder as the port: the system's own text (a missing port has ours).
    const std::string folder = dir / "ttyUSB7";
    std::filesystem::create_directory(folder);
    const auto report = RunInChild([&]() -> ChildReport {
        TestLocale locale;
        if (!locale.Activate("ru_RU.UTF-8"))
            return ChildReport::Skipped("no Russian locale");
        ChildSetup setup;
        setup.environment = {"LC_ALL=ru_RU.UTF-8"};
        ChildProcess cli(
            {TLVLOAD_CLI_PATH, "--port", folder, "--output", file, "--lock-dir", locks}, setup);
        const int status = cli.Wait();
        return ChildReport::With({{"status", std::to_string(status)}, {"error", cli.Error()}});
    });
    ASSERT_TRUE(report) << "the child failed";
    if (!report->skip.empty())
        GTEST_SKIP() << "no Russian locale can be had here";
    ASSERT_EQ(report->fields.size(), 2u);
    EXPECT_EQ(report->Field("status"), "1");
    EXPECT_EQ(report->Field("error"), "Это каталог (21)\n")
        << "glibc's Russian texts come with libc-l10n";
}

// A worker thread that cannot be created is a failure with the system's reason,
// not a crash; nothing is touched.
TEST_F(CliTest, WorkerThreadThatCannotStartIsReported) {
    if (const std::string why = CannotLeaveRoot(); !why.empty())
        GTEST_SKIP() << why;
    std::ofstream(file) << "kept\n";
    ChildSetup noThreads;
    noThreads.asNobody = true;
    noThreads.processLimit = 1;
    // A leak check at exit would need a thread of its own.
    noThreads.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    ChildProcess cli({ProgramForNobody(), "--port", "/dev/null", "--output", file}, noThreads);
    EXPECT_EQ(cli.Wait(), 1);
    EXPECT_EQ(cli.Error(), StartFailureText(SystemErrorText(EAGAIN)) + "\n");
    EXPECT_EQ(ReadFile(file), "kept\n");
}

TEST_F(CliTest, ListPrintsUsablePortsOnePerLine) {
    const std::string port = StartSimulator({"--payload-text", "x", "--loop"});
    ASSERT_FALSE(port.empty());
    const fs::path devices = dir / "dev", locks = dir / "lock";
    fs::create_directories(devices);
    fs::create_symlink(port, devices / "ttyUSB0");
    fs::create_symlink(port, devices / "tty0"); // not a candidate name

    ChildProcess cli({TLVLOAD_CLI_PATH, "--list", "--dev-dir", devices, "--lock-dir", locks});
    EXPECT_EQ(cli.Wait(), 0) << cli.Error();
    EXPECT_EQ(cli.Output(), (devices / "ttyUSB0").string() + "\n");
    EXPECT_TRUE(fs::is_empty(locks)) << "no lock file is left behind";
}

} // namespace
