// tlvsim as a user runs it: a real process, its pty path on standard output,
// its report on standard error, its exit status.
#include "child_process.h"
#include "other_users.h"
#include "program_end.h"
#include "row_name.h"
#include "system_error_text.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// tlvsim with these arguments; standard input is a pipe the test may write to.
// The system's texts in its messages are English whatever the test's locale.
ChildProcess StartTlvsim(const std::vector<std::string>& arguments,
                         std::vector<std::string> environment = {}) {
    std::vector<std::string> command{TLVSIM_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildSetup setup;
    setup.input = Stream::Pipe;
    setup.environment = std::move(environment);
    setup.environment.push_back("LC_ALL=C");
    return ChildProcess(command, setup);
}

struct PayloadSourceRow {
    const char* name;
    std::vector<std::string> arguments; // "FILE" stands for a file holding the payload
    bool payloadOnStdin;
    // What goes on the line after the header byte; the file and standard input
    // are sent as they are.
    std::string sent = "Line one\nСтрока\n";
};

PRINT_ROW_BY_NAME(PayloadSourceRow)

class TlvsimDownload : public testing::TestWithParam<PayloadSourceRow> {};

TEST_P(TlvsimDownload, ServesOneDownloadAndExitsZero) {
    const PayloadSourceRow& row = GetParam();
    const std::string payload = "Line one\nСтрока\n";
    TempDirectory directory;
    const std::string file = directory / "payload.txt";
    std::ofstream(file, std::ios::binary) << payload;

    std::vector<std::string> arguments{"--block-size", "5", "--header", "17"};
    for (const auto& argument : row.arguments)
        arguments.push_back(argument == "FILE" ? file : argument);
    ChildProcess child = StartTlvsim(arguments);
    if (row.payloadOnStdin)
        child.WriteInput(payload);

    const std::string path = child.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(ProgramEnd(path).Download(), "\x11" + row.sent);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(child.Error().find(": готово"), std::string::npos) << child.Error();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlvsimDownload,
    testing::Values(
        // Typed text goes out in the instrument's code page, Windows-1251.
        PayloadSourceRow{"Text",
                         {"--payload-text", "Line one\nСтрока\n"},
                         false,
                         "Line one\n\xD1\xF2\xF0\xEE\xEA\xE0\n"},
        PayloadSourceRow{"CyrillicText",
                         {"--payload-text", "Замер 12,5\r\nЁж ёж №7 «х» — €\r\n"},
                         false,
                         "\xC7\xE0\xEC\xE5\xF0 12,5\r\n\xA8\xE6 \xB8\xE6 \xB9"
                         "7 \xAB\xF5\xBB "
                         "\x97 \x88\r\n"},
        PayloadSourceRow{"File", {"FILE"}, false}, PayloadSourceRow{"StandardInput", {"-"}, true}),
    RowName());

TEST(Tlvsim, EchoTimeOutExitsOne) {
    ChildProcess child = StartTlvsim({"--echo-timeout-ms", "200", "--payload-text", "abc"});
    ProgramEnd program(child.ReadLine());
    ASSERT_TRUE(program.Send("1"));
    ASSERT_FALSE(program.ReadFrame().empty());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Error().find("нет эха 200 мс после блока 1"), std::string::npos)
        << child.Error();
}

