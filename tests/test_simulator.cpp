// The instrument simulator, driven from the program's end of a pseudo-terminal
// the way the receive worker drives the real instrument.
#include "program_end.h"
#include "row_name.h"
#include "simulator.h"
#include "temp_directory.h"
#include "wait_until.h"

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

// The result is cut down to whole milliseconds. A steady clock keeps the time limits in the tests
// right even if the system time is changed during a run.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Payload bytes that are never control bytes, with some of the Windows-1251
// letters that real data is made of.
std::string MakePayload(std::size_t size) {
    // The bytes depend on the index alone, so a test can build the same payload again and compare
    // it byte for byte.
    std::string payload;
    for (std::size_t i = 0; i < size; ++i) {
        // Every third byte lies in 0xC0 to 0xFF and the rest are a to z. Index 2 gives 0xC2 and
        // index 3 gives 'd'. None of them can equal '^', '$' or '1', so a marker in a received
        // frame can come from the framing alone.
        const char byte =
            i % 3 == 2 ? static_cast<char>(0xC0 + i % 64) : static_cast<char>('a' + i % 26);
        // A newline replaces the computed byte at index 39, 79 and so on, so payloads shorter than
        // 40 bytes have none.
        payload.push_back(i % 40 == 39 ? '\n' : byte);
    }
    return payload;
}

// The framed stream as the instrument must send it, cut into frames.
std::vector<std::string> ExpectedFrames(std::uint8_t header, const std::string& payload,
                                        std::size_t blockSize, bool endMarker) {
    // The header byte counts towards the first block. It also keeps the stream from being empty,
    // so there is at least one frame even without a payload.
    const std::string stream = static_cast<char>(header) + payload;
    std::vector<std::string> frames;
    // The block size must not be zero, or the loop would never advance. With 2049 bytes and blocks
    // of 1024 the starts are 0, 1024 and 2048; substr shortens the last piece to 1 byte.
    for (std::size_t start = 0; start < stream.size(); start += blockSize)
        frames.push_back(stream.substr(start, blockSize) + '^');
    // The last '^' is replaced and not added to, since the final block too carries a single
    // control byte. Without an end marker it stays '^'.
    if (endMarker)
        frames.back().back() = '$';
    return frames;
}

// One framing case. The frame count is written by hand and not computed, so that it also checks
// the arithmetic of ExpectedFrames.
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

// The test plays the receiver by hand: it sends the request, then reads a frame, checks that the
// line is quiet, echoes the marker and goes on to the next. The counters of the result are
// compared with the same list of frames afterwards.
TEST_P(Framing, BlocksArriveOneAtATimeAndEachWaitsForItsEcho) {
    const FramingRow& row = GetParam();
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.header = row.header;
    options.payload = MakePayload(row.payloadSize);
    options.blockSize = row.blockSize;
    options.noEndMarker = row.noEndMarker;
    // The echo time-out must stay well above the 20 ms of listening before each echo, or the
    // session would end in the middle of the test.
    options.echoTimeoutMs = 2000;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.IsOpen());
    ASSERT_TRUE(program.Send("1"));
    const auto expected =
        ExpectedFrames(row.header, options.payload, row.blockSize, !row.noEndMarker);
    // Checked before the exchange starts, so a mistake in the helper or in the row shows up here
    // and not as a missing frame.
    ASSERT_EQ(expected.size(), row.frameCount);

    std::vector<std::string> frames;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string frame = program.ReadFrame();
        // This has to stop the test: with an empty frame, size() - 1 below would wrap round and
        // substr would throw.
        ASSERT_FALSE(frame.empty()) << "frame " << i + 1 << " did not come";
        // Stop-and-wait: nothing may follow the control byte before its echo.
        EXPECT_EQ(program.ReadFor(20), "") << "after frame " << i + 1;
        // Whatever marker came is sent back, so the same loop serves '^', the final '$' and the
        // row without an end marker.
        ASSERT_TRUE(program.Send(frame.substr(frame.size() - 1)));
        frames.push_back(std::move(frame));
    }
    EXPECT_EQ(frames, expected);

    // The bounded wait comes first, so that a session that does not end fails the test here
    // instead of holding it up in Wait.
    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.requestSeen);
    EXPECT_EQ(result.blocksSent, expected.size());
    EXPECT_EQ(result.echoesReceived, expected.size());
    EXPECT_EQ(result.echoTurnaroundUs.size(), expected.size());
    // One header byte, the payload and one control byte for each frame. For a payload of 2048 in
    // three frames that is 1 + 2048 + 3 = 2052.
    EXPECT_EQ(result.bytesSent, 1 + row.payloadSize + expected.size());
    EXPECT_EQ(result.unexpectedBytes, "");
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(program.ReadFor(50), "") << "nothing after the last echo";
}

