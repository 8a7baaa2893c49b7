// The reception engine under faults, on real pseudo-terminals and real files: a
// line that hangs up or floods, a disk that fills or refuses the file, a cancel at
// any moment of a download. (Lock directories that are missing, closed or
// booby-trapped are rows of the serial layer's lock tables.) Whatever happens, the engine must end
// within its waits, never report a file that is not on disk, and never damage a file that was
// there.
#include "blockserial.h"
#include "child_process.h"
#include "code_page_model.h"
#include "data_file_model.h"
#include "datafile.h"
#include "file_contents.h"
#include "flooder.h"
#include "heap_counter.h"
#include "operator_messages.h"
#include "other_users.h"
#include "pty_pair.h"
#include "refuse_fallocate.h"
#include "refuse_system_call.h"
#include "refuse_tmpfile.h"
#include "row_name.h"
#include "simulator.h"
#include "system_error_text.h"
#include "temp_directory.h"
#include "thcom_unit.h"
#include "thcom_unit_internal.h"
#include "watchdog.h"
#include "worker_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and add shadow memory: the resident
// size then says nothing about the program's own use.
constexpr bool ResidentSizeMeaningful = false;
#else
constexpr bool ResidentSizeMeaningful = true;
#endif

const std::string OldContent = "the previous download 12.5\n";

// Instrument readings of exactly size bytes, in Windows-1251, without a control byte.
std::string Readings(std::size_t size) {
    std::string text;
    text.reserve(size + 64);
    for (int i = 0; text.size() < size; ++i)
        text += std::to_string(i) + "\t12.5\t-3.25\t\xD2\xE0\xEB\xFC\xE2\xE5\xED\xE0\r\n";
    text.resize(size);
    return text;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB, -1 when missing.
long long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atoll(line.c_str() + field.size() + 1);
    return -1;
}

// Makes VmHWM start again from the present resident size.
bool ResetPeakResidentSize() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Data bytes (header included) that a simulator with the given block size has
// sent once it has written bytes bytes of frames, each block followed by its
// control byte.
std::int64_t DataBytesWithin(long long bytes, std::size_t blockSize, std::size_t streamSize) {
    const auto frame = static_cast<long long>(blockSize) + 1;
    const long long whole = bytes / frame;
    const long long data = whole * static_cast<long long>(blockSize) +
                           std::min<long long>(bytes % frame, static_cast<long long>(blockSize));
    return std::min<std::int64_t>(data, static_cast<std::int64_t>(streamSize));
}

// ---- Fixture ------------------------------------------------------------------

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError(); }
    void TearDown() override { instrument.Stop(); }

    TempDirectory dir;
    const std::string file = dir / "data.tlv";
    PtyInstrument instrument;
};

// ==== 1. The line hangs up ========================================================

struct HangUpRow {
    const char* name;
    long long hangUpAfterBytes;
};
PRINT_ROW_BY_NAME(HangUpRow)

class HangUpTest : public FaultTest, public ::testing::WithParamInterface<HangUpRow> {};

constexpr std::size_t HangUpBlock = 1000;
constexpr int HangUpWaitMs = 4000;

// Header plus 3999 payload bytes: four blocks of 1000, framed as 1001 bytes each.
// Wherever the line goes down, what arrived is a fragment: the download fails and
// the operator's file stays as it was.
TEST_P(HangUpTest, EndsAtOnceAsAFailedDownloadKeepingTheOldFile) {
    const HangUpRow& row = GetParam();
    WriteFile(file, OldContent);
    SimulatorOptions options;
    options.header = 9;
    options.payload = Readings(3999);
    options.blockSize = HangUpBlock;
    options.hangUpAfterBytes = row.hangUpAfterBytes;
    const std::string stream = std::string(1, '\x09') + options.payload;
    instrument.Start(options);

    const double cpuBefore = CpuSeconds();
    const WorkerOutcome outcome = RunWorker({instrument.SlavePath(), file, HangUpWaitMs});
    const double cpu = CpuSeconds() - cpuBefore;
    const SimulatorResult result = instrument.Wait();

    EXPECT_TRUE(result.hangUpReached) << DescribeResult(result);
    EXPECT_EQ(outcome.terminations, 1);
    EXPECT_LT(outcome.duration.count(), HangUpWaitMs / 4) << "a hang-up is no silence to wait out";
    EXPECT_LT(cpu, 0.5) << "the receive loop must not spin on a hung-up port";
    const std::int64_t data = DataBytesWithin(row.hangUpAfterBytes, HangUpBlock, stream.size());
    EXPECT_EQ(outcome.receivedBytes, data) << "bytes sent before the hang-up were lost";
    EXPECT_EQ(outcome.messages, std::vector<std::string>{LinkLostText});
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(ReadFile(file), OldContent);
    EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});
}

INSTANTIATE_TEST_SUITE_P(Points, HangUpTest,
                         ::testing::Values(HangUpRow{"RightAfterTheRequest", 0},
                                           HangUpRow{"AfterTheHeaderByte", 1},
                                           HangUpRow{"MidFirstBlock", 500},
                                           HangUpRow{"AfterABlockMarkerBeforeItsEcho", 1001},
                                           HangUpRow{"MidLaterBlock", 2500},
                                           HangUpRow{"BeforeTheEndMarker", 4003}),
                         RowName());

// The cable pulled while blocks are still coming: the loop ends at once, and
// nothing of the fragment reaches the file.
TEST_F(FaultTest, HangUpFromOutsideWhileDataFlows) {
    WriteFile(file, OldContent);
    SimulatorOptions options;
    options.payload = Readings(20000);
    options.blockSize = 200;
    options.delayMs = 20;
    instrument.Start(options);

    std::optional<Clock::time_point> hungUpAt;
    double cpuAtHangUp = 0;
    const WorkerOutcome outcome =
        RunWorker({instrument.SlavePath(), file, HangUpWaitMs, [&](TComTh& worker) {
                       if (!hungUpAt && worker.ReceivedBytes > 1000) {
                           instrument.HangUp();
                           hungUpAt = Clock::now();
                           cpuAtHangUp = CpuSeconds();
                       }
                   }});
    const double cpuAfterHangUp = CpuSeconds() - cpuAtHangUp;

    ASSERT_TRUE(hungUpAt);
    EXPECT_LT(MsSince(*hungUpAt), HangUpWaitMs / 4);
    EXPECT_LT(cpuAfterHangUp, 0.3);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{LinkLostText});
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.terminations, 1);
    EXPECT_GT(outcome.receivedBytes, 1000);
    EXPECT_EQ(ReadFile(file), OldContent);
    EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});
}

// ==== 2. The line floods ==========================================================

const std::string FloodPattern = "12345.6\t-7.8\t\xC0\xC1\r\n";

TEST_F(FaultTest, FloodWithoutMarkersUsesMemoryInProportionAndKeepsTheStatusLive) {
    constexpr std::size_t Total = 20 * 1024 * 1024;
    PtyPair pty;
    const bool residentSizeKnown = ResidentSizeMeaningful && ResetPeakResidentSize();
    const long long residentBefore = StatusKiB("VmRSS");
    const long long heapBefore = heap::ResetPeak();
    std::set<std::string> sizeTextsWhileFlowing;
    WorkerOutcome outcome;
    std::size_t written = 0;
    {
        Flooder flooder(pty.Master(), '\x07', FloodPattern, Total);
        outcome = RunWorker({pty.SlavePath(), file, 300, [&](TComTh& worker) {
                                 if (!flooder.Done())
                                     sizeTextsWhileFlowing.insert(worker.GetSizeText());
                             }});
        written = flooder.Written();
    }
    const long long heapGrowth = heap::peak - heapBefore;
    const long long residentGrowth = (StatusKiB("VmHWM") - residentBefore) * 1024;

    ASSERT_EQ(written, Total);
    EXPECT_EQ(outcome.terminations, 1);
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.receivedBytes, static_cast<std::int64_t>(Total));
    RecordProperty("heapPeakGrowth", std::to_string(heapGrowth));
    RecordProperty("residentPeakGrowth", std::to_string(residentGrowth));
    const long long bound = 4LL * Total + 16 * 1024 * 1024;
    EXPECT_LT(heapGrowth, bound) << "heap peak grew by " << heapGrowth;
    if (residentSizeKnown) {
        EXPECT_LT(residentGrowth, bound) << "resident size peak grew by " << residentGrowth;
    }
    EXPECT_GE(sizeTextsWhileFlowing.size(), 5u) << "the size text must move while data flow";

    const std::string saved = ReadFile(file);
    EXPECT_TRUE(saved == ModelDataFile(Flooder::Stream('\x07', FloodPattern, Total).substr(1)))
        << "the saved file differs from the flood (" << saved.size() << " bytes)";
}

