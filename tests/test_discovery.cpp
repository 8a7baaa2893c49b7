#include "blockserial.h"
#include "child_process.h"
#include "file_contents.h"
#include "operator_texts.h"
#include "other_users.h"
#include "port_discovery.h"
#include "port_discovery_internal.h"
#include "port_verdict_internal.h"
#include "pty_pair.h"
#include "row_name.h"
#include "system_error_text.h"
#include "temp_directory.h"
#include "wait_until.h"
#include "zombie.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> EntriesInListingOrder(const std::string& directory) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing)
        return names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// Descriptors of this process that lead to path; a port the discovery left open
// would show up here.
int OpenDescriptorsOf(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            ++count;
    }
    return count;
}

bool LineUntouched(const PtyPair& pty, const termios& before) {
    termios now{};
    ::tcgetattr(pty.Slave(), &now);
    return now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag &&
           now.c_cflag == before.c_cflag && now.c_lflag == before.c_lflag &&
           ::cfgetospeed(&now) == ::cfgetospeed(&before) && pty.ReadMaster(1, 50).empty();
}

termios SettingsOf(const PtyPair& pty) {
    termios settings{};
    ::tcgetattr(pty.Slave(), &settings);
    return settings;
}

// A device directory and a lock directory of our own, with ptys standing in for
// serial ports behind links named like device nodes.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(deviceDirectory.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(lockDirectory.c_str(), 0755), 0);
    }

    void Link(const std::string& name, const std::string& target) {
        ASSERT_EQ(::symlink(target.c_str(), (deviceDirectory + "/" + name).c_str()), 0);
    }

    std::string List() { return ListSerialPorts(deviceDirectory, lockDirectory); }

    TempDirectory temp;
    const std::string deviceDirectory = temp / "dev";
    const std::string lockDirectory = temp / "lock";
};

// Four ports, so that the listing order of the directory is unlikely to be the
// sorted order too; a sorting implementation then shows.
TEST_F(DiscoveryTest, ListsUsablePortsInDirectoryOrderAndReleasesThem) {
    PtyPair ports[4];
    const char* names[4] = {"ttyS0", "ttyUSB1", "ttyACM0", "ttyS1"};
    termios before[4];
    for (int i = 0; i < 4; ++i) {
        Link(names[i], ports[i].SlavePath());
        before[i] = PtyPair::Cook(ports[i].Slave());
    }

    std::string expected;
    for (const std::string& name : EntriesInListingOrder(deviceDirectory))
        expected += (expected.empty() ? "" : "\n") + deviceDirectory + "/" + name;

    const std::string result = List();
    EXPECT_EQ(result, expected);
    ASSERT_FALSE(result.empty());
    EXPECT_NE(result.back(), '\n');

    // Each port was let go again, with the settings it had before the probe.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(PtyPair::SameSettings(SettingsOf(ports[i]), before[i])) << names[i];
        EXPECT_EQ(OpenDescriptorsOf(ports[i].SlavePath()), 1) << "only the fixture's own";
    }
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());
}

TEST_F(DiscoveryTest, SingleUsablePortIsItsPathAlone) {
    PtyPair pty;
    Link("ttyACM0", pty.SlavePath());
    EXPECT_EQ(List(), deviceDirectory + "/ttyACM0");
}

class NonCandidateTest : public DiscoveryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NonCandidateTest, IsNeverOpened) {
    PtyPair pty;
    const termios before = SettingsOf(pty);
    Link(GetParam(), pty.SlavePath());

    EXPECT_EQ(List(), "");
    EXPECT_TRUE(LineUntouched(pty, before));
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());
}

