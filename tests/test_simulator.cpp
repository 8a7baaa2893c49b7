// The instrument simulator, driven from the program's end of a pseudo-terminal
// the way the receive worker drives the real instrument.
#include "simulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ReadTimeoutMs = 3000;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Payload bytes that are never control bytes, with some of the Windows-1251
// letters that real data is made of.
std::string MakePayload(std::size_t size) {
    std::string payload;
    for (std::size_t i = 0; i < size; ++i) {
        const char byte =
            i % 3 == 2 ? static_cast<char>(0xC0 + i % 64) : static_cast<char>('a' + i % 26);
        payload.push_back(i % 40 == 39 ? '\n' : byte);
    }
    return payload;
}

bool IsControl(char byte) {
    return byte == '^' || byte == '$';
}

// The program's end of the line.
class ProgramEnd {
public:
    explicit ProgramEnd(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~ProgramEnd() {
        if (fd_ >= 0)
            close(fd_);
    }
    ProgramEnd(const ProgramEnd&) = delete;
    ProgramEnd& operator=(const ProgramEnd&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Send(const std::string& bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until the bytes so far end with a control byte: one block and its
    // marker. Empty on time-out or hang-up.
    std::string ReadFrame(int timeoutMs = ReadTimeoutMs) {
        std::string frame;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (frame.empty() || !IsControl(frame.back())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return {};
            std::string chunk = ReadFor(static_cast<int>(left.count()), true);
            if (chunk.empty())
                return {};
            frame += chunk;
        }
        return frame;
    }

    // Whatever arrives within timeoutMs; with firstChunkOnly, returns as soon as
    // something has arrived.
    std::string ReadFor(int timeoutMs, bool firstChunkOnly = false) {
        std::string bytes;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0)
                return bytes;
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left)) <= 0)
                continue;
            lastEvents_ = entry.revents;
            if (!(entry.revents & POLLIN))
                return bytes;
            char buffer[4096];
            const ssize_t count = read(fd_, buffer, sizeof buffer);
            if (count <= 0)
                return bytes;
            bytes.append(buffer, static_cast<std::size_t>(count));
            if (firstChunkOnly)
                return bytes;
        }
    }

    // Reads and echoes every control byte, as the worker does, until the line
    // is hung up or timeoutMs have passed. Returns everything read.
    std::string ReadAndEchoUntilHangUp(int timeoutMs, bool& hungUp) {
        std::string bytes;
        hungUp = false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            if (entry.revents & POLLHUP) {
                hungUp = true;
                // A hung-up tty still reports POLLIN, but its data are gone.
                return bytes;
            }
            char buffer[4096];
            const ssize_t count = read(fd_, buffer, sizeof buffer);
            if (count <= 0)
                continue;
            const std::string chunk(buffer, static_cast<std::size_t>(count));
            bytes += chunk;
            if (IsControl(chunk.back()))
                Send(chunk.substr(chunk.size() - 1));
        }
        return bytes;
    }

    short LastEvents() const { return lastEvents_; }

private:
    int fd_;
    short lastEvents_ = 0;
};

// The framed stream as the instrument must send it, cut into frames.
std::vector<std::string> ExpectedFrames(std::uint8_t header, const std::string& payload,
                                        std::size_t blockSize, bool endMarker) {
    const std::string stream = static_cast<char>(header) + payload;
    std::vector<std::string> frames;
    for (std::size_t start = 0; start < stream.size(); start += blockSize)
        frames.push_back(stream.substr(start, blockSize) + '^');
    if (endMarker)
        frames.back().back() = '$';
    return frames;
}

struct FramingRow {
    const char* name;
    std::size_t payloadSize;
    std::size_t blockSize;
    std::uint8_t header;
    bool noEndMarker;
    std::size_t frameCount;
};

void PrintTo(const FramingRow& row, std::ostream* out) {
    *out << row.name;
}

class Framing : public testing::TestWithParam<FramingRow> {};