TEST_F(FaultTest, CancelEndsAFloodPromptlyWithoutAFile) {
    WriteFile(file, OldContent);
    PtyPair pty;
    Flooder flooder(pty.Master(), '\x07', FloodPattern, std::numeric_limits<std::size_t>::max());
    std::optional<Clock::time_point> cancelledAt;
    const WorkerOutcome outcome =
        RunWorker({pty.SlavePath(), file, 300, [&](TComTh& worker) {
                       if (!cancelledAt && worker.ReceivedBytes > 2 << 20) {
                           worker.SetCancelled(true);
                           cancelledAt = Clock::now();
                       }
                   }});
    flooder.Stop();

    ASSERT_TRUE(cancelledAt);
    // The flood never pauses, so a worker that missed the cancel would never end;
    // the bound leaves room for a sanitizer build on a loaded machine (367 ms seen
    // under ThreadSanitizer with two shared cores, 1.8 s with other jobs beside).
    EXPECT_LT(MsSince(*cancelledAt), 5000) << "a cancel is seen after the next chunk";
    EXPECT_EQ(outcome.messages, std::vector<std::string>{CancelText});
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.terminations, 1);
    EXPECT_EQ(ReadFile(file), OldContent);
    EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});
}

// An instrument that sends block after block but never reads its echoes: the
// echoes fill the line's buffer. Sending one must not block the worker for good,
// or no cancel could ever end it.
TEST_F(FaultTest, CancelEndsAWorkerWhoseEchoesAreNeverRead) {
    PtyPair pty;
    Flooder flooder(pty.Master(), '\x07', "ab^", std::numeric_limits<std::size_t>::max(), 3);
    std::optional<Clock::time_point> cancelledAt;
    std::size_t lastWritten = 0;
    auto lastProgress = Clock::now();
    const auto start = Clock::now();
    bool rescued = false;
    const WorkerOutcome outcome =
        RunWorker({pty.SlavePath(), file, 300,
                   [&](TComTh& worker) {
                       if (cancelledAt)
                           return;
                       if (flooder.Written() != lastWritten) {
                           lastWritten = flooder.Written();
                           lastProgress = Clock::now();
                       }
                       // Cancel once the line has stalled (the echoes filled it), or after a while.
                       if (Clock::now() - lastProgress > 150ms || Clock::now() - start > 8s) {
                           worker.SetCancelled(true);
                           cancelledAt = Clock::now();
                       }
                   },
                   12s,
                   [&] {
                       // Pulling the cable is the only way left to free the worker.
                       rescued = true;
                       flooder.Stop();
                       pty.CloseMaster();
                   }});
    flooder.Stop();

    ASSERT_TRUE(cancelledAt);
    EXPECT_FALSE(rescued) << "the worker hung in sending an echo";
    EXPECT_LT(MsSince(*cancelledAt), 2000);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{CancelText});
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.terminations, 1);
    EXPECT_FALSE(fs::exists(file));
}

// The serial layer's side of the same fault: a send that the line does not take
// gives up after its time, and leaves the port as it found it.
TEST(SendTimeout, GivesUpWhenTheFarEndTakesNothing) {
    PtyPair pty;
    TBlockSerial serial;
    serial.LinuxLock = false;
    serial.Open(pty.SlavePath());
    ASSERT_EQ(serial.LastError(), 0) << serial.LastErrorDescription();
    serial.SendTimeoutMs = 200;
    const std::string block(1 << 20, 'x');

    const auto start = Clock::now();
    const std::size_t written = serial.SendString(block);
    const long long elapsed = MsSince(start);

    EXPECT_EQ(serial.LastError(), ETIMEDOUT);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 2000);

    // Once the far end reads again, sending works as before.
    EXPECT_EQ(pty.ReadMaster(written, 5000).size(), written);
    EXPECT_EQ(serial.SendString("ok"), 2u);
    EXPECT_EQ(serial.LastError(), 0);
    EXPECT_EQ(pty.ReadMaster(2, 1000), "ok");

    // A read still waits for data, as on a blocking port, rather than failing
    // because nothing has arrived yet.
    std::thread farEnd([&] {
        // Time is what is tested: nothing arrives for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.WriteMaster("x");
    });
    char received = 0;
    const int read = serial.Read(&received, 1);
    farEnd.join();
    EXPECT_EQ(read, 1);
    EXPECT_EQ(received, 'x');
    EXPECT_EQ(serial.LastError(), 0);
}

// 100,000 blocks of one byte each: 100,000 echo round trips.
TEST_F(FaultTest, HundredThousandOneByteBlocks) {
    SimulatorOptions options;
    options.header = 3;
    options.payload = Readings(99999);
    options.blockSize = 1;
    instrument.Start(options);
    std::set<std::string> sizeTexts;

    const WorkerOutcome outcome =
        RunWorker({instrument.SlavePath(), file, 2000,
                   [&](TComTh& worker) { sizeTexts.insert(worker.GetSizeText()); }});
    const SimulatorResult result = instrument.Wait();

    EXPECT_TRUE(result.ok) << DescribeResult(result);
    EXPECT_EQ(result.echoesReceived, 100000u);
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.receivedBytes, 100000);
    EXPECT_EQ(ReadFile(file), ModelDataFile(options.payload));
    EXPECT_GE(sizeTexts.size(), 5u) << "the size text must move during the transfer";
}

// ==== Memory runs out ==============================================================

// 4 MiB of data against 1 MiB of room: the receive buffer takes its next
// segment, 4 MiB, before its first 2 MiB are full, and converting takes a block
// as large as the file. The heap
// allows the given room beyond what is held at one moment: after the first
// block, or once every byte is in and the instrument, silent, has let go of its
// own copy of the data. Every allocation on the way counts, the receive
// buffer's included: its memory comes from operator new.
struct MemoryRow {
    const char* name;
    long long room;
    bool afterAllData; // the stage is converting
};
PRINT_ROW_BY_NAME(MemoryRow)

class OutOfMemoryTest : public FaultTest, public ::testing::WithParamInterface<MemoryRow> {
protected:
    void TearDown() override {
        heap::limit = std::numeric_limits<long long>::max();
        FaultTest::TearDown();
    }
};

TEST_P(OutOfMemoryTest, IsReportedAndLosesNothing) {
    const MemoryRow& row = GetParam();
    constexpr std::int64_t StreamSize = 4 << 20;
    WriteFile(file, OldContent);
    SimulatorOptions options;
    options.header = 3;
    options.payload = Readings(StreamSize - 1);
    options.blockSize = 128 * 1024;
    // The pause after each block leaves the test time to set the limit after the
    // first one; without an end marker the worker waits for silence at the end.
    options.delayMs = 50;
    options.noEndMarker = true;
    options.echoTimeoutMs = 2000;
    instrument.Start(options);

    std::int64_t heldWhenLimited = -1;
    const WorkerOutcome outcome =
        RunWorker({instrument.SlavePath(), file, 500, [&](TComTh& worker) {
                       const std::int64_t held = worker.ReceivedBytes;
                       const bool now = row.afterAllData
                                            ? instrument.Finished() && held == StreamSize
                                            : held > 0;
                       if (heldWhenLimited < 0 && now) {
                           heap::limit = heap::live.load() + row.room;
                           heldWhenLimited = held;
                       }
                   }});
    heap::limit = std::numeric_limits<long long>::max();
    ASSERT_GT(heldWhenLimited, 0);
    if (!row.afterAllData) {
        ASSERT_LE(heldWhenLimited, 2 * options.blockSize) << "the limit came too late";
    }

    EXPECT_EQ(outcome.messages, std::vector<std::string>{OutOfMemoryText});
    EXPECT_EQ(outcome.receivedBytes == StreamSize, row.afterAllData) << outcome.receivedBytes;
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.terminations, 1);
    EXPECT_TRUE(ReadFile(file) == OldContent) << "the old file was changed";
    EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});
}

INSTANTIATE_TEST_SUITE_P(Stages, OutOfMemoryTest,
                         ::testing::Values(MemoryRow{"WhileReceiving", 1 << 20, false},
                                           MemoryRow{"WhileConverting", 1 << 20, true}),
                         RowName());

// ==== 3. The file cannot be saved ==================================================

