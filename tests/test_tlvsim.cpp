// tlvsim as a user runs it: a real process, its pty path on standard output,
// its report on standard error, its exit status.
#include "child_process.h"
#include "program_end.h"
#include "row_name.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

// tlvsim with these arguments; standard input is a pipe the test may write to.
ChildProcess StartTlvsim(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{TLVSIM_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildSetup setup;
    setup.input = Stream::Pipe;
    return ChildProcess(command, setup);
}

struct PayloadSourceRow {
    const char* name;
    std::vector<std::string> arguments; // "FILE" stands for a file holding the payload
    bool payloadOnStdin;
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
    EXPECT_EQ(ProgramEnd(path).Download(), "\x11" + payload);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(child.Error().find(": ok"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlvsimDownload,
    testing::Values(PayloadSourceRow{"Text", {"--payload-text", "Line one\nСтрока\n"}, false},
                    PayloadSourceRow{"File", {"FILE"}, false},
                    PayloadSourceRow{"StandardInput", {"-"}, true}),
    RowName());

TEST(Tlvsim, EchoTimeOutExitsOne) {
    ChildProcess child = StartTlvsim({"--echo-timeout-ms", "200", "--payload-text", "abc"});
    ProgramEnd program(child.ReadLine());
    ASSERT_TRUE(program.Send("1"));
    ASSERT_FALSE(program.ReadFrame().empty());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Error().find("no echo within 200 ms"), std::string::npos);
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
    ASSERT_TRUE(child.AwaitError("download 2: 1 blocks, 5 bytes sent, 1 echoes: ok"));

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
    EXPECT_NE(child.Error().find("exists"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(occupied), 7u);
}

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
        ChildProcess child(command, setup);
        EXPECT_EQ(child.Wait(), 1);
        EXPECT_NE(child.Error().find("cannot write the output: No space left on device"),
                  std::string::npos)
            << child.Error();
    }
}

} // namespace