TEST_P(Framing, BlocksArriveOneAtATimeAndEachWaitsForItsEcho) {
    const FramingRow& row = GetParam();
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.header = row.header;
    options.payload = MakePayload(row.payloadSize);
    options.blockSize = row.blockSize;
    options.noEndMarker = row.noEndMarker;
    options.echoTimeoutMs = 2000;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.IsOpen());
    ASSERT_TRUE(program.Send("1"));
    const auto expected =
        ExpectedFrames(row.header, options.payload, row.blockSize, !row.noEndMarker);
    ASSERT_EQ(expected.size(), row.frameCount);

    std::vector<std::string> frames;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string frame = program.ReadFrame();
        ASSERT_FALSE(frame.empty()) << "frame " << i + 1 << " did not come";
        // Stop-and-wait: nothing may follow the control byte before its echo.
        EXPECT_EQ(program.ReadFor(20), "") << "after frame " << i + 1;
        ASSERT_TRUE(program.Send(frame.substr(frame.size() - 1)));
        frames.push_back(std::move(frame));
    }
    EXPECT_EQ(frames, expected);

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.requestSeen);
    EXPECT_EQ(result.blocksSent, expected.size());
    EXPECT_EQ(result.echoesReceived, expected.size());
    EXPECT_EQ(result.echoTurnaroundUs.size(), expected.size());
    EXPECT_EQ(result.bytesSent, 1 + row.payloadSize + expected.size());
    EXPECT_EQ(result.unexpectedBytes, "");
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(program.ReadFor(50), "") << "nothing after the last echo";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Framing,
    testing::Values(FramingRow{"EmptyPayloadIsHeaderAlone", 0, 1024, 0, false, 1},
                    FramingRow{"ShorterThanABlock", 100, 1024, 0, false, 1},
                    FramingRow{"HeaderAndPayloadFillOneBlock", 1023, 1024, 7, false, 1},
                    FramingRow{"ExactMultipleOfBlockSize", 2047, 1024, 0, false, 2},
                    FramingRow{"OneByteOverAMultiple", 2048, 1024, 0, false, 3},
                    FramingRow{"OneBytePerBlock", 4, 1, 250, false, 5},
                    FramingRow{"SpeedMismatchHeader", 10, 4, 251, false, 3},
                    FramingRow{"NoEndMarker", 10, 4, 0, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Simulator, BytesBeforeTheRequestAreRecordedAndTheRequestIsStillServed) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = "abc";
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("x"));
    EXPECT_EQ(program.ReadFor(100), "") << "no answer to anything but the request";
    ASSERT_TRUE(program.Send("y1"));
    const std::string frame = program.ReadFrame();
    EXPECT_EQ(frame, std::string(1, '\0') + "abc$");
    ASSERT_TRUE(program.Send("$"));

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.unexpectedBytes, "xy");
}

struct EchoFaultRow {
    const char* name;
    const char* reply; // to the first frame, which ends with "^"
    std::size_t echoesCounted;
    const char* errorMentions;
};

void PrintTo(const EchoFaultRow& row, std::ostream* out) {
    *out << row.name;
}

class EchoFault : public testing::TestWithParam<EchoFaultRow> {};

TEST_P(EchoFault, EndsTheSessionWithAnError) {
    const EchoFaultRow& row = GetParam();
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(20);
    options.blockSize = 8;
    options.echoTimeoutMs = 300;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("1"));
    ASSERT_EQ(program.ReadFrame().back(), '^');
    if (*row.reply != '\0') {
        ASSERT_TRUE(program.Send(row.reply));
    }

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(row.errorMentions), std::string::npos) << result.error;
    EXPECT_EQ(result.blocksSent, 1u);
    EXPECT_EQ(result.echoesReceived, row.echoesCounted);
    EXPECT_EQ(program.ReadFor(100), "") << "no block after the fault";
}

INSTANTIATE_TEST_SUITE_P(Rows, EchoFault,
                         testing::Values(EchoFaultRow{"WrongByte", "$", 0, "wrong echo"},
                                         EchoFaultRow{"OtherByte", "1", 0, "wrong echo"},
                                         EchoFaultRow{"ByteAfterTheEcho", "^x", 1,
                                                      "after the echo"},
                                         EchoFaultRow{"NoEcho", "", 0, "no echo within 300 ms"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Simulator, LateByteAfterAnEchoIsNotTakenForTheNextEcho) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(20);
    options.blockSize = 8;
    options.delayMs = 100;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("1"));
    ASSERT_EQ(program.ReadFrame().back(), '^');
    ASSERT_TRUE(program.Send("^"));
    ASSERT_TRUE(program.Send("^")); // arrives during the pause, in a later read

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.echoesReceived, 1u);
    EXPECT_EQ(result.unexpectedBytes, "^");
}

struct SilenceRow {
    const char* name;
    bool neverAnswer;
    long silentAfterBlocks;
    std::size_t framesBeforeSilence;
};

void PrintTo(const SilenceRow& row, std::ostream* out) {
    *out << row.name;
}

class Silence : public testing::TestWithParam<SilenceRow> {};