INSTANTIATE_TEST_SUITE_P(Names, NonCandidateTest,
                         ::testing::Values("tty", "tty0", "ttys0", "ttyprintk", "ttyusb0",
                                           "ttyacm0", "cuaS0", "S0tty", "USB0"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(DiscoveryTest, DanglingLinkIsPassedOver) {
    PtyPair pty;
    Link("ttyS5", temp / "gone");
    Link("ttyUSB0", pty.SlavePath());
    EXPECT_EQ(List(), deviceDirectory + "/ttyUSB0");
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());
}

// What the lock files mean and how they are made is the serial layer's to test
// (test_blockserial); discovery keeps one case per outcome: a port with a lock
// is left out, untouched, and a lock directory that takes no lock leaves the
// port listed.
TEST_F(DiscoveryTest, LockedPortIsLeftOutWithoutBeingOpened) {
    PtyPair locked;
    PtyPair free;
    const termios before = SettingsOf(locked);
    Link("ttyUSB0", locked.SlavePath());
    Link("ttyS1", free.SlavePath());
    const std::string lockPath = lockDirectory + "/LCK..ttyUSB0";
    // A process that has ended: a lock that a stale-lock cleaner would take.
    WriteFile(lockPath, "    999999\n");

    EXPECT_EQ(List(), deviceDirectory + "/ttyS1");
    EXPECT_TRUE(LineUntouched(locked, before));
    EXPECT_EQ(ReadFile(lockPath), "    999999\n");
    EXPECT_EQ(EntriesInListingOrder(lockDirectory), std::vector<std::string>{"LCK..ttyUSB0"});
}

TEST_F(DiscoveryTest, LockDirectoryThatTakesNoLockStillListsThePort) {
    PtyPair pty;
    Link("ttyUSB0", pty.SlavePath());
    WriteFile(temp / "plain", "a file, not a directory\n");

    EXPECT_EQ(ListSerialPorts(deviceDirectory, temp / "plain/lock"), deviceDirectory + "/ttyUSB0");
    EXPECT_EQ(ReadFile(temp / "plain"), "a file, not a directory\n");
}

// A port that another instance's download (or any port object) has open is left
// out without a byte or a setting reaching it, even when its lock file is
// somewhere else or missing.
TEST_F(DiscoveryTest, PortHeldOpenByAnotherPortObjectIsLeftOutUntouched) {
    PtyPair held;
    PtyPair free;
    Link("ttyUSB0", held.SlavePath());
    Link("ttyS1", free.SlavePath());
    TBlockSerial download;
    download.LockDirectory = temp / "elsewhere";
    download.Open(deviceDirectory + "/ttyUSB0");
    ASSERT_EQ(download.LastError(), 0) << download.LastErrorDescription();
    download.Configure(115200, 8, 'N', 0, false, false);
    const termios before = SettingsOf(held);

    EXPECT_EQ(List(), deviceDirectory + "/ttyS1");
    EXPECT_TRUE(LineUntouched(held, before));
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());

    download.Close();
    EXPECT_NE(List().find(deviceDirectory + "/ttyUSB0"), std::string::npos)
        << "listed again once let go";
}

// Listings at the same moment (two users' programs, a script) each list the
// port: a probe that finds another probe at the port waits for it, a bounded
// time, instead of taking the port for used.
TEST_F(DiscoveryTest, ListingsAtTheSameMomentAllListThePort) {
    PtyPair pty;
    Link("ttyUSB0", pty.SlavePath());
    constexpr int listings = 12;
    std::vector<std::string> results(listings);
    std::vector<std::thread> threads;
    for (int i = 0; i < listings; ++i)
        threads.emplace_back([&, i] { results[i] = List(); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < listings; ++i)
        EXPECT_EQ(results[i], deviceDirectory + "/ttyUSB0") << "listing " << i;
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());
}

struct NothingUsableRow {
    const char* name;
    void (*setUp)(const std::string& deviceDirectory, const std::string& spare);
};
PRINT_ROW_BY_NAME(NothingUsableRow)

class NothingUsableTest : public DiscoveryTest,
                          public ::testing::WithParamInterface<NothingUsableRow> {};