struct SaveFailureRow {
    const char* name;
    // Runs in the child, as root, inside rowDirectory; returns "" or why the row
    // cannot run on this machine.
    std::string (*prepare)(const std::string& rowDirectory, const std::string& slavePath);
    const char* target;   // relative to the row's directory
    const char* existing; // a file there before with OldContent, or "" for none
    const char* systemText;
    std::vector<std::string> treeAfter; // everything in the row's directory afterwards
    // Found before the request: the instrument is asked for nothing.
    bool beforeTheRequest;
    // The link that was not followed, relative to the row's directory; the
    // message names it.
    const char* refusedLink = "";
};
PRINT_ROW_BY_NAME(SaveFailureRow)

class SaveFailureTest : public ::testing::TestWithParam<SaveFailureRow> {
protected:
    TempDirectory dir;
};

TEST_P(SaveFailureTest, ReportsTheFailureAndLeavesTheOldFileWhole) {
    const SaveFailureRow& row = GetParam();
    const std::string rowDirectory = dir / row.name;
    ASSERT_EQ(::mkdir(rowDirectory.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string target = rowDirectory + "/" + row.target;
    const std::string existing = *row.existing ? rowDirectory + "/" + row.existing : "";
    SimulatorOptions options;
    options.header = 5;
    options.payload = Readings(300000);
    options.blockSize = 4096;

    // Everything that must be seen under the row's limits, mounts or identity is
    // looked at in the child; a mount made there is gone with it.
    const auto report = RunInChild([&]() -> ChildReport {
        PtyInstrument line;
        if (!line.IsOpen())
            return ChildReport::Skipped(line.OpenError());
        const std::string why = row.prepare(rowDirectory, line.SlavePath());
        if (!why.empty())
            return ChildReport::Skipped(why);
        if (!existing.empty() && ReadFile(existing) != OldContent)
            return ChildReport::Skipped("the old file could not be laid out");
        line.Start(options);
        const WorkerOutcome outcome = RunWorker({line.SlavePath(), target, 2000});
        line.Stop();
        const bool requested = line.Wait().requestSeen;
        return ChildReport::With(
            {{"succeeded", outcome.succeeded ? "1" : "0"},
             {"terminations", std::to_string(outcome.terminations)},
             {"old file", existing.empty() ? "" : ReadFile(existing)},
             {"requested", requested ? "1" : "0"}},
            {{"messages", outcome.messages}, {"tree", ListTree(rowDirectory)}});
    });

    ASSERT_TRUE(report) << "the child did not end normally";
    if (!report->skip.empty())
        GTEST_SKIP() << report->skip;
    ASSERT_EQ(report->fields.size(), 4u);
    EXPECT_EQ(report->Field("succeeded"), "0") << "Succeeded must stay false";
    EXPECT_EQ(report->Field("terminations"), "1") << "OnTerminate runs exactly once";
    if (!existing.empty()) {
        EXPECT_EQ(report->Field("old file"), OldContent)
            << "the old file must survive byte for byte";
    }
    EXPECT_EQ(report->Field("requested"), row.beforeTheRequest ? "0" : "1")
        << (row.beforeTheRequest ? "the instrument was asked for data that could not be saved"
                                 : "the request was not sent");
    const std::vector<std::string> messages = report->List("messages");
    const std::string refused =
        *row.refusedLink ? LinkNotFollowedLine(rowDirectory + "/" + row.refusedLink) : "";
    EXPECT_EQ(messages, std::vector<std::string>{SaveFailedText(target, row.systemText) + refused});
    const std::vector<std::string> tree = report->List("tree");
    EXPECT_EQ(tree, row.treeAfter) << "nothing may be left behind, nothing may go";
}

// A full disk: a 64 KiB tmpfs at directory/disk holding the old file, mounted
// for the child alone. In place: the folder then takes no new file, and the save,
// made by the user nobody, has to write the old file in place; without
// reservation, fallocate() fails as on a file system that has none.
enum class DiskWrite { ByRename, InPlace, InPlaceWithoutReservation };

// A file-size limit below the old file's size (and far below the download).
// SIGXFSZ keeps its default here: a write that ran into the limit would kill the
// child, so the row shows that the limit was known before anything was written.
constexpr rlim_t TinyFileSizeLimit = 16;
static_assert(TinyFileSizeLimit < 28, "below the size of OldContent");

std::string LimitFileSize(rlim_t bytes) {
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return "cannot limit the file size";
    return "";
}

// A tmpfs of its own at directory/disk, for the child alone: attributes such as
// append-only need a file system that keeps them, and a full one is made fast.
std::string MountSmallDisk(const std::string& directory) {
    const std::string disk = directory + "/disk";
    ::mkdir(disk.c_str(), 0755);
    if (!UsePrivateMounts() || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        return std::string("cannot mount a small tmpfs: ") + SystemErrorText(errno);
    return "";
}

// The old file at directory/disk/data.tlv with an inode flag (chattr +a, +i).
std::string LayOutFileWithFlag(const std::string& directory, int flag) {
    if (std::string why = MountSmallDisk(directory); !why.empty())
        return why;
    const std::string path = directory + "/disk/data.tlv";
    WriteFile(path, OldContent);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!set)
        return std::string("cannot set the file's attribute: ") + SystemErrorText(error);
    return "";
}

std::string LayOutFullDisk(const std::string& directory, const std::string& slave,
                           DiskWrite write) {
    const std::string disk = directory + "/disk";
    ::mkdir(disk.c_str(), 0755);
    if (!UsePrivateMounts() || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        return std::string("cannot mount a small tmpfs: ") + SystemErrorText(errno);
    WriteFile(disk + "/data.tlv", OldContent);
    if (write == DiskWrite::ByRename)
        return "";
    ::chmod((disk + "/data.tlv").c_str(), 0666);
    ::chmod(disk.c_str(), 0555);
    if (!BecomeNobody(slave))
        return "cannot drop root privileges";
    if (write == DiskWrite::InPlaceWithoutReservation && !RefuseFallocate())
        return "cannot filter system calls";
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SaveFailureTest,
    ::testing::Values(
        // The size limit cuts the write short the way a full disk does.
        SaveFailureRow{
            .name = "FileSizeLimit",
            .prepare = [](const std::string& directory, const std::string&) -> std::string {
                WriteFile(directory + "/data.tlv", OldContent);
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{100000, 100000};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return "cannot limit the file size";
                return "";
            },
            .target = "data.tlv",
            .existing = "data.tlv",
            .systemText = "File too large",
            .treeAfter = {"data.tlv"},
            .beforeTheRequest = false},
        SaveFailureRow{
            .name = "FileSizeLimitNewFile",
            .prepare = [](const std::string&, const std::string&) { return LimitFileSize(100000); },
            .target = "data.tlv",
            .existing = "",
            .systemText = "File too large",
            .treeAfter = {},
            .beforeTheRequest = false},
        SaveFailureRow{.name = "FileSizeLimitBelowTheOldSize",
                       .prepare =
                           [](const std::string& directory, const std::string&) {
                               WriteFile(directory + "/data.tlv", OldContent);
                               return LimitFileSize(TinyFileSizeLimit);
                           },
                       .target = "data.tlv",
                       .existing = "data.tlv",
                       .systemText = "File too large",
                       .treeAfter = {"data.tlv"},
                       .beforeTheRequest = false},
        // Written in place, where overwriting the first old bytes would succeed
        // up to the limit: nothing may change before the limit is known.
        SaveFailureRow{
            .name = "FileSizeLimitBelowTheOldSizeInPlace",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string readOnly = directory + "/ro";
                ::mkdir(readOnly.c_str(), 0755);
                WriteFile(readOnly + "/data.tlv", OldContent);
                ::chmod((readOnly + "/data.tlv").c_str(), 0666);
                ::chmod(readOnly.c_str(), 0555);
                if (!BecomeNobody(slave))
                    return "cannot drop root privileges";
                return LimitFileSize(TinyFileSizeLimit);
            },
            .target = "ro/data.tlv",
            .existing = "ro/data.tlv",
            .systemText = "File too large",
            .treeAfter = {"ro", "ro/data.tlv"},
            .beforeTheRequest = false},
        SaveFailureRow{.name = "FullDisk",
                       .prepare =
                           [](const std::string& directory, const std::string& slave) {
                               return LayOutFullDisk(directory, slave, DiskWrite::ByRename);
                           },
                       .target = "disk/data.tlv",
                       .existing = "disk/data.tlv",
                       .systemText = "No space left on device",
                       .treeAfter = {"disk", "disk/data.tlv"},
                       .beforeTheRequest = false},
        // A file written in place (here: in a folder that takes no new files)
        // gets its space reserved before any old byte is overwritten.
        SaveFailureRow{.name = "FullDiskInPlace",
                       .prepare =
                           [](const std::string& directory, const std::string& slave) {
                               return LayOutFullDisk(directory, slave, DiskWrite::InPlace);
                           },
                       .target = "disk/data.tlv",
                       .existing = "disk/data.tlv",
                       .systemText = "No space left on device",
                       .treeAfter = {"disk", "disk/data.tlv"},
                       .beforeTheRequest = false},
        // Where nothing can be reserved, the part beyond the old end is written
        // first, and cut off again when it does not fit.
        SaveFailureRow{.name = "FullDiskInPlaceWhereNothingCanBeReserved",
                       .prepare =
                           [](const std::string& directory, const std::string& slave) {
                               return LayOutFullDisk(directory, slave,
                                                     DiskWrite::InPlaceWithoutReservation);
                           },
                       .target = "disk/data.tlv",
                       .existing = "disk/data.tlv",
                       .systemText = "No space left on device",
                       .treeAfter = {"disk", "disk/data.tlv"},
                       .beforeTheRequest = false},
        // A file system without a single free block takes no new file: known
        // before the instrument is asked for anything.
        SaveFailureRow{
            .name = "NoFreeBlockNewFile",
            .prepare = [](const std::string& directory, const std::string&) -> std::string {
                if (std::string why = MountSmallDisk(directory); !why.empty())
                    return why;
                std::ofstream filler(directory + "/disk/filler", std::ios::binary);
                const std::string block(4096, 'f');
                for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
                }
                return "";
            },
            .target = "disk/data.tlv",
            .existing = "",
            .systemText = "No space left on device",
            .treeAfter = {"disk", "disk/filler"},
            .beforeTheRequest = true},
        // chattr +a and +i: neither a rename nor a write in place may change such
        // a file, root's or not, and the check before the request knows it.
        SaveFailureRow{.name = "AppendOnlyTarget",
                       .prepare =
                           [](const std::string& directory, const std::string&) {
                               return LayOutFileWithFlag(directory, FS_APPEND_FL);
                           },
                       .target = "disk/data.tlv",
                       .existing = "disk/data.tlv",
                       .systemText = "Operation not permitted",
                       .treeAfter = {"disk", "disk/data.tlv"},
                       .beforeTheRequest = true},
        SaveFailureRow{.name = "ImmutableTarget",
                       .prepare =
                           [](const std::string& directory, const std::string&) {
                               return LayOutFileWithFlag(directory, FS_IMMUTABLE_FL);
                           },
                       .target = "disk/data.tlv",
                       .existing = "disk/data.tlv",
                       .systemText = "Operation not permitted",
                       .treeAfter = {"disk", "disk/data.tlv"},
                       .beforeTheRequest = true},
        // A folder that takes no new file, and a file there that the operator may
        // not write either: nothing can be saved there.
        SaveFailureRow{
            .name = "ReadOnlyDirectoryNewFile",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string readOnly = directory + "/ro";
                ::mkdir(readOnly.c_str(), 0555);
                if (!BecomeNobody(slave))
                    return "cannot drop root privileges";
                return "";
            },
            .target = "ro/data.tlv",
            .existing = "",
            .systemText = "Permission denied",
            .treeAfter = {"ro"},
            .beforeTheRequest = true},
        SaveFailureRow{
            .name = "ReadOnlyDirectoryReadOnlyFile",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string readOnly = directory + "/ro";
                ::mkdir(readOnly.c_str(), 0755);
                WriteFile(readOnly + "/data.tlv", OldContent);
                ::chmod((readOnly + "/data.tlv").c_str(), 0644);
                ::chmod(readOnly.c_str(), 0555);
                // Only root can lay out a file that belongs to somebody else: an
                // ordinary user's file here is the user's own and writable, and
                // saving over it in place is right.
                if (const std::string why = CannotActAsOtherUsers(); !why.empty())
                    return why + " (to save as another user than the file's owner)";
                if (!BecomeNobody(slave))
                    return "cannot drop root privileges";
                return "";
            },
            .target = "ro/data.tlv",
            .existing = "ro/data.tlv",
            .systemText = "Permission denied",
            .treeAfter = {"ro", "ro/data.tlv"},
            .beforeTheRequest = true},
        // The operator's own file, made read-only, in the operator's own folder: a
        // plain open for writing would refuse it, and so does the save.
        SaveFailureRow{
            .name = "OwnReadOnlyFile",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string own = directory + "/own";
                ::mkdir(own.c_str(), 0755);
                WriteFile(own + "/data.tlv", OldContent);
                ::chmod((own + "/data.tlv").c_str(), 0444);
                if (const std::string why = CannotLeaveRoot(); !why.empty())
                    return why;
                if (::geteuid() == 0 &&
                    (::chown(own.c_str(), NobodyId, NobodyId) != 0 ||
                     ::chown((own + "/data.tlv").c_str(), NobodyId, NobodyId) != 0))
                    return "cannot give the folder to nobody";
                if (!BecomeNobody(slave))
                    return "cannot drop root privileges";
                return "";
            },
            .target = "own/data.tlv",
            .existing = "own/data.tlv",
            .systemText = "Permission denied",
            .treeAfter = {"own", "own/data.tlv"},
            .beforeTheRequest = true},
        // Another user's link in a sticky folder that everybody may write to is not
        // followed, as the kernel would not follow it.
        SaveFailureRow{
            .name = "OtherUsersLinkInASharedFolder",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string shared = directory + "/tmp";
                ::mkdir(shared.c_str(), 0755);
                ::chmod(shared.c_str(), 01777);
                ::chmod(directory.c_str(), 0755);
                WriteFile(directory + "/victim.tlv", OldContent);
                // The other user plants the link.
                const auto planted = RunInChild([&]() -> ChildReport {
                    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
                        return ChildReport::Skipped(why);
                    if (!BecomeNobody(slave))
                        return ChildReport::Skipped("cannot become nobody");
                    const std::string link = shared + "/data.tlv";
                    if (::symlink((directory + "/victim.tlv").c_str(), link.c_str()) != 0)
                        return ChildReport::Skipped("symlink failed");
                    return {};
                });
                if (!planted)
                    return "the other user's child failed";
                return planted->skip;
            },
            .target = "tmp/data.tlv",
            .existing = "victim.tlv",
            .systemText = "Permission denied",
            .treeAfter = {"tmp", "tmp/data.tlv", "victim.tlv"},
            .beforeTheRequest = true,
            .refusedLink = "tmp/data.tlv"},
        // The same for a link to a folder on the way: tmp/x -> victim, saved to as
        // tmp/x/data.tlv.
        SaveFailureRow{
            .name = "OtherUsersFolderLinkInASharedFolder",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string shared = directory + "/tmp";
                ::mkdir(shared.c_str(), 0755);
                ::chmod(shared.c_str(), 01777);
                ::chmod(directory.c_str(), 0755);
                ::mkdir((directory + "/victim").c_str(), 0755);
                WriteFile(directory + "/victim/data.tlv", OldContent);
                const auto planted = RunInChild([&]() -> ChildReport {
                    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
                        return ChildReport::Skipped(why);
                    if (!BecomeNobody(slave))
                        return ChildReport::Skipped("cannot become nobody");
                    if (::symlink((directory + "/victim").c_str(), (shared + "/x").c_str()) != 0)
                        return ChildReport::Skipped("symlink failed");
                    return {};
                });
                if (!planted)
                    return "the other user's child failed";
                return planted->skip;
            },
            .target = "tmp/x/data.tlv",
            .existing = "victim/data.tlv",
            .systemText = "Permission denied",
            .treeAfter = {"tmp", "tmp/x", "victim", "victim/data.tlv"},
            .beforeTheRequest = true,
            .refusedLink = "tmp/x"},
        // The lab's shared folder: group-writable and set-group-ID, not sticky.
        // Another member of the group plants a link to a file of the operator's
        // there; no race is needed, and the kernel's rule would follow it.
        SaveFailureRow{
            .name = "OtherUsersLinkInAGroupWritableFolder",
            .prepare = [](const std::string& directory, const std::string& slave) -> std::string {
                const std::string shared = directory + "/data";
                ::mkdir(shared.c_str(), 0755);
                ::chmod(directory.c_str(), 0755);
                if (::chown(shared.c_str(), 0, NobodyId) != 0 ||
                    ::chmod(shared.c_str(), 02775) != 0)
                    return "cannot lay out the group's folder";
                WriteFile(directory + "/profile", OldContent);
                const auto planted = RunInChild([&]() -> ChildReport {
                    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
                        return ChildReport::Skipped(why + " (for a user of the group)");
                    if (!BecomeNobody(slave))
                        return ChildReport::Skipped("cannot become nobody");
                    if (::symlink((directory + "/profile").c_str(),
                                  (shared + "/run.tlv").c_str()) != 0)
                        return ChildReport::Skipped("symlink failed");
                    return {};
                });
                if (!planted)
                    return "the other user's child failed";
                return planted->skip;
            },
            .target = "data/run.tlv",
            .existing = "profile",
            .systemText = "Permission denied",
            .treeAfter = {"data", "data/run.tlv", "profile"},
            .beforeTheRequest = true,
            .refusedLink = "data/run.tlv"},
        SaveFailureRow{
            .name = "ReadOnlyMount",
            .prepare = [](const std::string& directory, const std::string&) -> std::string {
                const std::string readOnly = directory + "/rom";
                ::mkdir(readOnly.c_str(), 0755);
                WriteFile(readOnly + "/data.tlv", OldContent);
                if (!UsePrivateMounts() ||
                    ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(nullptr, readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                            nullptr) != 0)
                    return std::string("cannot mount read-only: ") + SystemErrorText(errno);
                return "";
            },
            .target = "rom/data.tlv",
            .existing = "rom/data.tlv",
            .systemText = "Read-only file system",
            .treeAfter = {"rom", "rom/data.tlv"},
            .beforeTheRequest = true},
        SaveFailureRow{
            .name = "MissingDirectory",
            .prepare = [](const std::string&, const std::string&) -> std::string { return ""; },
            .target = "missing/data.tlv",
            .existing = "",
            .systemText = "No such file or directory",
            .treeAfter = {},
            .beforeTheRequest = true},
        SaveFailureRow{
            .name = "TargetIsADirectory",
            .prepare = [](const std::string& directory, const std::string&) -> std::string {
                ::mkdir((directory + "/folder").c_str(), 0755);
                WriteFile(directory + "/folder/keep", OldContent);
                return "";
            },
            .target = "folder",
            .existing = "folder/keep",
            .systemText = "Is a directory",
            .treeAfter = {"folder", "folder/keep"},
            .beforeTheRequest = true}),
    RowName());

