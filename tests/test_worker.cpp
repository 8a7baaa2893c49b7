// The receive worker end to end: a real pseudo-terminal, an instrument on its
// other end (the simulator, or a script that sends exact chunks), and the file.
#include "child_process.h"
#include "data_file_model.h"
#include "file_contents.h"
#include "link_rule.h"
#include "operator_messages.h"
#include "other_users.h"
#include "pty_pair.h"
#include "row_name.h"
#include "safe_replace.h"
#include "simulator.h"
#include "system_error_text.h"
#include "temp_directory.h"
#include "thcom_unit.h"
#include "thcom_unit_internal.h"
#include "worker_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test a fresh folder, a target file name in it and an instrument on the other end of a
// pseudo-terminal. TearDown stops the instrument even when an ASSERT has left the test early.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError(); }
    void TearDown() override { instrument.Stop(); }
    // Lists hidden entries too, so a temporary file left behind by the worker shows up. The order
    // is unspecified, which does not matter while tests expect a single name.
    std::vector<std::string> DirectoryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename());
        return names;
    }

    // Members are initialised in the order of declaration: dir needs temp, and file needs dir.
    TempDirectory temp;
    fs::path dir{temp.Path()};
    fs::path file{dir / "data.tlv"};
    PtyInstrument instrument;

    // One worker run as the reception window runs it, which ends exactly once.
    static WorkerOutcome Download(const WorkerRun& run) {
        const WorkerOutcome outcome = RunWorker(run);
        EXPECT_EQ(outcome.terminations, 1);
        return outcome;
    }
};

// ---- The handshake, chunk by chunk ----------------------------------------

// The instrument side written out byte for byte: each chunk goes out in one
// write, so it reaches the worker as one chunk, and every echo is read back
// before the next chunk.
struct HandshakeRow {
    const char* name;
    std::vector<std::string> chunks;
    std::string echoes; // what the worker sends back, in order
    std::string stored; // the receive buffer: header byte, then payload
    bool endsOnMarker;  // false: the worker ends on silence
    // The one message of a failed download; empty: a file is saved.
    std::string message = {};
};
PRINT_ROW_BY_NAME(HandshakeRow)

std::string ReadBytes(int fd, std::size_t count, std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as a wait without end.
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c;
        if (read(fd, &c, 1) == 1)
            bytes += c;
        else
            break;
    }
    return bytes;
}

class HandshakeTest : public WorkerTest, public ::testing::WithParamInterface<HandshakeRow> {};