TEST_P(NothingUsableTest, GivesTheEmptyString) {
    GetParam().setUp(deviceDirectory, temp / "spare");
    EXPECT_EQ(List(), "");
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NothingUsableTest,
    ::testing::Values(
        NothingUsableRow{"EmptyDirectory", [](const std::string&, const std::string&) {}},
        NothingUsableRow{"MissingDirectory", [](const std::string& devices,
                                                const std::string&) { ::rmdir(devices.c_str()); }},
        NothingUsableRow{"RegularFileNamedLikeAPort",
                         [](const std::string& devices, const std::string&) {
                             WriteFile(devices + "/ttyS3", "not a terminal");
                         }},
        NothingUsableRow{"DirectoryNamedLikeAPort",
                         [](const std::string& devices, const std::string&) {
                             ASSERT_EQ(::mkdir((devices + "/ttyS7").c_str(), 0755), 0);
                         }},
        NothingUsableRow{"LinkToANonTerminal",
                         [](const std::string& devices, const std::string& spare) {
                             WriteFile(spare, "");
                             ASSERT_EQ(::symlink(spare.c_str(), (devices + "/ttyAMA0").c_str()), 0);
                         }}),
    RowName());

// The verdict on a port whose lock file keeps the probe out says what the file
// names: a running holder, or why the file is stale. The probe never takes a
// port that has a lock file, so each of these is left out.
struct LockVerdictRow {
    const char* name;
    enum Owner { Init, Ended, Zombie, ThisProcess, NoId, ControlCharactersInName } owner;
    bool fourByteText = false; // "  1\n" instead of the HDB layout
};
PRINT_ROW_BY_NAME(LockVerdictRow)

class LockVerdictTest : public DiscoveryTest, public ::testing::WithParamInterface<LockVerdictRow> {
protected:
    void TearDown() override {
        if (named_ > 0) {
            ::kill(named_, SIGKILL);
            ::waitpid(named_, nullptr, 0);
        }
    }

    // A running child whose process name holds an escape sequence and a bell.
    pid_t StartNamedChild() {
        named_ = ::fork();
        if (named_ == 0) {
            ::prctl(PR_SET_NAME, "evil\x1b[2J\x07", 0, 0, 0);
            for (;;)
                ::pause();
        }
        const std::string comm = "/proc/" + std::to_string(named_) + "/comm";
        WaitUntil([&] { return ReadFile(comm) == "evil\x1b[2J\x07\n"; });
        return named_;
    }

    std::unique_ptr<Zombie> zombie_;
    pid_t named_ = -1;
};

TEST_P(LockVerdictTest, SaysWhatTheLockFileNames) {
    const LockVerdictRow& row = GetParam();
    PtyPair pty;
    Link("ttyUSB0", pty.SlavePath());
    const std::string port = deviceDirectory + "/ttyUSB0";
    pid_t pid = 0;
    std::string expected;
    const std::string stale = ", оставлен как есть: удалите его, если порт свободен";
    switch (row.owner) {
    case LockVerdictRow::Init: {
        pid = 1;
        std::string name = ReadFile("/proc/1/comm");
        name.pop_back();
        expected = port + ": занят, файл блокировки держит программа (PID 1, " + name + ")";
        break;
    }
    case LockVerdictRow::Ended:
        pid = 99999999;
        expected = port + ": старый файл блокировки (PID 99999999 не работает)" + stale;
        break;
    case LockVerdictRow::Zombie:
        zombie_ = std::make_unique<Zombie>();
        pid = zombie_->Pid();
        expected =
            port + ": старый файл блокировки (PID " + std::to_string(pid) + " не работает)" + stale;
        break;
    case LockVerdictRow::ThisProcess:
        pid = ::getpid();
        expected = port + ": старый файл блокировки (PID " + std::to_string(pid) +
                   " — номер этой программы, файл оставлен прежним процессом)" + stale;
        break;
    case LockVerdictRow::ControlCharactersInName:
        pid = StartNamedChild();
        expected = port + ": занят, файл блокировки держит программа (PID " + std::to_string(pid) +
                   ", evil\\x1b[2J\\x07)";
        break;
    case LockVerdictRow::NoId:
        expected = port + ": старый файл блокировки (без номера процесса)" + stale;
        break;
    }
    const std::string lockPath =
        lockDirectory + "/LCK.." + pty.SlavePath().substr(pty.SlavePath().rfind('/') + 1);
    char hdb[16];
    std::snprintf(hdb, sizeof hdb, "%10d\n", static_cast<int>(pid));
    const std::string bytes = row.owner == LockVerdictRow::NoId ? std::string()
                              : row.fourByteText                ? std::string("  1\n")
                                                                : std::string(hdb);
    WriteFile(lockPath, bytes);

    const PortSurvey survey = SurveySerialPorts(deviceDirectory, lockDirectory);
    ASSERT_EQ(survey.candidates.size(), 1u);
    EXPECT_EQ(DescribeVerdict(survey.candidates[0]), expected);
    EXPECT_EQ(ReadFile(lockPath), bytes) << "the lock file was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockVerdictTest,
    ::testing::Values(LockVerdictRow{"FourByteTextOfARunningProcess", LockVerdictRow::Init, true},
                      LockVerdictRow{"ProcessThatHasEnded", LockVerdictRow::Ended},
                      LockVerdictRow{"Zombie", LockVerdictRow::Zombie},
                      LockVerdictRow{"ThisProcessFromAnEarlierLife", LockVerdictRow::ThisProcess},
                      LockVerdictRow{"NoProcessId", LockVerdictRow::NoId},
                      LockVerdictRow{"HolderWithControlCharactersInItsName",
                                     LockVerdictRow::ControlCharactersInName}),
    RowName());