// What the operator is told where a medium, a file system or a filter of the
// system refuses a part of the save: the refusal is injected by a system-call
// filter, for the whole child (before the check) or for the worker's thread
// alone once the download is in and is about to be saved (its step hook), so
// that the check before the request still passes. Every path in a message is
// shown escaped.
struct SaveNoticeRow {
    const char* name;
    // Lays out the row's directory; runs in the child, "" or why the row is skipped.
    std::string (*prepare)(const std::string& rowDirectory);
    // Installs the refusals on the worker's thread just before the save; false
    // where it cannot. Null: none.
    bool (*atSave)();
    const char* target; // relative to the row's directory, or an absolute path
    bool inPlace;       // saved in place: as nobody (as root), in a folder of 0555
    bool succeeded;
    // The messages; "{target}" stands for the target's path, "{dir}" for the
    // row's directory, "{xxxxxx}" for the six letters of a temporary name.
    std::vector<std::string> messages;
    std::string notKept; // the success message's note of what was not kept
    bool beforeTheRequest = false;
    bool oldFileKept = true; // with succeeded false: the old file byte for byte
};
PRINT_ROW_BY_NAME(SaveNoticeRow)

// Whether text is pattern with its placeholders filled in.
bool MatchesPattern(const std::string& text, std::string pattern, const std::string& target,
                    const std::string& directory) {
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"{target}", target}, {"{dir}", directory}}) {
        for (std::size_t at; (at = pattern.find(placeholder)) != std::string::npos;)
            pattern.replace(at, placeholder.size(), value);
    }
    const std::size_t any = pattern.find("{xxxxxx}");
    if (any == std::string::npos)
        return text == pattern;
    const std::string tail = pattern.substr(any + 8);
    return text.size() == pattern.size() - 2 && text.compare(0, any, pattern, 0, any) == 0 &&
           text.compare(any + 6, std::string::npos, tail) == 0 &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(any),
                       text.begin() + static_cast<std::ptrdiff_t>(any + 6),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