TEST_P(HandshakeTest, StoresDataBeforeTheFirstControlByteAndEchoesTheLast) {
    const HandshakeRow& row = GetParam();
    const int master = instrument.MasterFd();
    WriteFile(file, "kept\n");
    std::string request, echoes, afterwards;
    std::thread script([&] {
        request = ReadBytes(master, 1, 5s);
        for (const std::string& chunk : row.chunks) {
            ASSERT_EQ(write(master, chunk.data(), chunk.size()), (ssize_t)chunk.size());
            const bool hasControl = chunk.find_first_of("^$") != std::string::npos;
            if (hasControl)
                echoes += ReadBytes(master, 1, 5s);
        }
        afterwards = ReadBytes(master, 1, 600ms);
    });
    const WorkerOutcome outcome = Download({instrument.SlavePath(), file, 400});
    script.join();

    EXPECT_EQ(request, "1");
    EXPECT_EQ(echoes, row.echoes);
    EXPECT_EQ(afterwards, "") << "nothing is sent after the last echo";
    EXPECT_EQ(outcome.receivedBytes, static_cast<std::int64_t>(row.stored.size()));
    if (row.message.empty()) {
        EXPECT_TRUE(outcome.messages.empty());
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(ReadFile(file), ModelDataFile(row.stored.substr(1)));
    } else {
        EXPECT_EQ(outcome.messages, std::vector<std::string>{row.message});
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(ReadFile(file), "kept\n") << "a failed download changed the file";
    }
    EXPECT_EQ(outcome.endMarkerSeen, row.endsOnMarker);
    if (row.endsOnMarker) {
        EXPECT_LT(outcome.duration, 350ms) << "the end marker ends the reception at once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, HandshakeTest,
    ::testing::Values(HandshakeRow{"DataBlockThenEnd",
                                   {"\x05"
                                    "AB^",
                                    "$"},
                                   "^$",
                                   "\x05"
                                   "AB",
                                   true},
                      HandshakeRow{"BytesAfterBlockMarkerAreLost",
                                   {"\x05"
                                    "AB^C",
                                    "$"},
                                   "^$",
                                   "\x05"
                                   "AB",
                                   true},
                      HandshakeRow{"OnlyTheLastControlByteIsEchoed",
                                   {"\x05"
                                    "AB^CD$"},
                                   "$",
                                   "\x05"
                                   "AB",
                                   true},
                      HandshakeRow{"EndBeforeBlockMarkerStillEnds",
                                   {"\x05"
                                    "AB$^"},
                                   "^",
                                   "\x05"
                                   "AB",
                                   true},
                      HandshakeRow{"OnlyBlockMarker",
                                   {"\x05"
                                    "AB^",
                                    "^", "CD$"},
                                   "^^$",
                                   "\x05"
                                   "ABCD",
                                   true},
                      HandshakeRow{"EndMarkerBetweenBlockMarkersEnds",
                                   {"\x05"
                                    "AB^C$D^"},
                                   "^",
                                   "\x05"
                                   "AB",
                                   true},
                      // Only control bytes, not even the header
                      // byte (noise at another speed): a failed
                      // download, not an empty file.
                      HandshakeRow{"OnlyEndMarker", {"$"}, "$", "", true, MismatchText},
                      HandshakeRow{"OnlyControlBytes", {"^", "$"}, "^$", "", true, MismatchText},
                      // The header byte alone is an empty payload.
                      HandshakeRow{"HeaderByteAlone", {"\x05$"}, "$", "\x05", true},
                      HandshakeRow{"DataThenSilence",
                                   {"\x07"
                                    "x\r\ny^",
                                    "z"},
                                   "^",
                                   "\x07"
                                   "x\r\nyz",
                                   false}),
    RowName());

// ---- Whole downloads through the simulator -----------------------------------

TEST_F(WorkerTest, DownloadIsExactToTheByteRule) {
    using namespace std::string_literals;
    // String literals of their own length: a plain one would end at its NUL.
    std::string payload = "\r\n  12.5\t\xC0\xFF\r\n  13.0\r\r\n"s;
    for (int i = 0; i < 20000; ++i)
        payload += std::to_string(i) + "\t\x98\xE0\xE1\x00-\r\n"s;
    payload += "  \r\n\x00"s;
    ASSERT_EQ(std::count(payload.begin(), payload.end(), '\0'), 20001);
    ASSERT_EQ(std::count(payload.begin(), payload.end(), '\n'), 20004);
    SimulatorOptions options;
    options.header = 17;
    options.payload = payload;
    options.blockSize = 997;
    instrument.Start(options);

    const WorkerOutcome outcome = Download({instrument.SlavePath(), file, 2000});
    const SimulatorResult result = instrument.Wait();

    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.receivedBytes, static_cast<std::int64_t>(payload.size() + 1));
    EXPECT_EQ(ReadFile(file), ModelDataFile(payload));
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"data.tlv"});
}

