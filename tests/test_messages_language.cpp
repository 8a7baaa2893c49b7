// The operator's texts: the system's error texts at the end of the worker's
// messages come in the operator's language (glibc translates them when the
// locale is Russian and its translations, Debian's libc-l10n, are installed),
// and names put into a text can neither act on a terminal nor split a line.
#include "child_process.h"
#include "operator_texts.h"
#include "row_name.h"
#include "simulator.h"
#include "temp_directory.h"
#include "test_locale.h"
#include "worker_run.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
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

// Every byte that could act on a terminal or split a line comes out as an
// escape; text, Cyrillic included, stays as it is; and a backslash of the name
// is doubled, so that no name can pass for the escape of another.
TEST(EscapeControlCharacters, LeavesNothingThatActsOnATerminal) {
    const struct {
        const char* name;
        std::string text;
        std::string escaped;
    } rows[] = {
        {"plain path", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"Cyrillic", "Порт «ttyS0»", "Порт «ttyS0»"},
        {"escape sequence", "ttyS\x1b[2J", "ttyS\\x1b[2J"},
        {"line feed, carriage return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"bell and the other C0 controls", std::string("\x07\x01\x00", 3), "\\x07\\x01\\x00"},
        {"delete", "x\x7fy", "x\\x7fy"},
        {"backslash", "tty\\x1b", "tty\\\\x1b"},
        {"C1 control CSI in UTF-8",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},
        {"no-break space after the C1 range", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"lone C1 byte, not UTF-8",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"cut sequence at the end", "ttyS\xd0", "ttyS\\xd0"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"four-byte character", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EscapeControlCharacters(row.text), row.escaped);
    }
}

// Two different names never give the same escaped text: the escapes of one
// cannot be spelled by the plain characters of another.
TEST(EscapeControlCharacters, KeepsDifferentNamesApart) {
    const std::string names[] = {"\x1b", "\\x1b", "\\\\x1b", "\n", "\\n", "\\", "\\\\"};
    std::vector<std::string> escaped;
    for (const std::string& name : names)
        escaped.push_back(EscapeControlCharacters(name));
    std::sort(escaped.begin(), escaped.end());
    EXPECT_EQ(std::adjacent_find(escaped.begin(), escaped.end()), escaped.end());
}

} // namespace