const char* const NotKeptPrefix =
    "Файл сохранён, но не все свойства прежнего файла удалось перенести на новый: ";

class SaveNoticeTest : public ::testing::TestWithParam<SaveNoticeRow> {
protected:
    TempDirectory dir;
};

TEST_P(SaveNoticeTest, TellsTheOperatorWhatBecameOfTheFile) {
    const SaveNoticeRow& row = GetParam();
    const std::string rowDirectory = dir / row.name;
    ASSERT_EQ(::mkdir(rowDirectory.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string target = row.target[0] == '/' ? row.target : rowDirectory + "/" + row.target;
    SimulatorOptions options;
    options.header = 5;
    options.payload = Readings(300000);
    options.blockSize = 4096;

    const auto report = RunInChild([&]() -> ChildReport {
        PtyInstrument line;
        if (!line.IsOpen())
            return ChildReport::Skipped(line.OpenError());
        if (std::string why = row.prepare(rowDirectory); !why.empty())
            return ChildReport::Skipped(why);
        if (row.inPlace) {
            // Root writes to any folder: only another user gets the write in place.
            const std::string folder = target.substr(0, target.rfind('/'));
            if (::chmod(target.c_str(), 0666) != 0 || ::chmod(folder.c_str(), 0555) != 0)
                return ChildReport::Skipped("cannot lay out a folder that takes no new files");
            if (const std::string why = CannotLeaveRoot(); !why.empty())
                return ChildReport::Skipped(why);
            if (::geteuid() == 0 && !BecomeNobody(line.SlavePath()))
                return ChildReport::Skipped("cannot drop root privileges");
        }
        const std::string old = row.target[0] == '/' ? "" : ReadFile(target);
        bool injected = true;
        WorkerRun run{line.SlavePath(), target, 2000};
        run.prepare = [&](TComTh& worker) {
            // No lock file: a refusal on the worker's thread would meet its removal too.
            worker.Request.LockDirectory = rowDirectory + "/no/lock";
            if (row.atSave)
                WorkerProbe::Inject(worker, [&](WorkerProbe::Step step) {
                    if (step == WorkerProbe::Step::Commit && !row.atSave())
                        injected = false;
                });
        };
        line.Start(options);
        const WorkerOutcome outcome = RunWorker(run);
        line.Stop();
        const bool requested = line.Wait().requestSeen;
        if (!injected)
            return ChildReport::Skipped("cannot filter system calls");
        const std::string now = row.target[0] == '/' ? "" : ReadFile(target);
        return ChildReport::With({{"succeeded", outcome.succeeded ? "1" : "0"},
                                  {"requested", requested ? "1" : "0"},
                                  {"old file", now == old ? "kept" : "changed"},
                                  {"saved", now == ModelDataFile(options.payload) ? "1" : "0"},
                                  {"not kept", outcome.notKeptText}},
                                 {{"messages", outcome.messages}});
    });

    ASSERT_TRUE(report) << "the child did not end normally";
    if (!report->skip.empty())
        GTEST_SKIP() << report->skip;
    EXPECT_EQ(report->Field("succeeded"), row.succeeded ? "1" : "0");
    EXPECT_EQ(report->Field("requested"), row.beforeTheRequest ? "0" : "1");
    const std::vector<std::string> messages = report->List("messages");
    ASSERT_EQ(messages.size(), row.messages.size()) << ::testing::PrintToString(messages);
    for (std::size_t at = 0; at < messages.size(); ++at)
        EXPECT_TRUE(MatchesPattern(messages[at], row.messages[at], target, rowDirectory))
            << messages[at];
    EXPECT_EQ(report->Field("not kept"), row.notKept);
    if (row.succeeded) {
        EXPECT_EQ(report->Field("saved"), "1");
    } else if (row.target[0] != '/') {
        EXPECT_EQ(report->Field("old file"), row.oldFileKept ? "kept" : "changed");
    }
}

std::string LayOutOldFile(const std::string& directory) {
    WriteFile(directory + "/data.tlv", OldContent);
    return ::chmod((directory + "/data.tlv").c_str(), 0640) == 0 ? "" : "cannot set the mode";
}

// The old file with an extended attribute of the user's.
std::string LayOutOldFileWithAnAttribute(const std::string& directory) {
    if (std::string why = LayOutOldFile(directory); !why.empty())
        return why;
    if (::setxattr((directory + "/data.tlv").c_str(), "user.calibration", "2026-11", 7, 0) != 0)
        return std::string("the file system takes no user attributes: ") + SystemErrorText(errno);
    return "";
}

// The old file, and the unnamed temporary file refused as by a filter.
template <int Error> std::string LayOutOldFileRefusingTmpfile(const std::string& directory) {
    if (!RefuseTmpfile(Error))
        return "cannot filter system calls";
    return LayOutOldFile(directory);
}

const std::string SaveFailed = "Не удалось сохранить файл\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, SaveNoticeTest,
    ::testing::Values(
        // A filter that refuses unnamed files is a file system without them: the
        // named temporary file serves, for the check and for the save.
        SaveNoticeRow{.name = "UnnamedFileRefusedWithEPERM",
                      .prepare = LayOutOldFileRefusingTmpfile<EPERM>,
                      .atSave = nullptr,
                      .target = "data.tlv",
                      .inPlace = false,
                      .succeeded = true,
                      .messages = {},
                      .notKept = ""},
        SaveNoticeRow{.name = "UnnamedFileRefusedWithENOSYS",
                      .prepare = LayOutOldFileRefusingTmpfile<ENOSYS>,
                      .atSave = nullptr,
                      .target = "data.tlv",
                      .inPlace = false,
                      .succeeded = true,
                      .messages = {},
                      .notKept = ""},
        // A file system that cannot set a mode (FAT through FUSE) or an owner:
        // saved, and the success message says what was not kept.
        SaveNoticeRow{.name = "ModeCannotBeSet",
                      .prepare = LayOutOldFile,
                      .atSave =
                          [] {
                              return RefuseSystemCalls(
                                  {{__NR_fchmod, ENOSYS, -1}, {__NR_fchmodat, ENOSYS, -1}});
                          },
                      .target = "data.tlv",
                      .inPlace = false,
                      .succeeded = true,
                      .messages = {},
                      .notKept = std::string(NotKeptPrefix) + "права доступа."},
        SaveNoticeRow{.name = "OwnerCannotBeSet",
                      .prepare = LayOutOldFile,
                      .atSave =
                          [] {
                              return RefuseSystemCalls(
                                  {{__NR_fchown, EPERM, -1}, {__NR_fchownat, EPERM, -1}});
                          },
                      .target = "data.tlv",
                      .inPlace = false,
                      .succeeded = true,
                      .messages = {},
                      .notKept = std::string(NotKeptPrefix) + "владелец и группа."},
        // The old file's attributes cannot be read (a layer that refuses them):
        // nothing is claimed to be kept.
        SaveNoticeRow{.name = "AttributesCannotBeRead",
                      .prepare = LayOutOldFile,
                      .atSave =
                          [] {
                              return RefuseSystemCalls({{__NR_flistxattr, EACCES, -1}});
                          },
                      .target = "data.tlv",
                      .inPlace = false,
                      .succeeded = true,
                      .messages = {},
                      .notKept = std::string(NotKeptPrefix) +
                                 "расширенные атрибуты и ACL (прочитать их не удалось)."},
        // A layer that lists an attribute but does not give its value (ENODATA):
        // it is named as not kept, not taken for one that went meanwhile.
        SaveNoticeRow{.name = "ListedAttributeCannotBeRead",
                      .prepare = LayOutOldFileWithAnAttribute,
                      .atSave =
                          [] {
                              return RefuseSystemCalls({{__NR_fgetxattr, ENODATA, -1}});
                          },
                      .target = "data.tlv",
                      .inPlace = false,
                      .succeeded = true,
                      .messages = {},
                      .notKept = std::string(NotKeptPrefix) +
                                 "расширенные атрибуты (user.calibration)."},
        // The medium fails once the old bytes are being overwritten in place (the
        // part beyond the old end went first): the operator hears that the old
        // file may be damaged, and which file it is.
        SaveNoticeRow{.name = "InPlaceWriteFailsOverTheOldBytes",
                      .prepare = LayOutOldFile,
                      .atSave =
                          [] {
                              return RefuseSystemCalls({{__NR_pwrite64, EIO, 3, 0}});
                          },
                      .target = "data.tlv",
                      .inPlace = true,
                      .succeeded = false,
                      .messages = {SaveFailed +
                                   "{target}\nInput/output error\n"
                                   "Прежний файл перезаписывался на месте и теперь может быть "
                                   "повреждён: {target}"},
                      .notKept = "",
                      .oldFileKept = false},
        // A failing medium that fails the write to the hidden temporary file and
        // refuses its removal: the message names it, so that the operator can
        // delete it.
        SaveNoticeRow{
            .name = "TemporaryFileCannotBeRemoved",
            .prepare = LayOutOldFileRefusingTmpfile<EOPNOTSUPP>,
            .atSave =
                [] {
                    return RefuseSystemCalls({{__NR_pwrite64, EIO, -1}, {__NR_unlinkat, EIO, -1}});
                },
            .target = "data.tlv",
            .inPlace = false,
            .succeeded = false,
            .messages = {SaveFailed + "{target}\nInput/output error\n"
                                      "Не удалось удалить временный файл, удалите его: "
                                      "{dir}/.data.tlv.{xxxxxx}"},
            .notKept = ""},
        // Control characters and invalid UTF-8 in the path reach the operator
        // escaped: nothing acts on a terminal, the message keeps its lines.
        SaveNoticeRow{.name = "ControlCharactersInThePath",
                      .prepare = [](const std::string&) { return std::string(); },
                      .atSave = nullptr,
                      .target = "m\x1b[2J\a\n\xff/data.tlv",
                      .inPlace = false,
                      .succeeded = false,
                      .messages = {SaveFailed + "{dir}/m\\x1b[2J\\x07\\n\\xff/data.tlv\n"
                                                "No such file or directory"},
                      .notKept = "",
                      .beforeTheRequest = true},
        // The kernel's own file systems take no download: refused before the
        // instrument is asked, not after the whole transfer.
        SaveNoticeRow{.name = "ProcessNameInProc",
                      .prepare = [](const std::string&) { return std::string(); },
                      .atSave = nullptr,
                      .target = "/proc/self/comm",
                      .inPlace = false,
                      .succeeded = false,
                      .messages = {SaveFailed + "{target}\nInvalid argument"},
                      .notKept = "",
                      .beforeTheRequest = true},
        SaveNoticeRow{.name = "EnvironmentInProc",
                      .prepare = [](const std::string&) { return std::string(); },
                      .atSave = nullptr,
                      .target = "/proc/self/environ",
                      .inPlace = false,
                      .succeeded = false,
                      .messages = {SaveFailed + "{target}\nInvalid argument"},
                      .notKept = "",
                      .beforeTheRequest = true},
        SaveNoticeRow{.name = "NewFileInSys",
                      .prepare =
                          [](const std::string&) {
                              // A build root may come without /sys mounted.
                              struct statfs disk {};
                              if (::statfs("/sys", &disk) != 0 ||
                                  static_cast<unsigned long>(disk.f_type) != SYSFS_MAGIC)
                                  return std::string("no sysfs at /sys here");
                              return std::string();
                          },
                      .atSave = nullptr,
                      .target = "/sys/kernel/data.tlv",
                      .inPlace = false,
                      .succeeded = false,
                      .messages = {SaveFailed + "{target}\nInvalid argument"},
                      .notKept = "",
                      .beforeTheRequest = true}),
    RowName());

// Where a rename could not keep the file, the download writes it in place: the
// check before the request lets it through, and the same file gets the data. In
// place, an old file larger than both the size limit and the new content: the
// overwrite from the first byte would get as far as the limit before failing, so
// the limit must be known first. SIGXFSZ is ignored here as the programs ignore
// it.
TEST(SaveInPlace, FileThatTheOperatorMayWriteInAFolderThatTakesNoNewFiles) {
    const struct {
        const char* name;
        std::string old;
        std::string payload;
        rlim_t sizeLimit = 0; // 0: none
        bool succeeded = true;
    } rows[] = {
        {.name = "Written", .old = OldContent, .payload = Readings(50000)},
        {.name = "SizeLimitBelowTheOldSizeLeavesEveryOldByte",
         .old = Readings(400000),
         .payload = std::string(300000, '7'),
         .sizeLimit = 100000,
         .succeeded = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        const std::string folder = dir / "ro";
        const std::string target = folder + "/data.tlv";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        WriteFile(target, row.old);
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        SimulatorOptions options;
        options.header = 5;
        options.payload = row.payload;
        options.blockSize = 4096;

        const auto report = RunInChild([&]() -> ChildReport {
            PtyInstrument line;
            if (const std::string why = CannotActAsOtherUsers(); !why.empty())
                return ChildReport::Skipped(why);
            if (!line.IsOpen() || !BecomeNobody(line.SlavePath()))
                return ChildReport::Skipped("no line, or cannot become nobody");
            if (row.sizeLimit > 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                if (!LimitFileSize(row.sizeLimit).empty())
                    return ChildReport::Skipped("cannot limit the file size");
            }
            line.Start(options);
            const WorkerOutcome outcome = RunWorker({line.SlavePath(), target, 2000});
            line.Stop();
            return ChildReport::With({{"succeeded", outcome.succeeded ? "1" : "0"}},
                                     {{"messages", outcome.messages}});
        });

        ASSERT_TRUE(report) << "the child did not end normally";
        if (!report->skip.empty())
            GTEST_SKIP() << report->skip << ": needs root, to write as another user";
        if (row.succeeded) {
            EXPECT_EQ(report->Field("succeeded"), "1");
            EXPECT_EQ(report->List("messages"), std::vector<std::string>{});
            EXPECT_TRUE(ReadFile(target) == ModelDataFile(options.payload));
        } else {
            EXPECT_EQ(report->Field("succeeded"), "0");
            EXPECT_EQ(report->List("messages"),
                      std::vector<std::string>{SaveFailedText(target, "File too large")});
            EXPECT_TRUE(ReadFile(target) == row.old) << "old bytes were overwritten";
        }
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(ListTree(folder), std::vector<std::string>{"data.tlv"});
    }
}

// Any path that the system accepts is saved, a new file as well as a replaced
// one, and nothing is left beside it: no name made on the way (a temporary one)
// may be longer than the path. Both ways of keeping the new content until it is
// put in place: an unnamed file, and, on a file system without unnamed files, a
// hidden one.
TEST(SaveLongPath, PathOf4090BytesWithAndWithoutUnnamedFiles) {
    TempDirectory dir;
    std::string folder = dir.Path();
    while (folder.size() + 1 + 200 + 1 + 20 < 4090) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << SystemErrorText(errno);
    }
    const std::size_t nameLength = 4090 - folder.size() - 1;
    ASSERT_LE(nameLength, static_cast<std::size_t>(NAME_MAX));
    const std::string path = folder + "/" + std::string(nameLength - 4, 'f') + ".tlv";
    ASSERT_EQ(path.size(), 4090u);

    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "hidden temporary file");
        fs::remove(path);
        const auto report = RunInChild([&]() -> ChildReport {
            if (!unnamed && !RefuseTmpfile())
                return ChildReport::With({{"error", "cannot filter system calls"}});
            ChildReport report;
            std::vector<std::string>& fields = report.lists["steps"];
            model::LineList lines;
            for (const char16_t* text : {u"12.5", u"13.0\n14.5"}) {
                lines.SetText(std::u16string(text));
                try {
                    datafile::CheckReplaceable(path);
                    datafile::PreparedFile prepared(lines, path);
                    fields.push_back(std::to_string(ListTree(folder).size()));
                    prepared.Replace();
                    prepared.SyncDirectory();
                } catch (const std::system_error& error) {
                    return ChildReport::With({{"error", error.what()}});
                }
                fields.push_back(ReadFile(path));
                fields.push_back(std::to_string(ListTree(folder).size()));
            }
            return report;
        });
        ASSERT_TRUE(report) << "the child did not end normally";
        // While prepared, a hidden file waits beside the target; an unnamed one
        // is seen nowhere. Afterwards there is only the file.
        const std::string waiting = unnamed ? "0" : "1";
        EXPECT_EQ(report->Field("error"), "");
        EXPECT_EQ(report->List("steps"),
                  (std::vector<std::string>{waiting, "12.5\n", "1", unnamed ? "1" : "2",
                                            "13.0\n14.5\n", "1"}));
    }
}