// A refusal for lack of rights is described by what really stands in the way,
// looked at as the user nobody with the groups of the row.
struct AccessVerdictRow {
    const char* name;
    bool nodeInDialout; // else in nogroup
    mode_t mode;
    bool nobodyInDialout;         // dialout as a supplementary group
    bool dialoutInPlaceOfNogroup; // the process's group; the database still says nogroup
    const char* verdict;          // after "<port>: нет доступа: "
};
PRINT_ROW_BY_NAME(AccessVerdictRow)

class AccessVerdictTest : public DiscoveryTest,
                          public ::testing::WithParamInterface<AccessVerdictRow> {};

TEST_P(AccessVerdictTest, SaysWhatKeepsTheUserOut) {
    const AccessVerdictRow& row = GetParam();
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const group* dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    PtyPair pty;
    ASSERT_EQ(::chown(pty.SlavePath().c_str(), 0, row.nodeInDialout ? dialout->gr_gid : NobodyId),
              0);
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), row.mode), 0);
    Link("ttyUSB0", pty.SlavePath());
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(deviceDirectory.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(lockDirectory.c_str(), 0777), 0);

    const auto report = RunInChild([&]() -> ChildReport {
        const gid_t primary = row.dialoutInPlaceOfNogroup ? dialout->gr_gid : NobodyId;
        std::vector<gid_t> supplementary;
        if (row.nobodyInDialout)
            supplementary.push_back(dialout->gr_gid);
        if (!BecomeNobodyInGroups(primary, supplementary))
            return ChildReport::Skipped("cannot become nobody");
        std::vector<std::string> lines;
        for (const PortCandidate& candidate :
             SurveySerialPorts(deviceDirectory, lockDirectory).candidates)
            lines.push_back(DescribeVerdict(candidate));
        return ChildReport::With({}, {{"verdicts", lines}});
    });
    ASSERT_TRUE(report) << "the child did not end normally";
    ASSERT_EQ(report->skip, "");
    EXPECT_EQ(report->List("verdicts"),
              std::vector<std::string>{deviceDirectory + "/ttyUSB0: нет доступа: " + row.verdict});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccessVerdictTest,
    ::testing::Values(
        AccessVerdictRow{"NotInTheNodesGroup", true, 0660, false, false,
                         "узел принадлежит группе «dialout», пользователь в неё не входит"},
        // In the group all along: the mode shuts the group out.
        AccessVerdictRow{"NodeClosedToTheUsersGroup", true, 0600, true, false,
                         "права узла (0600) не дают доступа группе «dialout», в которую "
                         "пользователь входит"},
        AccessVerdictRow{"NodeClosedToAGroupTheUserIsNotIn", true, 0600, false, false,
                         "права узла (0600) не дают доступа группе «dialout»"},
        AccessVerdictRow{"AddedToTheGroupAfterLoggingIn", false, 0660, false, true,
                         "пользователь добавлен в группу «nogroup», но ещё не вошёл в систему "
                         "заново"}),
    RowName());