// The sizes sit around the block boundary, counting the header: 1023 + 1 fills one block, 2047 + 1
// fills two with no empty third, and 2048 + 1 needs a third block for a single byte. The headers
// 250 and 251 do not fit a signed char as positive values, so they also check that the byte passes
// unchanged.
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

// Three kinds of byte are told apart before the download: stray ones, the zero byte of a port
// search, and the request itself. Each has its own place in the result.
TEST(Simulator, BytesBeforeTheRequestAreRecordedAndTheRequestIsStillServed) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = "abc";
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("x"));
    EXPECT_EQ(program.ReadFor(100), "") << "no answer to anything but the request";
    // The zero byte with which the desktop program's port search tries a port.
    ASSERT_TRUE(program.Send(std::string(1, '\0')));
    // The stray byte and the request go out in one write, so the simulator has to look past the
    // first byte of what it reads.
    ASSERT_TRUE(program.Send("y1"));
    const std::string frame = program.ReadFrame();
    // The header was left at its default of 0. The zero byte is built with a count because the
    // literal "\0" would convert to an empty string.
    EXPECT_EQ(frame, std::string(1, '\0') + "abc$");
    ASSERT_TRUE(program.Send("$"));

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    // The zero byte is left out here and counted as a probe, and the request is in neither.
    EXPECT_EQ(result.unexpectedBytes, "xy");
    EXPECT_EQ(result.probeBytes, 1u);
    EXPECT_EQ(DescribeResult(result), "1 блок (5 байт), 1 эхо-ответ, 1 проверочный байт поиска "
                                      "портов, 2 лишних байта: готово");
}

// The technician's line reads right for every count: the noun's form follows
// the last two digits.
TEST(Simulator, ResultLineGivesEachCountItsForm) {
    // The rows cover the three noun forms and their exceptions: 1, 21 and 1001 take the singular,
    // 2 to 4 and 22 the second form, the rest the third. 11, 12, 14 and 111 show that a last digit
    // of 1, 2 or 4 does not decide when the last two digits are 11 to 14.
    const struct {
        std::size_t count;
        const char* expected;
    } rows[] = {
        {0, "0 блоков (0 байт), 0 эхо-ответов: готово"},
        {1, "1 блок (1 байт), 1 эхо-ответ: готово"},
        {2, "2 блока (2 байта), 2 эхо-ответа: готово"},
        {4, "4 блока (4 байта), 4 эхо-ответа: готово"},
        {5, "5 блоков (5 байт), 5 эхо-ответов: готово"},
        {11, "11 блоков (11 байт), 11 эхо-ответов: готово"},
        {12, "12 блоков (12 байт), 12 эхо-ответов: готово"},
        {14, "14 блоков (14 байт), 14 эхо-ответов: готово"},
        {21, "21 блок (21 байт), 21 эхо-ответ: готово"},
        {22, "22 блока (22 байта), 22 эхо-ответа: готово"},
        {111, "111 блоков (111 байт), 111 эхо-ответов: готово"},
        {1001, "1001 блок (1001 байт), 1001 эхо-ответ: готово"},
    };
    for (const auto& row : rows) {
        SimulatorResult result;
        result.ok = true;
        // One number fills all three counts, so each row checks the blocks, the bytes and the
        // echoes together. The counts left at zero, of stray and probe bytes, must not appear in
        // the line.
        result.blocksSent = result.bytesSent = result.echoesReceived = row.count;
        EXPECT_EQ(DescribeResult(result), row.expected);
    }
}