// ==== 4. Cancel at any moment ======================================================

// Aborts the test process, saying which case hung, once a run outlives its deadline:
// a deadlock would otherwise only show as the test's time-out, with no clue.
enum class Line { Normal, Large, Mismatch, SaveFails, NoAnswer, HangsUp, BadPort };
enum class Moment { BeforeStart, AtByteCount, AfterDelay, AfterInstrumentDone, OnTerminateOnly };

const char* Name(Line line) {
    constexpr const char* names[] = {"Normal",   "Large",   "Mismatch", "SaveFails",
                                     "NoAnswer", "HangsUp", "BadPort"};
    return names[static_cast<int>(line)];
}
const char* Name(Moment moment) {
    constexpr const char* names[] = {"BeforeStart", "AtByteCount", "AfterDelay",
                                     "AfterInstrumentDone", "OnTerminateOnly"};
    return names[static_cast<int>(moment)];
}

struct CancelCase {
    Line line = Line::Normal;
    Moment moment = Moment::OnTerminateOnly;
    std::size_t payloadSize = 0;
    std::size_t blockSize = 1024;
    long long hangUpAfterBytes = -1;
    std::int64_t cancelAtBytes = 0;
    int delayUs = 0;
    bool boxCancels = false; // the message box handler itself requests a cancel
    int boxDelayMs = 0;      // the operator takes this long to close a box
    bool oldFileExists = false;