TEST(Tlvsim, TerminateEndsTheLoopAndRemovesTheLink) {
    TempDirectory directory;
    const std::string link = directory / "ttyTLV";
    ChildProcess child = StartTlvsim({"--loop", "--link", link, "--payload-text", "abc"});
    const std::string path = child.ReadLine();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
    EXPECT_EQ(ProgramEnd(link).Download(), std::string(1, '\0') + "abc");
    EXPECT_EQ(ProgramEnd(link).Download(), std::string(1, '\0') + "abc");
    // Signalled only once the last echo has been taken: a download cut short
    // would rightly count as a failure.
    ASSERT_TRUE(child.AwaitError("загрузка 2: 1 блок (5 байт), 1 эхо-ответ: готово"));

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(Tlvsim, RefusesToReplaceAnExistingLinkPath) {
    TempDirectory directory;
    const std::string occupied = directory / "occupied";
    std::ofstream(occupied) << "keep me";
    ChildProcess child = StartTlvsim({"--link", occupied, "--payload-text", "abc"});
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_NE(child.Error().find("уже существует"), std::string::npos) << child.Error();
    EXPECT_EQ(std::filesystem::file_size(occupied), 7u);
}

// An empty stdoutMentions or stderrMentions sets no condition, since find("") succeeds at position
// 0 in every string. It does not demand that the stream stay silent.
struct ArgumentsRow {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* stdoutMentions;
    const char* stderrMentions;
};

PRINT_ROW_BY_NAME(ArgumentsRow)

class TlvsimArguments : public testing::TestWithParam<ArgumentsRow> {};

TEST_P(TlvsimArguments, ExitStatusAndText) {
    const ArgumentsRow& row = GetParam();
    ChildProcess child = StartTlvsim(row.arguments);
    EXPECT_EQ(child.Wait(), row.exitStatus);
    const std::string& out = child.Output();
    const std::string& err = child.Error();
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
        ArgumentsRow{"UnreadableFile", {"/nonexistent/payload"}, 2, "", "cannot read"},
        ArgumentsRow{"FolderAsPayload", {"/"}, 2, "", "cannot read the payload file /: Is a"},
        // No link would be made, and nothing said.
        ArgumentsRow{
            "EmptyLink", {"--link", "", "--payload-text", "x"}, 2, "", "--link needs a path"},
        // Text that the instrument's code page cannot carry is refused, not
        // sent in another encoding.
        ArgumentsRow{"TextOutsideTheCodePage",
                     {"--payload-text", "12,5 ☃"},
                     2,
                     "",
                     "'☃' (U+2603 has no Windows-1251 code)"},
        ArgumentsRow{"TextThatIsNotUtf8",
                     {"--payload-text", "12,5 \xCF\xF0"},
                     2,
                     "",
                     "byte 0xCF at offset 5 is not UTF-8 text"},
        ArgumentsRow{"UndefinedByteOfTheCodePage",
                     {"--payload-text", "\xC2\x98"},
                     2,
                     "",
                     "'\\xc2\\x98' (U+0098 has no Windows-1251 code)"},
        // The last of a repeated option would win silently.
        ArgumentsRow{"RepeatedValue",
                     {"--header", "1", "--header", "2", "--payload-text", "x"},
                     2,
                     "",
                     "--header given twice"},
        ArgumentsRow{"RepeatedFlag",
                     {"--loop", "--payload-text", "x", "--loop"},
                     2,
                     "",
                     "--loop given twice"},
        // The command-line user has no refresh button to press.
        ArgumentsRow{"MissingDevice",
                     {"--device", "/nonexistent/ttyUSB9", "--payload-text", "x"},
                     1,
                     "",
                     "tlvsim: Порт /nonexistent/ttyUSB9 не найден: подключите адаптер и проверьте "
                     "путь (порты показывает tlvload-cli --list) (2)\n"},
        ArgumentsRow{"SpeedWithoutDevice",
                     {"--speed", "9600", "--payload-text", "x"},
                     2,
                     "",
                     "--speed makes sense only with --device"}),
    RowName());

// What tlvsim prints must arrive: the help, the version, the pty's path that a
// script reads to connect. A full disk is a failure, as in tlvload-cli.
TEST(Tlvsim, OutputThatCannotBeWrittenExitsOne) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--version"}, {"--payload-text", "x"}}) {
        SCOPED_TRACE(arguments.front());
        std::vector<std::string> command{TLVSIM_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildSetup setup;
        setup.output = Stream::File;
        setup.file = "/dev/full";
        setup.environment = {"LC_ALL=C"};
        ChildProcess child(command, setup);
        EXPECT_EQ(child.Wait(), 1);
        EXPECT_NE(child.Error().find("cannot write the output: No space left on device"),
                  std::string::npos)
            << child.Error();
    }
}