// One wrong answer to the first block, and what the session must report about it.
struct EchoFaultRow {
    const char* name;
    const char* reply; // to the first frame, which ends with "^"
    // This is 1 where a correct echo came before the fault: the echo counts even though the
    // session then fails.
    std::size_t echoesCounted;
    const char* errorMentions;
};

PRINT_ROW_BY_NAME(EchoFaultRow)

class EchoFault : public testing::TestWithParam<EchoFaultRow> {};

// The header and 20 bytes in blocks of 8 make three frames. Two are still unsent when the fault
// comes, so a block count of 1 proves that the session stopped there.
TEST_P(EchoFault, EndsTheSessionWithAnError) {
    const EchoFaultRow& row = GetParam();
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(20);
    options.blockSize = 8;
    // The NoEcho row expects this number in its error text, so the two must be changed together.
    options.echoTimeoutMs = 300;
    instrument.Start(options);

    ProgramEnd program(instrument.SlavePath());
    ASSERT_TRUE(program.Send("1"));
    ASSERT_EQ(program.ReadFrame().back(), '^');
    // An empty reply means that nothing is sent, which leaves the echo time-out to end the
    // session.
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

// '$' is a valid marker but not the one that ended the first frame, so it must be refused like any
// other byte. In "^x" the echo and the extra byte go out in one write.
INSTANTIATE_TEST_SUITE_P(
    Rows, EchoFault,
    testing::Values(EchoFaultRow{"WrongByte", "$", 0, "неверное эхо"},
                    EchoFaultRow{"OtherByte", "x", 0, "неверное эхо"},
                    // Outside loop mode a new request ends the one
                    // download, which stays incomplete.
                    EchoFaultRow{"RequestInsteadOfTheEcho", "1", 0, "приёмник начал заново"},
                    EchoFaultRow{"ByteAfterTheEcho", "^x", 1, "1 лишний байт после эха блока 1"},
                    EchoFaultRow{"NoEcho", "", 0, "нет эха 300 мс"}),
    RowName());

// An echo must answer a block already sent. If the second '^' were kept for block 2, the session
// would run one echo ahead of the receiver and the count would be 2 instead of 1.
TEST(Simulator, LateByteAfterAnEchoIsNotTakenForTheNextEcho) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(20);
    options.blockSize = 8;
    // The pause between an echo and the next block gives the second '^' time to arrive while no
    // echo is awaited.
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

// One way of going quiet. In these rows -1 goes with neverAnswer, where no block limit is wanted,
// while 0 is a real limit: silence before the first block.
struct SilenceRow {
    const char* name;
    bool neverAnswer;
    long silentAfterBlocks;
    std::size_t framesBeforeSilence;
};

PRINT_ROW_BY_NAME(SilenceRow)

class Silence : public testing::TestWithParam<SilenceRow> {};

// The header and 30 bytes in blocks of 8 make four frames, so even the row with two blocks leaves
// two unsent, and the silence is not just the end of the data.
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
    // A hang-up would tell the receiver that the instrument has gone. Here it must see a line that
    // is open but quiet.
    EXPECT_FALSE(program.LastEvents() & POLLHUP);
    // A program that does not know the instrument went quiet may still talk.
    ASSERT_TRUE(program.Send("1"));
    EXPECT_EQ(program.ReadFor(100), "");
    // Going silent does not end the session; Stop below does.
    EXPECT_FALSE(instrument.Finished());

    instrument.Stop();
    const SimulatorResult result = instrument.Wait();
    // Silence that was asked for counts as success, even though the session had to be stopped from
    // outside.
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.wentSilent);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.blocksSent, row.framesBeforeSilence);
    EXPECT_EQ(result.echoesReceived, row.framesBeforeSilence);
    // Without loop mode the second request is recorded as a stray byte. With loop mode it would
    // begin a new session.
    EXPECT_EQ(result.unexpectedBytes, "1");
}

