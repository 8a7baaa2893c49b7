// The system's error texts at the end of the worker's messages come in the
// operator's language: glibc translates them when the locale is Russian and its
// translations (Debian's libc-l10n) are installed.
#include "child_process.h"
#include "row_name.h"
#include "simulator.h"
#include "temp_directory.h"
#include "test_locale.h"
#include "worker_run.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct MessageRow {
    const char* name;
    bool instrumentAnswers; // false: the port is a folder (a failure the system describes)
    const char* fileName;   // relative to the test's folder
    const char* expectedEnd;
};

PRINT_ROW_BY_NAME(MessageRow)

// Runs one worker in ru_RU.UTF-8 in a child process and reports its messages;
// skipped when no Russian locale can be had.
std::optional<ChildReport> MessagesInRussian(const MessageRow& row, const TempDirectory& dir) {
    return RunInChild([&]() -> ChildReport {
        TestLocale locale;
        if (!locale.Activate("ru_RU.UTF-8"))
            return ChildReport::Skipped("no Russian locale");
        PtyInstrument instrument;
        std::string port = dir / "ttyUSB9";
        if (!row.instrumentAnswers)
            std::filesystem::create_directory(port);
        if (row.instrumentAnswers) {
            SimulatorOptions options;
            options.payload = "12.5\r\n";
            instrument.Start(options);
            port = instrument.SlavePath();
        }
        ChildReport report;
        const WorkerOutcome outcome = RunWorker({port, dir / row.fileName});
        report.lists["messages"] = outcome.messages;
        instrument.Stop();
        return report;
    });
}

class SystemErrorText : public ::testing::TestWithParam<MessageRow> {};

TEST_P(SystemErrorText, ComesInTheOperatorsLanguage) {
    const MessageRow& row = GetParam();
    TempDirectory dir;
    const auto report = MessagesInRussian(row, dir);
    ASSERT_TRUE(report) << "the worker's child process failed";
    if (!report->skip.empty())
        GTEST_SKIP() << "no Russian locale can be had here";
    const std::vector<std::string> messages = report->List("messages");
    ASSERT_GE(messages.size(), 1u) << "no message";
    const std::string& message = messages[0];
    const std::string end = row.expectedEnd;
    EXPECT_TRUE(message.size() >= end.size() &&
                message.compare(message.size() - end.size(), end.size(), end) == 0)
        << "the message reads \"" << message << "\", expected it to end with \"" << end
        << "\" (glibc's Russian texts come with libc-l10n)";
}

INSTANTIATE_TEST_SUITE_P(
    Worker, SystemErrorText,
    ::testing::Values(MessageRow{"PortThatCannotBeOpened", false, "data.tlv", "Это каталог (21)"},
                      MessageRow{"SaveIntoAMissingFolder", true, "missing/data.tlv",
                                 "\nНет такого файла или каталога"}),
    RowName());

} // namespace