// The port reads back after a download exactly as before it, as `stty -a` shows
// it: Linux would otherwise keep the download's raw mode and rate for the next
// program.
TEST_F(WorkerTest, DownloadLeavesThePortAsItFoundIt) {
    // This second descriptor stays open across the whole download, so the settings can be read
    // from the same line before and after. O_NOCTTY keeps the terminal from becoming the
    // controlling one of the test process.
    UniqueFd line(::open(instrument.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(line.valid());
    // The reference has to be taken before the worker opens the port and changes the mode.
    const termios before = PtyPair::Cook(line.get());
    SimulatorOptions options;
    options.payload = "12.5\r\n13.0\r\n";
    options.blockSize = 5;
    instrument.Start(options);

    const WorkerOutcome outcome = Download({instrument.SlavePath(), file, 2000});

    EXPECT_TRUE(outcome.succeeded);
    // Each CR LF pair of the payload is stored as a single LF.
    EXPECT_EQ(ReadFile(file), "12.5\n13.0\n");
    EXPECT_TRUE(PtyPair::SameSettings(PtyPair::SettingsOf(line.get()), before));
}

TEST_F(WorkerTest, SilenceAfterDataCountsAsTheEndOfTheData) {
    SimulatorOptions options;
    options.payload = "1;2;3\r\n4;5;6\r\n";
    options.blockSize = 4;
    options.noEndMarker = true;
    instrument.Start(options);

    const WorkerOutcome outcome = Download({instrument.SlavePath(), file, 300});

    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_FALSE(outcome.endMarkerSeen) << "the owner adds that the file may be incomplete";
    EXPECT_EQ(ReadFile(file), "1;2;3\n4;5;6\n");
}

// A replaced file is a new file that gets what the old one had; what it could
// not get does not cost the download: the file is saved, and the success
// message names what it lacks. Here the user nobody downloads over a file of
// its own that carries an attribute of the security namespace, which only root
// may set.
TEST_F(WorkerTest, ReplacedFileThatLacksAnAttributeIsSavedAndTheLackNamed) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* name;
        const char* privateAttribute; // set by root, or nullptr
        std::string notKept;
    } rows[] = {
        {"EverythingKept", nullptr, ""},
        {"AttributeTheUserMayNotSet", "security.tlvtest",
         NotKeptText("расширенные атрибуты (security.tlvtest)")},
    };
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    SimulatorOptions options;
    options.payload = "12.5\r\n13.0\r\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir / row.name;
        const fs::path path = folder / "data.tlv";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), NobodyId, NobodyId), 0);
        WriteFile(path, "old content\n");
        ASSERT_EQ(::chown(path.c_str(), NobodyId, NobodyId), 0);
        if (::setxattr(path.c_str(), "user.calibration", "2026-11", 7, 0) != 0)
            GTEST_SKIP() << "the file system takes no user attributes: " << SystemErrorText(errno);
        if (row.privateAttribute && ::setxattr(path.c_str(), row.privateAttribute, "x", 1, 0) != 0)
            GTEST_SKIP() << "the file system takes no " << row.privateAttribute << ": "
                         << SystemErrorText(errno);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        const auto report = RunInChild([&]() -> ChildReport {
            PtyInstrument line;
            if (!line.IsOpen() || !BecomeNobody(line.SlavePath()))
                return ChildReport::Skipped("prepare failed");
            line.Start(options);
            const WorkerOutcome outcome = RunWorker({line.SlavePath(), path, 2000});
            line.Stop();
            return ChildReport::With(
                {{"succeeded", outcome.succeeded ? "1" : "0"}, {"notKept", outcome.notKeptText}},
                {{"messages", outcome.messages}});
        });

        ASSERT_TRUE(report) << "the worker's child process failed";
        ASSERT_EQ(report->skip, "");
        EXPECT_EQ(report->Field("succeeded"), "1");
        EXPECT_EQ(report->Field("notKept"), row.notKept);
        EXPECT_EQ(report->List("messages"), std::vector<std::string>{})
            << "the worker told something";
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "not replaced by rename";
        EXPECT_EQ(ReadFile(path), ModelDataFile(options.payload));
        char value[16] = {};
        EXPECT_EQ(::getxattr(path.c_str(), "user.calibration", value, sizeof value), 7);
        EXPECT_STREQ(value, "2026-11") << "an attribute that could be kept was lost";
    }
}

// A failure of the program itself never ends a download in silence: thrown
// while the data arrive, the worker tells it; escaped from the body, it is
// there for the owner to tell. Neither writes the file.
TEST_F(WorkerTest, FailureOfTheProgramItselfIsToldAndKeepsTheFile) {
    struct Row {
        const char* name;
        WorkerProbe::Step step;
        std::function<void()> fail;
        std::vector<std::string> messages; // what the worker tells
        std::string fatalMessage;          // what the owner tells
    };
    const Row rows[] = {
        {"ExceptionWhileReceiving",
         WorkerProbe::Step::Receive,
         [] { throw std::runtime_error("vector::_M_range_check"); },
         {FailureText("vector::_M_range_check")},
         ""},
        {"NonStandardExceptionWhileReceiving",
         WorkerProbe::Step::Receive,
         [] { throw 7; },
         {FailureText("неизвестная ошибка")},
         ""},
        {"OutOfMemoryWhileReceiving",
         WorkerProbe::Step::Receive,
         [] { throw std::bad_alloc(); },
         {OutOfMemoryText},
         ""},
        {"ExceptionThatEscapesTheBody",
         WorkerProbe::Step::Commit,
         [] { throw std::logic_error("escaped"); },
         {},
         FailureText("escaped")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(file, "kept\n");
        SimulatorOptions options;
        options.payload = std::string(300, 'x');
        options.blockSize = 100;
        options.echoTimeoutMs = 1000;
        instrument.Start(options);
        WorkerRun run{instrument.SlavePath(), file, 1000};
        run.prepare = [&](TComTh& worker) {
            WorkerProbe::Inject(worker, [&](WorkerProbe::Step step) {
                if (step == row.step)
                    row.fail();
            });
        };

        const WorkerOutcome outcome = Download(run);
        instrument.Stop();

        EXPECT_EQ(outcome.messages, row.messages);
        EXPECT_EQ(outcome.fatalMessage, row.fatalMessage);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(ReadFile(file), "kept\n");
        EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"data.tlv"});
    }
}