INSTANTIATE_TEST_SUITE_P(Rows, Silence,
                         testing::Values(SilenceRow{"NeverAnswer", true, -1, 0},
                                         SilenceRow{"SilentAfterNone", false, 0, 0},
                                         SilenceRow{"SilentAfterTwoBlocks", false, 2, 2}),
                         RowName());

// The number of bytes after which the line is cut, counting the header and the control bytes as
// well as the payload.
struct HangUpRow {
    const char* name;
    long long afterBytes;
};

PRINT_ROW_BY_NAME(HangUpRow)

class HangUp : public testing::TestWithParam<HangUpRow> {};

// Header and a payload of 10 in blocks of 4: frames of 5, 5 and 4 bytes, 14 in all.
TEST_P(HangUp, ExactlyTheFirstBytesArriveThenTheSlaveSeesAHangUp) {
    // The receiver echoes as it reads, so the stream goes on until the byte limit cuts it and not
    // until an echo is missing.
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
    // The cut may fall inside a frame: 7 bytes are the whole first frame of 5 and 2 bytes of the
    // second.
    EXPECT_EQ(received, framed.substr(0, static_cast<std::size_t>(row.afterBytes)));

    ASSERT_TRUE(instrument.WaitFor(3000));
    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.hangUpReached);
    EXPECT_EQ(result.bytesSent, static_cast<std::size_t>(row.afterBytes));
    // The master end must be closed by now, since that is what the slave sees as a hang-up.
    EXPECT_EQ(instrument.MasterFd(), -1);
}

// 0 cuts the line once the request is read, before any answer. 14 is the full stream, so the
// hang-up follows the '$'.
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
    // The slave has to be open before the hang-up, as the test is about a program that is already
    // connected.
    ASSERT_TRUE(program.IsOpen());
    instrument.HangUp();
    // poll reports POLLHUP whether it was asked for or not. Other bits may be set with it, so the
    // check below tests that one bit.
    pollfd entry{program.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 1000), 1);
    EXPECT_TRUE(entry.revents & POLLHUP);
    EXPECT_EQ(instrument.MasterFd(), -1);
}

// Stopped before any request, a session is a failure, unlike one stopped during a silence it was
// told to keep. The bytes it had read are still reported.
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

// No Stop is called here: leaving the inner block must be enough. The clock starts outside it so
// that the time of the destructor is included.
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
        // The session runs: it has read the request and keeps silent.
        ASSERT_TRUE(instrument.AwaitRequests(1, 10000));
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

    // A new program end is made for each pass and closed at its end, so the second download starts
    // on a newly opened slave.
    for (int download = 0; download < 2; ++download) {
        ProgramEnd program(instrument.SlavePath());
        ASSERT_TRUE(program.Send("1"));
        // The header and 6 bytes in blocks of 4 give frames of 4 and 3 bytes before their markers,
        // hence one '^' and then the '$'.
        for (char marker : {'^', '$'}) {
            const std::string frame = program.ReadFrame();
            ASSERT_FALSE(frame.empty()) << "download " << download + 1;
            ASSERT_EQ(frame.back(), marker);
            ASSERT_TRUE(program.Send(std::string(1, marker)));
        }
    }
    // The second session's result is recorded once its last echo has arrived.
    WaitUntil([&] { return instrument.Results().size() >= 2; });
    // In loop mode a completed download does not finish the instrument; it waits for the next
    // request.
    EXPECT_FALSE(instrument.Finished());
    instrument.Stop();

    const auto results = instrument.Results();
    ASSERT_EQ(results.size(), 2u) << "a stop while waiting for a request is no session";
    for (const auto& result : results) {
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.echoesReceived, 2u);
    }
}