    std::string Describe() const {
        std::ostringstream text;
        text << Name(line) << " payload " << payloadSize << " block " << blockSize << ", cancel "
             << Name(moment) << " bytes " << cancelAtBytes << " delay " << delayUs << " us"
             << ", box " << (boxCancels ? "cancels" : "only shows") << " for " << boxDelayMs
             << " ms, hang-up after " << hangUpAfterBytes << ", old file "
             << (oldFileExists ? "yes" : "no");
        return text.str();
    }
};

CancelCase DrawCase(std::mt19937& random) {
    auto uniform = [&](long long low, long long high) {
        return std::uniform_int_distribution<long long>(low, high)(random);
    };
    CancelCase c;
    const long long lineDraw = uniform(0, 99);
    c.line = lineDraw < 45   ? Line::Normal
             : lineDraw < 60 ? Line::Large
             : lineDraw < 70 ? Line::Mismatch
             : lineDraw < 80 ? Line::SaveFails
             : lineDraw < 84 ? Line::NoAnswer
             : lineDraw < 94 ? Line::HangsUp
                             : Line::BadPort;
    const long long momentDraw = uniform(0, 99);
    c.moment = momentDraw < 10   ? Moment::BeforeStart
               : momentDraw < 35 ? Moment::AtByteCount
               : momentDraw < 60 ? Moment::AfterDelay
               : momentDraw < 80 ? Moment::AfterInstrumentDone
                                 : Moment::OnTerminateOnly;
    if (c.line == Line::Large) {
        c.payloadSize = static_cast<std::size_t>(uniform(1500000, 3000000));
        c.blockSize = 1 << 20;
    } else {
        c.payloadSize = static_cast<std::size_t>(uniform(1, 40000));
        c.blockSize = static_cast<std::size_t>(uniform(256, 8192));
    }
    if (c.line == Line::HangsUp)
        c.hangUpAfterBytes = uniform(2, static_cast<long long>(c.payloadSize) + 1);
    c.cancelAtBytes = uniform(0, static_cast<long long>(c.payloadSize) + 1);
    c.delayUs =
        static_cast<int>(c.moment == Moment::AfterDelay ? uniform(0, 20000) : uniform(0, 3000));
    c.boxCancels = uniform(0, 1) == 1;
    c.boxDelayMs = uniform(0, 1) == 1 ? static_cast<int>(uniform(1, 15)) : 0;
    c.oldFileExists = c.line != Line::SaveFails && uniform(0, 9) < 7;
    return c;
}

// The worker's wait for the instrument. A simulator thread under a sanitizer on
// two shared cores has been seen to answer a request more than 300 ms late, which
// the worker rightly reports as a time-out; the waits leave room for that.
constexpr int CancelRunWaitMs = 1000;
constexpr int CancelRunLongWaitMs = 1500;