// A character device that is there and whose open answers ENOENT (a ptmx node
// away from its devpts) has not vanished: the probe failed, for the system's
// reason. Only a link to a node that is gone has.
TEST_F(DiscoveryTest, NodeWhoseOpenSaysNoSuchFileIsAFailedProbeNotAVanishedOne) {
    if (const std::string why = CannotMakeDeviceNodes(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(::mknod((deviceDirectory + "/ttyS9").c_str(), S_IFCHR | 0666, makedev(5, 2)), 0);
    Link("ttyS4", temp / "gone");
    std::vector<std::string> lines;
    for (const PortCandidate& candidate :
         SurveySerialPorts(deviceDirectory, lockDirectory).candidates)
        lines.push_back(DescribeVerdict(candidate));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  deviceDirectory + "/ttyS4: ссылка ведёт на узел, которого нет",
                  deviceDirectory + "/ttyS9: проверка не удалась: " + SystemErrorText(ENOENT),
              }));
}

TEST(JudgeProbeError, ENOENTIsVanishedOnlyForALinkToANodeThatWent) {
    const struct {
        const char* name;
        bool isLink;
        bool targetThere;
        PortVerdict verdict;
    } rows[] = {
        {"link to a node that went", true, false, PortVerdict::Vanished},
        {"link to a node still there", true, true, PortVerdict::ProbeFailed},
        {"node itself", false, true, PortVerdict::ProbeFailed},
        {"nothing at the path", false, false, PortVerdict::Missing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(JudgeProbeError(ENOENT, true, row.isLink, row.targetThere), row.verdict);
    }
}

// Device names are whatever the folder holds: in a verdict, which is one line,
// a control character is written as an escape, never raw.
TEST_F(DiscoveryTest, VerdictsHoldNamesEscaped) {
    PtyPair red, split, slash;
    Link("ttyS\x1b[31m", red.SlavePath());
    Link("ttyUSB\n1", split.SlavePath());
    Link("ttyS\\x1b", slash.SlavePath());
    std::vector<std::string> lines;
    for (const PortCandidate& candidate :
         SurveySerialPorts(deviceDirectory, lockDirectory).candidates)
        lines.push_back(DescribeVerdict(candidate));
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        deviceDirectory + "/ttyS\\x1b[31m: в списке",
        deviceDirectory + "/ttyUSB\\n1: в списке",
        deviceDirectory + "/ttyS\\\\x1b: в списке",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// The sentences are patterns with named places; a name that looks like one of
// them is a name, written as it is, never filled in.
TEST(DescribeVerdict, NamesThatLookLikeThePatternsPlacesStayAsTheyAre) {
    PortCandidate busy;
    busy.path = "/dev/ttyUSB{error}";
    busy.verdict = PortVerdict::Busy;
    busy.error = EBUSY;
    busy.holder = {4321, "{port}{holder}"};
    PortCandidate closed;
    closed.path = "/dev/ttyS{access}";
    closed.verdict = PortVerdict::NoAccess;
    closed.error = EACCES;
    closed.access.known = true;
    closed.access.mode = 0600;
    closed.access.group = "{mode}";
    EXPECT_EQ(DescribeVerdict(busy),
              "/dev/ttyUSB{error}: занят другой программой (PID 4321, {port}{holder})");
    EXPECT_EQ(DescribeVerdict(closed),
              "/dev/ttyS{access}: нет доступа: права узла (0600) не дают доступа группе «{mode}»");
}

} // namespace

namespace {

// Waits up to a second for the watch's descriptor to become readable.
bool Readable(const DeviceFolderWatch& watch) {
    pollfd ready{watch.Descriptor(), POLLIN, 0};
    return ::poll(&ready, 1, 1000) == 1;
}

std::string Describe(const std::vector<DeviceFolderWatch::Change>& changes) {
    std::string text;
    for (const auto& change : changes)
        text += (text.empty() ? "" : " ") + std::string(change.gone ? "-" : "+") + change.name;
    return text;
}

} // namespace

// What the watch reports of the folder, in the order it happened: candidates
// that appear, change mode, are renamed or go; entries no port can be named
// like are left out.
TEST_F(DiscoveryTest, FolderWatchReportsCandidatesThatComeChangeAndGo) {
    DeviceFolderWatch watch(deviceDirectory);
    ASSERT_GE(watch.Descriptor(), 0) << SystemErrorText(watch.Error());
    bool overflowed = true;
    EXPECT_TRUE(watch.ReadChanges(overflowed).empty()) << "nothing happened yet";
    EXPECT_FALSE(overflowed);

    PtyPair pty;
    Link("ttyUSB0", pty.SlavePath());
    Link("tty0", pty.SlavePath());
    WriteFile(deviceDirectory + "/ttyS4", "");
    ASSERT_EQ(::chmod((deviceDirectory + "/ttyS4").c_str(), 0600), 0);
    ASSERT_EQ(::rename((deviceDirectory + "/ttyS4").c_str(), (deviceDirectory + "/ttyS5").c_str()),
              0);
    ASSERT_EQ(::unlink((deviceDirectory + "/ttyUSB0").c_str()), 0);
    // A folder that the device manager makes is no port's entry either way,
    // but a name like a port's is reported; the survey then says what it is.
    ASSERT_EQ(::mkdir((deviceDirectory + "/serial").c_str(), 0755), 0);
    ASSERT_TRUE(Readable(watch));
    EXPECT_EQ(Describe(watch.ReadChanges(overflowed)),
              "+ttyUSB0 +ttyS4 +ttyS4 -ttyS4 +ttyS5 -ttyUSB0");
    EXPECT_FALSE(overflowed);
    EXPECT_TRUE(watch.ReadChanges(overflowed).empty()) << "every change is read once";
}

TEST_F(DiscoveryTest, FolderWatchOfAFolderThatCannotBeWatchedSaysWhy) {
    WriteFile(temp / "file", "");
    const struct {
        const char* name;
        std::string path;
        int error;
    } rows[] = {
        {"missing", temp / "missing", ENOENT},
        {"a file", temp / "file", ENOTDIR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceFolderWatch watch(row.path);
        EXPECT_EQ(watch.Descriptor(), -1);
        EXPECT_EQ(watch.Error(), row.error);
        bool overflowed = true;
        EXPECT_TRUE(watch.ReadChanges(overflowed).empty());
        EXPECT_FALSE(overflowed);
    }
}

// One entry surveyed alone gets the verdict the whole survey gives it, under
// its lock file, which it leaves behind as it found it.
TEST_F(DiscoveryTest, OnePortSurveyedAloneAsInTheWholeSurvey) {
    PtyPair usable;
    Link("ttyUSB0", usable.SlavePath());
    Link("ttyUSB1", temp / "gone");
    WriteFile(deviceDirectory + "/ttyS0", "no device");
    const PortSurvey whole = SurveySerialPorts(deviceDirectory, lockDirectory);
    ASSERT_EQ(whole.candidates.size(), 3u);
    for (const PortCandidate& expected : whole.candidates) {
        const std::string name = expected.path.substr(deviceDirectory.size() + 1);
        SCOPED_TRACE(name);
        const PortCandidate alone = SurveyOnePort(deviceDirectory, name, lockDirectory);
        EXPECT_EQ(alone.path, expected.path);
        EXPECT_EQ(alone.verdict, expected.verdict);
        EXPECT_EQ(alone.error, expected.error);
    }
    EXPECT_EQ(SurveyOnePort(deviceDirectory, "ttyUSB0", lockDirectory).verdict,
              PortVerdict::Listed);
    EXPECT_TRUE(EntriesInListingOrder(lockDirectory).empty());
}

TEST(PortCandidateName, AsTheSurveyPicksThem) {
    const struct {
        const char* name;
        bool candidate;
    } rows[] = {
        {"ttyS0", true}, {"ttyUSB0", true},    {"ttyACM3", true}, {"ttyAMA0", true},
        {"tty0", false}, {"ttys0", false},     {"ptyS0", false},  {"USB0", false},
        {"tty", false},  {"ttyprintk", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsPortCandidateName(row.name), row.candidate) << row.name;
}