// The lock folder swapped for a link to another folder while the download holds
// its lock file (the worker's step before the save), with a file of the lock
// file's name there: the release removes the worker's own lock file, in the
// folder it was made in, and leaves the other one alone.
TEST_F(WorkerTest, LockFolderSwappedDuringTheDownloadIsReleasedWhereTheLockWasMade) {
    const fs::path shared = dir / "shared";
    const fs::path lock = shared / "lock";
    const fs::path moved = shared / "moved";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(lock);
    fs::create_directory(elsewhere);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    SimulatorOptions options;
    options.payload = std::string(300, 'x');
    options.blockSize = 100;
    instrument.Start(options);
    WorkerRun run{instrument.SlavePath(), file, 2000};
    std::string lockName;
    run.prepare = [&](TComTh& worker) {
        worker.Request.LockDirectory = lock;
        WorkerProbe::Inject(worker, [&](WorkerProbe::Step step) {
            if (step != WorkerProbe::Step::Commit)
                return;
            for (const auto& entry : fs::directory_iterator(lock))
                lockName = entry.path().filename();
            fs::rename(lock, moved);
            fs::create_directory_symlink(elsewhere, lock);
            WriteFile(elsewhere / lockName, "somebody else's\n");
        });
    };

    const WorkerOutcome outcome = Download(run);
    instrument.Stop();

    EXPECT_TRUE(outcome.succeeded);
    ASSERT_FALSE(lockName.empty()) << "no lock file was made";
    EXPECT_EQ(ReadFile(elsewhere / lockName), "somebody else's\n") << "removed elsewhere";
    EXPECT_TRUE(fs::is_empty(moved)) << "the worker's own lock file was left behind";
}

TEST_F(WorkerTest, HeaderByteDecidesWhetherTheSpeedsMatch) {
    struct Row {
        int header;
        bool passes;
    };
    // The rows stand on both sides of the limit: 250 is the last header accepted and 251 the first
    // refused, with the ends of the byte range, 0 and 255, beside them.
    for (const Row row : {Row{0, true}, Row{250, true}, Row{251, false}, Row{255, false}}) {
        SCOPED_TRACE(row.header);
        // The rows share one folder. Without this the file saved for 250 would still be there for
        // 251 and look like a download that should not have been saved. Removing a missing file is
        // no error, which the first row relies on.
        fs::remove(file);
        SimulatorOptions options;
        options.header = static_cast<std::uint8_t>(row.header);
        options.payload = "data";
        instrument.Start(options);
        const WorkerOutcome outcome = Download({instrument.SlavePath(), file, 2000});
        // Lets the simulator finish this row before the next one starts it again.
        instrument.Wait();
        EXPECT_EQ(outcome.succeeded, row.passes);
        EXPECT_EQ(fs::exists(file), row.passes);
        if (row.passes)
            EXPECT_TRUE(outcome.messages.empty());
        else
            EXPECT_EQ(outcome.messages, std::vector<std::string>{MismatchText});
    }
}

TEST_F(WorkerTest, NoAnswerTimesOutAfterTheRealFiveSeconds) {
    SimulatorOptions options;
    options.neverAnswer = true;
    options.payload = "never sent";
    instrument.Start(options);

    const WorkerOutcome outcome = Download({instrument.SlavePath(), file, ReceiveTimeoutMs});
    instrument.Stop();
    const SimulatorResult result = instrument.Wait();

    EXPECT_EQ(outcome.messages, std::vector<std::string>{TimeOutText(ReceiveTimeoutMs)});
    EXPECT_EQ(outcome.messages[0].find("\n("), std::string("Не удалось загрузить данные").size());
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(result.requestSeen);
    EXPECT_EQ(result.unexpectedBytes, "") << "nothing is sent after the request";
    EXPECT_GE(outcome.duration, 4900ms);
    EXPECT_LT(outcome.duration, 7000ms);
}