TEST_P(Silence, NothingMoreIsSentAndTheLineStaysOpenUntilStop) {
    const SilenceRow& row = GetParam();
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(30);
    options.blockSize = 8;
    options.neverAnswer = row.neverAnswer;
    options.silentAfterBlocks = row.silentAfterBlocks;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("1"));
    for (std::size_t i = 0; i < row.framesBeforeSilence; ++i) {
        const std::string frame = program.ReadFrame();
        ASSERT_EQ(frame.back(), '^');
        ASSERT_TRUE(program.Send("^"));
    }
    EXPECT_EQ(program.ReadFor(300), "");
    EXPECT_FALSE(program.LastEvents() & POLLHUP);
    // A program that does not know the instrument went quiet may still talk.
    ASSERT_TRUE(program.Send("1"));
    EXPECT_EQ(program.ReadFor(100), "");
    EXPECT_FALSE(instrument.Finished());

    instrument.Stop();
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.wentSilent);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.blocksSent, row.framesBeforeSilence);
    EXPECT_EQ(result.echoesReceived, row.framesBeforeSilence);
    EXPECT_EQ(result.unexpectedBytes, "1");
}

INSTANTIATE_TEST_SUITE_P(Rows, Silence,
                         testing::Values(SilenceRow{"NeverAnswer", true, -1, 0},
                                         SilenceRow{"SilentAfterNone", false, 0, 0},
                                         SilenceRow{"SilentAfterTwoBlocks", false, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HangUpRow {
    const char* name;
    long long afterBytes;
};

void PrintTo(const HangUpRow& row, std::ostream* out) {
    *out << row.name;
}

class HangUp : public testing::TestWithParam<HangUpRow> {};

// Header and a payload of 10 in blocks of 4: frames of 5, 5 and 4 bytes, 14 in all.
TEST_P(HangUp, ExactlyTheFirstBytesArriveThenTheSlaveSeesAHangUp) {
    const HangUpRow& row = GetParam();
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(10);
    options.blockSize = 4;
    options.hangUpAfterBytes = row.afterBytes;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("1"));
    bool hungUp = false;
    const std::string received = program.ReadAndEchoUntilHangUp(3000, hungUp);
    EXPECT_TRUE(hungUp);

    std::string framed;
    for (const auto& frame : ExpectedFrames(0, options.payload, 4, true))
        framed += frame;
    EXPECT_EQ(received, framed.substr(0, static_cast<std::size_t>(row.afterBytes)));

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.hangUpReached);
    EXPECT_EQ(result.bytesSent, static_cast<std::size_t>(row.afterBytes));
    EXPECT_EQ(instrument.MasterFd(), -1);
}

INSTANTIATE_TEST_SUITE_P(Rows, HangUp,
                         testing::Values(HangUpRow{"RightAfterTheRequest", 0},
                                         HangUpRow{"InsideTheFirstBlock", 3},
                                         HangUpRow{"AfterTheFirstMarker", 5},
                                         HangUpRow{"InsideTheSecondBlock", 7},
                                         HangUpRow{"AfterTheEndMarker", 14}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Simulator, HangUpFromTheTestReachesTheProgram) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    instrument.Start(SimulatorOptions{});
    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.IsOpen());
    instrument.HangUp();
    pollfd entry{program.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 1000), 1);
    EXPECT_TRUE(entry.revents & POLLHUP);
    EXPECT_EQ(instrument.MasterFd(), -1);
}

TEST(Simulator, StopEndsTheWaitForTheRequestPromptly) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    instrument.Start(SimulatorOptions{});
    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("ab"));
    EXPECT_FALSE(instrument.WaitFor(200)) << "the session must wait for the request";

    const auto start = Clock::now();
    instrument.Stop();
    // Generous: a stop that hangs would take the echo time-out (10 s) or forever.
    EXPECT_LT(MillisecondsSince(start), 1000);
    const SimulatorResult result = instrument.Wait();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.requestSeen);
    EXPECT_EQ(result.unexpectedBytes, "ab");
}