// The same program end stays open for both downloads, so the second request alone ends the first
// session. The stream is 4 bytes in blocks of 2, and the limit holds back the second block.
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
        // The quiet time shows that the echo did not release the second block, before the next
        // pass sends a new request.
        EXPECT_EQ(program.ReadFor(100), "");
    }
    instrument.Stop();
    const auto results = instrument.Results();
    ASSERT_EQ(results.size(), 2u);
    // The two sessions end differently: the first by the request that began the second, the last
    // by Stop.
    EXPECT_TRUE(results[0].nextRequestSeen);
    EXPECT_TRUE(results[1].stopped);
    for (const auto& result : results) {
        EXPECT_TRUE(result.ok) << result.error;
        // The request that ended the first session belongs to the next one, so it must not be
        // listed as stray.
        EXPECT_EQ(result.unexpectedBytes, "");
    }
}

// The receiver cancelled part-way (it sends no more echoes) and the operator
// starts again at once: the new request, which comes where an echo is awaited,
// is served at once instead of being taken for a wrong echo.
TEST(Simulator, LoopServesARetryRightAfterACancel) {
    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    SimulatorOptions options;
    options.payload = MakePayload(40);
    options.blockSize = 8;
    options.loop = true;
    // Made long on purpose: a retry served only after this time-out would clearly exceed the 5
    // seconds allowed below.
    options.echoTimeoutMs = 10000;
    instrument.Start(options);

    {
        ProgramEnd cancelled(instrument.SlavePath());
        ASSERT_TRUE(cancelled.Send("1"));
        ASSERT_EQ(cancelled.ReadFrame().back(), '^');
        ASSERT_TRUE(cancelled.Send("^"));
        // With the second frame read and not echoed, the simulator is waiting for an echo when the
        // port closes. That is the state in which the new request must be recognised.
        ASSERT_EQ(cancelled.ReadFrame().back(), '^');
    }
    const auto retried = Clock::now();
    ProgramEnd program(instrument.SlavePath());
    // Download returns the stream without its control bytes, so the retry must deliver the header
    // and the full payload from the beginning, not from where the first attempt broke off.
    EXPECT_EQ(program.Download(), std::string(1, '\0') + options.payload);
    EXPECT_LT(MillisecondsSince(retried), options.echoTimeoutMs / 2)
        << "the retry waited for the echo time-out";

    ASSERT_TRUE(instrument.AwaitRequests(2, 3000));
    // The session records its result on its own time, so stopping without this wait could cut off
    // the end of the retry.
    WaitUntil([&] { return instrument.Results().size() >= 2; });
    instrument.Stop();
    const auto results = instrument.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].restarted);
    EXPECT_FALSE(results[0].ok) << "the cancelled download stays incomplete";
    // Two blocks were sent but just the first was echoed.
    EXPECT_EQ(results[0].echoesReceived, 1u);
    EXPECT_NE(DescribeResult(results[0]).find(": прервана: приёмник начал заново"),
              std::string::npos)
        << DescribeResult(results[0]);
    EXPECT_TRUE(results[1].ok) << results[1].error;
    EXPECT_EQ(results[1].unexpectedBytes, "");
}

TEST(Simulator, LinkPointsAtTheSlaveAndIsRemovedAfterwards) {
    TempDirectory directory;
    const std::string link = directory.Path() + "/ttyTLV";
    const std::string occupied = directory.Path() + "/occupied";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before CreateLink meets it.
    std::ofstream(occupied) << "keep me";
    {
        PtyInstrument instrument;
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        std::string error;
        // A refused path must leave the instrument usable: the same object makes the proper link
        // just after.
        EXPECT_FALSE(instrument.CreateLink(occupied, &error));
        EXPECT_NE(error.find("уже существует"), std::string::npos) << error;
        ASSERT_TRUE(instrument.CreateLink(link, &error)) << error;
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), instrument.SlavePath());
    }
    // symlink_status looks at the link itself. A plain exists would follow it to a pty that is
    // gone and report false even if the link had been left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    std::ifstream kept(occupied);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

} // namespace