// Whether this process holds a file of folder open: the worker is writing the
// new content there (an unnamed file, or a hidden one where the file system
// has no unnamed files).
bool FileOpenIn(const fs::path& folder) {
    // Each entry here is a link to what a descriptor has open. A descriptor may be closed between
    // the listing and the reading of its link; the error code then takes the failure, and the
    // empty path matches nothing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // The added slash keeps a neighbour with a longer name from matching: for /tmp/a, the file
        // /tmp/ab/x does not count, but /tmp/a/x does.
        if (target.rfind(folder.string() + "/", 0) == 0)
            return true;
    }
    return false;
}

// A cancel stops the download wherever it comes: told once (or, before any
// data, as the time-out it then is), with the data stage's own message after
// it where that stage still runs, and the old file kept.
TEST_F(WorkerTest, CancelKeepsTheExistingFile) {
    struct Row {
        const char* name;
        SimulatorOptions options;
        int timeoutMs;
        // Called on every tick; returns true when the cancel is to come now.
        std::function<bool(const TComTh&)> cancelNow;
        std::vector<std::string> messages;
        // The data stopped coming before the end: fewer bytes than the header
        // byte and the payload.
        bool cutShort = false;
    };
    SimulatorOptions flowing;
    flowing.payload = std::string(4000, 'x');
    flowing.blockSize = 100;
    flowing.delayMs = 20;
    flowing.echoTimeoutMs = 2000;
    SimulatorOptions large;
    for (int i = 0; large.payload.size() < 30000000; ++i)
        large.payload += std::to_string(i) + "\t12.5\t-3.25\r\n";
    large.blockSize = 1 << 20;
    SimulatorOptions silent;
    silent.neverAnswer = true;
    SimulatorOptions unended;
    unended.payload = "1;2;3\r\n";
    unended.noEndMarker = true;
    SimulatorOptions mismatched;
    mismatched.header = 255;
    mismatched.payload = std::string(2000, 'x');
    mismatched.blockSize = 100;
    mismatched.delayMs = 10;

    const Row rows[] = {
        {"WhileDataFlows",
         flowing,
         2000,
         [](const TComTh& worker) { return worker.ReceivedBytes > 300; },
         {CancelText},
         true},
        // Once the instrument is done and the worker has the new file open.
        {"WhileTheFileIsWritten",
         large,
         ReceiveTimeoutMs,
         [&](const TComTh&) { return instrument.Finished() && FileOpenIn(dir); },
         {CancelText}},
        // Every byte is in and the worker waits for more: the cancel is seen
        // only once the silence has ended the reception, and the data check
        // has passed.
        {"DuringSilenceAfterData",
         unended,
         1500,
         [&](const TComTh& worker) {
             return worker.ReceivedBytes == static_cast<std::int64_t>(unended.payload.size() + 1);
         },
         {CancelText}},
        {"DuringSilenceBeforeAnyData",
         silent,
         500,
         [](const TComTh&) { return true; },
         {TimeOutText(500)}},
        {"WithAMismatchedHeader",
         mismatched,
         2000,
         [](const TComTh& worker) { return worker.ReceivedBytes > 0; },
         {CancelText, MismatchText}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(file, "the previous download\n");
        instrument.Start(row.options);
        bool cancelled = false;
        const WorkerOutcome outcome =
            Download({instrument.SlavePath(), file, row.timeoutMs, [&](TComTh& worker) {
                          if (!cancelled && row.cancelNow(worker)) {
                              cancelled = true;
                              worker.SetCancelled(true);
                          }
                      }});
        instrument.Stop();

        ASSERT_TRUE(cancelled) << "the moment for the cancel never came";
        EXPECT_EQ(outcome.messages, row.messages);
        EXPECT_FALSE(outcome.succeeded);
        if (row.cutShort) {
            EXPECT_LT(outcome.receivedBytes,
                      static_cast<std::int64_t>(row.options.payload.size() + 1));
        }
        EXPECT_EQ(ReadFile(file), "the previous download\n");
        EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"data.tlv"});
    }
}