// One download under a random cancel, closed the way the reception window closes:
// cancel request, a short pause, Succeeded copied, worker destroyed.
void RunCancelCase(const CancelCase& c, const TempDirectory& dir) {
    const std::string file =
        c.line == Line::SaveFails ? dir / "missing/data.tlv" : dir / "data.tlv";
    fs::remove(dir / "data.tlv");
    if (c.oldFileExists)
        WriteFile(file, OldContent);

    SimulatorOptions options;
    options.header = c.line == Line::Mismatch ? 251 + c.payloadSize % 5 : 11;
    options.payload = Readings(c.payloadSize);
    options.blockSize = c.blockSize;
    options.neverAnswer = c.line == Line::NoAnswer;
    options.hangUpAfterBytes = c.hangUpAfterBytes;
    options.echoTimeoutMs = 3000;
    const std::size_t streamSize = 1 + c.payloadSize;
    // Until the worker holds this many bytes, the instrument has not sent the last
    // block: a cancel requested before that must prevent the file.
    const std::size_t lastBlockData =
        streamSize % c.blockSize == 0 ? c.blockSize : streamSize % c.blockSize;
    const auto lastBlockStart = static_cast<std::int64_t>(streamSize - lastBlockData);
    const bool mustCountBlocks = c.line == Line::Normal || c.line == Line::Large;
    // The line goes down before the end marker: never a file. Its waits are long
    // enough that a loaded machine cannot turn the hang-up into a silence; so are
    // those of a large payload, whose megabyte blocks the simulator takes a while
    // to cut under a sanitizer.
    const bool neverSucceeds = c.line == Line::HangsUp;
    const int waitMs =
        c.line == Line::HangsUp || c.line == Line::Large ? CancelRunLongWaitMs : CancelRunWaitMs;

    PtyInstrument instrument;
    ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
    const std::string port = c.line == Line::BadPort ? dir / "ttyUSB9" : instrument.SlavePath();
    if (c.line != Line::BadPort)
        instrument.Start(options);

    TThread::SetMainThread(pthread_self());
    auto worker = std::make_unique<TComTh>(true);
    TComTh* const raw = worker.get();
    worker->Request = {.PortName = port,
                       .FileName = file,
                       .Speed = 115200,
                       .LockDirectory = TestLockDirectory.Path(),
                       .WaitTimeoutMs = waitMs};
    std::vector<std::string> messages;
    int terminations = 0;
    worker->OnShowMessage = [&](const std::string& text) {
        messages.push_back(text);
        if (c.boxCancels)
            raw->SetCancelled(true);
        // Time is the case's point: the operator is slow to close the box.
        if (c.boxDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(c.boxDelayMs));
    };
    worker->OnTerminate = [&] { ++terminations; };

    bool mustFail = false;
    bool succeeded = false;
    std::chrono::milliseconds destroyTime{};
    auto closeSequence = [&] {
        raw->SetCancelled(true);
        if (mustCountBlocks && raw->ReceivedBytes.load() < lastBlockStart)
            mustFail = true;
        // The window's pause between the cancel and the read of the result,
        // shortened: time is what it models.
        std::this_thread::sleep_for(2ms);
        succeeded = raw->Succeeded;
        const auto destroyStart = Clock::now();
        worker.reset();
        destroyTime =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - destroyStart);
    };

    if (c.moment == Moment::BeforeStart) {
        raw->SetCancelled(true);
        mustFail = true;
    }
    const auto start = Clock::now();
    worker->Start();
    std::optional<Clock::time_point> instrumentDoneAt;
    // When the run was asked to end, and when the instrument had sent all it
    // ever will (a silent line or a missing port send nothing at all).
    std::optional<Clock::time_point> cancelAt;
    if (c.moment == Moment::BeforeStart)
        cancelAt = start;
    std::optional<Clock::time_point> lineQuietAt;
    if (c.line == Line::NoAnswer || c.line == Line::BadPort)
        lineQuietAt = start;
    while (worker) {
        TThread::CheckSynchronize(1);
        if (!lineQuietAt && instrument.Finished())
            lineQuietAt = Clock::now();
        bool cancelNow = false;
        switch (c.moment) {
        case Moment::AtByteCount:
            cancelNow = raw->ReceivedBytes.load() >= c.cancelAtBytes;
            break;
        case Moment::AfterDelay:
            cancelNow = Clock::now() - start >= std::chrono::microseconds(c.delayUs);
            break;
        case Moment::AfterInstrumentDone:
            if (!instrumentDoneAt && instrument.Finished()) {
                // Time is the case's point: the cancel comes this long after.
                std::this_thread::sleep_for(std::chrono::microseconds(c.delayUs));
                instrumentDoneAt = Clock::now();
            }
            cancelNow = instrumentDoneAt.has_value();
            break;
        case Moment::BeforeStart:
        case Moment::OnTerminateOnly:
            break;
        }
        if (cancelNow && !cancelAt)
            cancelAt = Clock::now();
        if (cancelNow || terminations > 0)
            closeSequence();
    }
    // The run must end soon after the cancel or after the line went quiet,
    // whichever came first. A large payload takes a while to cross the line,
    // several times longer under a sanitizer on a busy machine; that part of the
    // run is the transfer's speed, which the benchmarks measure, not a hang.
    Clock::time_point settledAt = start;
    if (lineQuietAt || cancelAt)
        settledAt = std::min(lineQuietAt.value_or(Clock::time_point::max()),
                             cancelAt.value_or(Clock::time_point::max()));
    const auto endTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settledAt);
    instrument.Stop();

    EXPECT_EQ(terminations, 1) << "OnTerminate runs exactly once";
    EXPECT_LT(endTime.count(), waitMs + 1700)
        << "the run went on too long after the cancel or the line's end";
    EXPECT_LT(destroyTime.count(), waitMs + 1000) << "destroying the worker took long";
    if (mustFail) {
        EXPECT_FALSE(succeeded) << "a cancel before the last block must prevent the file";
    }
    if (neverSucceeds) {
        EXPECT_FALSE(succeeded) << "a line that hung up gave a file";
    }
    if (succeeded) {
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(ReadFile(file) == ModelDataFile(options.payload))
            << "the file reported saved is not complete";
    } else if (c.oldFileExists) {
        EXPECT_EQ(ReadFile(file), OldContent) << "the worker reported no file but changed it";
    } else {
        EXPECT_FALSE(fs::exists(file)) << "the worker reported no file but wrote one";
    }
    const std::vector<std::string> expectedTree = fs::exists(dir / "data.tlv")
                                                      ? std::vector<std::string>{"data.tlv"}
                                                      : std::vector<std::string>{};
    EXPECT_EQ(ListTree(dir.Path()), expectedTree) << "a temporary file was left behind";

    std::set<std::string> allowed = {CancelText};
    switch (c.line) {
    case Line::Mismatch:
        allowed.insert(MismatchText);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), MismatchText), 1);
        break;
    case Line::SaveFails:
        allowed.insert(SaveFailedText(file, "No such file or directory"));
        break;
    case Line::NoAnswer:
        allowed = {TimeOutText(CancelRunWaitMs)};
        EXPECT_EQ(messages.size(), 1u);
        break;
    case Line::BadPort:
        allowed = {PortNotFoundText(dir / "ttyUSB9") + " (2)"};
        EXPECT_EQ(messages.size(), 1u);
        break;
    case Line::HangsUp:
        // Unless a cancel ended the loop first, the hang-up is reported, after the
        // cancel message when both come.
        allowed.insert(LinkLostText);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), LinkLostText) +
                      std::count(messages.begin(), messages.end(), CancelText),
                  static_cast<long>(messages.size()));
        if (!messages.empty() && messages.front() == LinkLostText) {
            EXPECT_EQ(messages.size(), 1u) << "a cancel message after the hang-up message";
        }
        EXPECT_FALSE(messages.empty()) << "a hang-up ended the download without a word";
        break;
    default:
        break;
    }
    for (const std::string& message : messages)
        EXPECT_EQ(allowed.count(message), 1u) << "unexpected message: " << message;
}

TEST(CancelAtRandom, TwoHundredMomentsNeitherHangNorLieAboutTheFile) {
    std::uint32_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("TLV_CANCEL_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    std::mt19937 random(seed);
    TempDirectory dir;
    Watchdog watchdog;
    for (int run = 0; run < 200; ++run) {
        const CancelCase c = DrawCase(random);
        const std::string what = "seed " + std::to_string(seed) + " (TLV_CANCEL_SEED), run " +
                                 std::to_string(run) + ": " + c.Describe();
        SCOPED_TRACE(what);
        watchdog.Arm(10s, what);
        RunCancelCase(c, dir);
        if (HasFailure())
            break; // one case in detail beats two hundred in a heap
    }
}

// What lets a cancel during the write keep the old file: the new content waits
// beside it until Replace(), and goes without a trace when it is dropped.
TEST(PreparedFile, ChangesNothingUntilReplacedAndLeavesNoTraceWhenDropped) {
    TempDirectory dir;
    const std::string path = dir / "data.tlv";
    WriteFile(path, OldContent);
    model::LineList lines;
    lines.SetText(u"12.5\n  13.0");
    {
        datafile::PreparedFile prepared(lines, path);
        EXPECT_EQ(ReadFile(path), OldContent);
        // The new content waits in an unnamed file of the folder, which no one
        // sees, and which a program killed now would leave nowhere.
        EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});
    }
    EXPECT_EQ(ReadFile(path), OldContent);
    EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});

    datafile::PreparedFile prepared(lines, path);
    prepared.Replace();
    EXPECT_EQ(ReadFile(path), "12.5\n  13.0\n");
    EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"data.tlv"});
}

} // namespace