TEST(Simulator, DestructorEndsARunningSession) {
    const auto start = Clock::now();
    {
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        SimulatorOptions options;
        options.neverAnswer = true;
        instrument.Start(options);
        ProgramEnd program(instrument.SlavePath());
        ASSERT_TRUE(program.Send("1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(MillisecondsSince(start), 2000);
}

// The program closes the port after each download and opens it for the next;
// the instrument must serve both on the same pty.
TEST(Simulator, LoopServesOneDownloadAfterAnother) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(6);
    options.blockSize = 4;
    options.loop = true;
    instrument.Start(options);

    for (int download = 0; download < 2; ++download) {
        ProgramEnd program(instrument.SlavePath());
        ASSERT_TRUE(program.Send("1"));
        for (char marker : {'^', '$'}) {
            const std::string frame = program.ReadFrame();
            ASSERT_FALSE(frame.empty()) << "download " << download + 1;
            ASSERT_EQ(frame.back(), marker);
            ASSERT_TRUE(program.Send(std::string(1, marker)));
        }
    }
    // The second session's result is recorded once its last echo has arrived.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (instrument.Results().size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(instrument.Finished());
    instrument.Stop();

    const auto results = instrument.Results();
    ASSERT_EQ(results.size(), 2u) << "a stop while waiting for a request is no session";
    for (const auto& result : results) {
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.echoesReceived, 2u);
    }
}

TEST(Simulator, LoopTakesANewRequestAsTheEndOfASilentSession) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = "abc";
    options.silentAfterBlocks = 1;
    options.blockSize = 2;
    options.loop = true;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    for (int download = 0; download < 2; ++download) {
        ASSERT_TRUE(program.Send("1"));
        EXPECT_EQ(program.ReadFrame(), std::string(1, '\0') + "a^") << "download " << download + 1;
        ASSERT_TRUE(program.Send("^"));
        EXPECT_EQ(program.ReadFor(100), "");
    }
    instrument.Stop();
    const auto results = instrument.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].nextRequestSeen);
    EXPECT_TRUE(results[1].stopped);
    for (const auto& result : results) {
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.unexpectedBytes, "");
    }
}

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        char pattern[] = "/tmp/tlvsim-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TemporaryDirectory() {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(Simulator, LinkPointsAtTheSlaveAndIsRemovedAfterwards) {
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    const std::string link = directory.Path() + "/ttyTLV";
    const std::string occupied = directory.Path() + "/occupied";
    std::ofstream(occupied) << "keep me";
    {
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        std::string error;
        EXPECT_FALSE(instrument.CreateLink(occupied, &error));
        EXPECT_NE(error.find("exists"), std::string::npos) << error;
        ASSERT_TRUE(instrument.CreateLink(link, &error)) << error;
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), instrument.SlavePath());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    std::ifstream kept(occupied);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

// ---- the tlvsim program ----