// Without the end marker the instrument simply falls silent after the last
// block: the line stays open, so that the receiver ends on its silence and not
// on a hang-up, until the simulator is ended.
TEST(Tlvsim, NoEndMarkerKeepsTheLineOpenAndSilent) {
    ChildProcess child = StartTlvsim({"--no-end", "--block-size", "2", "--payload-text", "abc"});
    ProgramEnd program(child.ReadLine());
    ASSERT_TRUE(program.Send("1"));
    // The header byte 0 leads the first frame: string literals, so that it stays.
    for (const std::string& expected : {"\0a^"s, "bc^"s}) {
        ASSERT_EQ(expected.size(), 3u);
        const std::string frame = program.ReadFrame();
        ASSERT_EQ(frame, expected);
        ASSERT_TRUE(program.Send("^"));
    }
    ASSERT_TRUE(child.AwaitError("линия открыта и молчит")) << child.Error();
    EXPECT_EQ(program.ReadFor(500), "");
    EXPECT_FALSE(program.LastEvents() & POLLHUP) << "the line was hung up";
    EXPECT_TRUE(child.Running());

    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 0) << child.Error();
    EXPECT_NE(child.Error().find("загрузка 1: 2 блока (6 байт), 2 эхо-ответа: готово"),
              std::string::npos)
        << child.Error();
}

