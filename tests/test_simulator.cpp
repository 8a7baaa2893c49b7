// The instrument simulator, driven from the program's end of a pseudo-terminal
// the way the receive worker drives the real instrument.
#include "program_end.h"
#include "row_name.h"
#include "simulator.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

PRINT_ROW_BY_NAME(FramingRow)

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
    RowName());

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

PRINT_ROW_BY_NAME(EchoFaultRow)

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
                         RowName());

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

PRINT_ROW_BY_NAME(SilenceRow)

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
                         RowName());

struct HangUpRow {
    const char* name;
    long long afterBytes;
};

PRINT_ROW_BY_NAME(HangUpRow)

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
                         RowName());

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

TEST(Simulator, LinkPointsAtTheSlaveAndIsRemovedAfterwards) {
    TempDirectory directory;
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

} // namespace