// A child process with pipes on its standard streams; killed and reaped if
// the test ends before it did.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments) {
        // Built before the fork: the child may only make async-signal-safe calls.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(TLVSIM_PATH));
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(TLVSIM_PATH, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Child() {
        Kill();
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0)
                close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int number) { kill(pid_, number); }

    void WriteStdin(const std::string& text) {
        (void)!write(stdin_, text.data(), text.size());
        close(stdin_);
        stdin_ = -1;
    }

    // One line of standard output, without its line feed.
    std::string ReadLine(int timeoutMs = ReadTimeoutMs) {
        std::string line;
        char byte = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            pollfd entry{stdout_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            if (read(stdout_, &byte, 1) != 1 || byte == '\n')
                break;
            line.push_back(byte);
        }
        return line;
    }

    // Waits for the exit; -1 if it has not ended within timeoutMs or was killed.
    int Wait(int timeoutMs = ReadTimeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Reads standard error until it holds text; false after timeoutMs.
    bool AwaitStderr(const std::string& text, int timeoutMs = ReadTimeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (errorText_.find(text) == std::string::npos) {
            if (Clock::now() >= deadline)
                return false;
            pollfd entry{stderr_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t count = read(stderr_, buffer, sizeof buffer);
            if (count <= 0)
                return false;
            errorText_.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    // Everything left on a stream. A child still running is killed first, so
    // that the pipe reaches its end.
    std::string Rest(bool standardError) {
        Kill();
        const int fd = standardError ? stderr_ : stdout_;
        std::string text = standardError ? std::exchange(errorText_, {}) : std::string();
        char buffer[4096];
        ssize_t count;
        while ((count = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        return text;
    }

private:
    void Kill() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string errorText_;
};

// Requests a download on path and echoes every block; returns the data bytes.
std::string Download(const std::string& path) {
    ProgramEnd program(path);
    if (!program.IsOpen() || !program.Send("1"))
        return "<no line>";
    std::string data;
    for (;;) {
        const std::string frame = program.ReadFrame();
        if (frame.empty())
            return data + "<time-out>";
        data += frame.substr(0, frame.size() - 1);
        program.Send(frame.substr(frame.size() - 1));
        if (frame.back() == '$')
            return data;
    }
}

struct PayloadSourceRow {
    const char* name;
    std::vector<std::string> arguments; // "FILE" stands for a file holding the payload
    bool payloadOnStdin;
};

void PrintTo(const PayloadSourceRow& row, std::ostream* out) {
    *out << row.name;
}

class TlvsimDownload : public testing::TestWithParam<PayloadSourceRow> {};

TEST_P(TlvsimDownload, ServesOneDownloadAndExitsZero) {
    const PayloadSourceRow& row = GetParam();
    const std::string payload = "Line one\nСтрока\n";
    TemporaryDirectory directory;
    const std::string file = directory.Path() + "/payload.txt";
    std::ofstream(file, std::ios::binary) << payload;

    std::vector<std::string> arguments{"--block-size", "5", "--header", "17"};
    for (const auto& argument : row.arguments)
        arguments.push_back(argument == "FILE" ? file : argument);
    Child child(arguments);
    ASSERT_TRUE(child.Started());
    if (row.payloadOnStdin)
        child.WriteStdin(payload);

    const std::string path = child.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(Download(path), "\x11" + payload);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(child.Rest(true).find(": ok"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlvsimDownload,
    testing::Values(PayloadSourceRow{"Text", {"--payload-text", "Line one\nСтрока\n"}, false},
                    PayloadSourceRow{"File", {"FILE"}, false},
                    PayloadSourceRow{"StandardInput", {"-"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tlvsim, EchoTimeOutExitsOne) {
    Child child({"--echo-timeout-ms", "200", "--payload-text", "abc"});
    ASSERT_TRUE(child.Started());
    ProgramEnd program(child.ReadLine());
    ASSERT_TRUE(program.Send("1"));
    ASSERT_FALSE(program.ReadFrame().empty());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Rest(true).find("no echo within 200 ms"), std::string::npos);
}

TEST(Tlvsim, TerminateEndsTheLoopAndRemovesTheLink) {
    TemporaryDirectory directory;
    const std::string link = directory.Path() + "/ttyTLV";
    Child child({"--loop", "--link", link, "--payload-text", "abc"});
    ASSERT_TRUE(child.Started());
    const std::string path = child.ReadLine();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
    EXPECT_EQ(Download(link), std::string(1, '\0') + "abc");
    EXPECT_EQ(Download(link), std::string(1, '\0') + "abc");
    // Signalled only once the last echo has been taken: a download cut short
    // would rightly count as a failure.
    ASSERT_TRUE(child.AwaitStderr("download 2: 1 blocks, 5 bytes sent, 1 echoes: ok"));

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(Tlvsim, RefusesToReplaceAnExistingLinkPath) {
    TemporaryDirectory directory;
    const std::string occupied = directory.Path() + "/occupied";
    std::ofstream(occupied) << "keep me";
    Child child({"--link", occupied, "--payload-text", "abc"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_NE(child.Rest(true).find("exists"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(occupied), 7u);
}

struct ArgumentsRow {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* stdoutMentions;
    const char* stderrMentions;
};

void PrintTo(const ArgumentsRow& row, std::ostream* out) {
    *out << row.name;
}

class TlvsimArguments : public testing::TestWithParam<ArgumentsRow> {};

TEST_P(TlvsimArguments, ExitStatusAndText) {
    const ArgumentsRow& row = GetParam();
    Child child(row.arguments);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), row.exitStatus);
    const std::string out = child.Rest(false);
    const std::string err = child.Rest(true);
    EXPECT_NE(out.find(row.stdoutMentions), std::string::npos) << out;
    EXPECT_NE(err.find(row.stderrMentions), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlvsimArguments,
    testing::Values(
        ArgumentsRow{"Help", {"--help"}, 0, "Usage: tlvsim", ""},
        ArgumentsRow{"Version", {"--version"}, 0, "tlvsim 1.", ""},
        ArgumentsRow{"UnknownOption", {"--bogus", "-"}, 2, "", "unknown option '--bogus'"},
        ArgumentsRow{"MissingValue", {"--payload-text", "x", "--header"}, 2, "", "needs a value"},
        ArgumentsRow{"HeaderTooBig", {"--header", "256", "-"}, 2, "", "--header needs"},
        ArgumentsRow{"BlockSizeZero", {"--block-size", "0", "-"}, 2, "", "--block-size needs"},
        ArgumentsRow{"NotANumber", {"--delay-ms", "5x", "-"}, 2, "", "--delay-ms needs"},
        ArgumentsRow{"NoPayload", {}, 2, "", "no payload"},
        ArgumentsRow{"TwoPayloads", {"--payload-text", "x", "file"}, 2, "", "not both"},
        ArgumentsRow{"UnreadableFile", {"/nonexistent/payload"}, 2, "", "cannot read"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