// The device name lies in the empty temporary folder, so the open fails with ENOENT, which is the
// 2 in brackets. The bound of 400 ms is shorter than the 500 ms time-out, so a worker that waited
// for data anyway would be noticed.
TEST_F(WorkerTest, PortThatCannotBeOpenedShowsTheOpensOwnError) {
    const WorkerOutcome outcome = Download({dir / "ttyUSB9", file, 500});
    EXPECT_EQ(outcome.messages,
              std::vector<std::string>{PortNotFoundText(dir / "ttyUSB9") + " (2)"});
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_LT(outcome.duration, 400ms) << "nothing is waited for";
}

// A failed save and a hang-up mid-transfer are rows of the fault tables
// (SaveFailureTest: MissingDirectory; HangUpTest: MidLaterBlock).

// The line that names what a replaced file lacks: each part once, in a fixed
// order, attribute names escaped so that no name can act on a terminal or split
// the message; nothing at all when everything was kept.
TEST(NotKeptNote, NamesWhatTheNewFileLacks) {
    const auto lacking = [](auto change) {
        datafile::NotKept notKept;
        change(notKept);
        return notKept;
    };
    const struct {
        const char* name;
        datafile::NotKept notKept;
        std::string note;
    } rows[] = {
        {"EverythingKept", {}, ""},
        {"Owner", lacking([](auto& n) { n.owner = true; }), NotKeptText("владелец и группа")},
        {"Everything", lacking([](auto& n) {
             n.owner = n.mode = n.accessControlList = true;
             n.extendedAttributes = {"user.a", "security.b"};
         }),
         NotKeptText("владелец и группа, права доступа, список управления доступом (ACL), "
                     "расширенные атрибуты (user.a, security.b)")},
        {"AttributesUnread", lacking([](auto& n) { n.unreadAttributes = true; }),
         NotKeptText("расширенные атрибуты и ACL (прочитать их не удалось)")},
        {"NameWithControlCharacters",
         lacking([](auto& n) { n.extendedAttributes = {"user.\x1b[2J\nline"}; }),
         NotKeptText("расширенные атрибуты (user.\\x1b[2J\\nline)")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(NotKeptNote(row.notKept), row.note) << row.name;
}

// What a worker holds before any download, which the reception window reads
// from its first tick on, and the framing letters of the parity codes.
TEST(WorkerUnit, FixedValues) {
    const auto text = [](bool flag) { return std::string(flag ? "true" : "false"); };
    TComTh fresh(true);
    TComTh toggled(true);
    toggled.SetCancelled(true);
    // Saved as text at once, because the next call resets the flag before the table below is
    // built.
    const std::string cancelledAfterSet = text(toggled.Cancelled);
    toggled.SetCancelled(false);
    // Values are compared as text so that flags, numbers and letters fit one table. The parity
    // rows go one step past each end: codes 5 and -1 both give N, the same letter as code 0.
    const struct {
        const char* name;
        std::string actual;
        std::string expected;
    } rows[] = {
        {"Succeeded", text(fresh.Succeeded), "false"},
        {"Cancelled", text(fresh.Cancelled), "false"},
        {"ReceivedBytes", std::to_string(fresh.ReceivedBytes), "0"},
        {"SizeText", fresh.GetSizeText(), "0 Bytes"},
        {"CancelledAfterSetCancelledTrue", cancelledAfterSet, "true"},
        {"CancelledAfterSetCancelledFalse", text(toggled.Cancelled), "false"},
        {"ParityOfCode0", std::string(1, TComTh::ParityChar(0)), "N"},
        {"ParityOfCode1", std::string(1, TComTh::ParityChar(1)), "O"},
        {"ParityOfCode2", std::string(1, TComTh::ParityChar(2)), "E"},
        {"ParityOfCode3", std::string(1, TComTh::ParityChar(3)), "M"},
        {"ParityOfCode4", std::string(1, TComTh::ParityChar(4)), "S"},
        {"ParityOfCode5", std::string(1, TComTh::ParityChar(5)), "N"},
        {"ParityOfCodeMinus1", std::string(1, TComTh::ParityChar(-1)), "N"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.name;
}

} // namespace