// Whoever sets up a training session learns at start whether the desktop
// program's port list will show the simulator, and why not.
TEST(Tlvsim, SaysWhetherTheDesktopProgramListsIt) {
    TempDirectory directory;
    const struct {
        const char* name;
        std::string link; // empty: no --link
        std::string says;
    } rows[] = {
        {"no link", "",
         "не покажет этот псевдотерминал в списке портов: она ищет порты только в "
         "/dev (для неё: sudo tlvsim --link /dev/ttyUSB7"},
        {"link outside /dev", directory / "ttyUSB7",
         "не покажет ссылку " + (directory / "ttyUSB7") +
             " в списке портов: она ищет порты только в /dev"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments{"--never-answer", "--payload-text", "x"};
        if (!row.link.empty())
            arguments.insert(arguments.end(), {"--link", row.link});
        ChildProcess child = StartTlvsim(arguments);
        ASSERT_FALSE(child.ReadLine().empty()) << child.Error();
        EXPECT_TRUE(child.AwaitError(row.says)) << child.Error();
        child.Signal(SIGTERM);
        child.Wait();
    }
}

// A link in a folder the user may not write to (as /dev is to anyone but root)
// is refused with the reason, and nothing is served.
TEST(Tlvsim, LinkItMayNotMakeIsRefusedWithTheReason) {
#ifdef TLV_EMULATOR
    GTEST_SKIP() << "runs a copy of the program as another user, which the emulator's wrapper "
                    "does not allow";
#else
    if (const std::string why = CannotLeaveRoot(); !why.empty())
        GTEST_SKIP() << why;
    TempDirectory directory;
    const std::string folder = directory / "closed";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(TLVSIM_PATH, folder + "/tlvsim");
    // Read-only even to its owner; root runs the program as nobody.
    ASSERT_EQ(::chmod(directory.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const std::string link = folder + "/ttyUSB7";
    ChildSetup setup;
    setup.asNobody = true;
    setup.environment = {"LC_ALL=C"};
    ChildProcess child({folder + "/tlvsim", "--link", link, "--payload-text", "x"}, setup);
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_EQ(child.Output(), "") << "no path to connect to";
    EXPECT_NE(child.Error().find("tlvsim: не удалось создать ссылку: symlink " + link +
                                 ": Permission denied; нет права создавать файлы в папке " +
                                 folder + "\n"),
              std::string::npos)
        << child.Error();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
#endif
}

// Run through sudo or pkexec by root, the simulator hands its pty to the user
// who ran it: the desktop program lists only ports its user may open.
TEST(Tlvsim, ThroughSudoThePtyBelongsToTheUserWhoRanIt) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        SCOPED_TRACE(variable);
        ChildProcess child = StartTlvsim({"--never-answer", "--payload-text", "x"},
                                         {std::string(variable) + "=" + std::to_string(NobodyId)});
        const std::string path = child.ReadLine();
        ASSERT_FALSE(path.empty()) << child.Error();
        struct stat node {};
        ASSERT_EQ(::stat(path.c_str(), &node), 0);
        EXPECT_EQ(node.st_uid, NobodyId);
        child.Signal(SIGTERM);
        child.Wait();
    }
}

#ifndef TLV_EMULATOR
// Lays a /dev of its own over the machine's, in this process's private mounts,
// built in the empty folder given: /dev/null, and a pseudo-terminal instance
// of its own (/dev/pts, /dev/ptmx). Nothing of the machine's /dev is seen, so
// no port search can reach its ports.
bool LayOutPrivateDeviceFolder(const std::string& folder, std::string& error) {
    auto fail = [&](const char* step) {
        error = std::string(step) + ": " + SystemErrorText(errno);
        return false;
    };
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=755") != 0)
        return fail("mount tmpfs");
    const std::string null = folder + "/null";
    const int made = ::open(null.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (made < 0)
        return fail("create null");
    ::close(made);
    if (::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail("bind /dev/null");
    const std::string pts = folder + "/pts";
    if (::mkdir(pts.c_str(), 0755) != 0 ||
        ::mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=620") != 0)
        return fail("mount devpts");
    if (::symlink("pts/ptmx", (folder + "/ptmx").c_str()) != 0)
        return fail("symlink ptmx");
    if (::mount(folder.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("bind over /dev");
    return true;
}
#endif

// The documented way to train on the desktop program, end to end: started
// through sudo with a link in /dev, the simulator says the link will be
// listed, and the port search that the desktop program runs (here through
// tlvload-cli --list, as the user who ran sudo) does list it.
TEST(Tlvsim, ThroughSudoItsLinkInDevIsListedForThatUser) {
#ifdef TLV_EMULATOR
    GTEST_SKIP() << "runs a copy of tlvload-cli as another user, which the emulator's wrapper "
                    "does not allow";
#else
    TempDirectory directory;
    const std::string shared = directory / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::copy_file(TLVLOAD_CLI_PATH, shared + "/tlvload-cli");
    const std::string locks = directory / "locks";
    std::filesystem::create_directory(locks);
    const std::string devices = directory / "dev";
    std::filesystem::create_directory(devices);
    ASSERT_EQ(::chmod(directory.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locks.c_str(), 01777), 0);

    const std::optional<ChildReport> report = RunInChild([&]() -> ChildReport {
        if (const std::string why = CannotActAsOtherUsers(); !why.empty())
            return ChildReport::Skipped(why);
        if (!UsePrivateMounts())
            return ChildReport::Skipped("no private mounts here");
        std::string error;
        if (!LayOutPrivateDeviceFolder(devices, error))
            return ChildReport::Skipped("no private /dev here: " + error);
        ChildSetup simulatorSetup;
        simulatorSetup.environment = {"SUDO_UID=" + std::to_string(NobodyId), "LC_ALL=C"};
        ChildProcess simulator(
            {TLVSIM_PATH, "--link", "/dev/ttyUSB7", "--loop", "--payload-text", "12.5\r\n"},
            simulatorSetup);
        if (simulator.ReadLine().empty())
            return ChildReport::With({{"said", simulator.Error()}});
        simulator.AwaitError("(F5");
        ChildSetup asNobody;
        asNobody.asNobody = true;
        ChildProcess list({shared + "/tlvload-cli", "--list", "--lock-dir", locks}, asNobody);
        list.Wait();
        ChildReport found = ChildReport::With(
            {{"said", simulator.Error()}, {"listed", list.Output() + list.Error()}});
        simulator.Signal(SIGTERM);
        simulator.Wait();
        return found;
    });
    ASSERT_TRUE(report) << "the child failed";
    if (!report->skip.empty())
        GTEST_SKIP() << report->skip;
    EXPECT_NE(report->Field("said").find("ссылка /dev/ttyUSB7 появится в списке портов "
                                         "программы tlvload пользователя nobody"),
              std::string::npos)
        << report->Field("said");
    EXPECT_EQ(report->Field("listed"), "/dev/ttyUSB7\n");
#endif
}

} // namespace
