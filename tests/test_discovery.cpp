#include "blockserial.h"
#include "file_contents.h"
#include "port_discovery.h"
#include "pty_pair.h"
#include "row_name.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
                             ::mkdir((devices + "/ttyS7").c_str(), 0755);
                         }},
        NothingUsableRow{"LinkToANonTerminal",
                         [](const std::string& devices, const std::string& spare) {
                             WriteFile(spare, "");
                             ::symlink(spare.c_str(), (devices + "/ttyAMA0").c_str());
                         }}),
    RowName());

} // namespace
