// The system's error texts at the end of the worker's messages come in the
// operator's language: glibc translates them when the locale is Russian and its
// translations (Debian's libc-l10n) are installed.
#include "simulator.h"
#include "test_locale.h"
#include "thcom_unit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int Skipped = 77;

struct MessageRow {
    const char* name;
    bool instrumentAnswers; // false: the port does not exist
    const char* fileName;   // relative to the test's folder
    const char* expectedEnd;
};

void PrintTo(const MessageRow& row, std::ostream* out) {
    *out << row.name;
}

// Runs one worker in ru_RU.UTF-8 in a child process and returns its messages,
// one per line of the result; or nothing when no Russian locale can be had.
bool MessagesInRussian(const MessageRow& row, const fs::path& dir, std::string& messages) {
    int channel[2];
    if (::pipe(channel) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(channel[0]);
        TestLocale locale;
        if (!locale.Activate("ru_RU.UTF-8"))
            ::_exit(Skipped);
        PtyInstrument instrument;
        std::string port = (dir / "ttyUSB9").string();
        if (row.instrumentAnswers) {
            SimulatorOptions options;
            options.payload = "12.5\r\n";
            instrument.Start(options);
            port = instrument.SlavePath();
        }
        TThread::SetMainThread(pthread_self());
        std::string texts;
        bool ended = false;
        {
            TComTh worker(true);
            worker.PortName = port;
            worker.FileName = (dir / row.fileName).string();
            worker.Speed = 115200;
            worker.WaitTimeoutMs = 2000;
            worker.LockDirectory = (dir / "lock").string();
            worker.OnShowMessage = [&](const std::string& text) { texts += text + '\x1e'; };
            worker.OnTerminate = [&] { ended = true; };
            worker.Start();
            while (!ended)
                TThread::CheckSynchronize(5);
        }
        instrument.Stop();
        const bool written =
            ::write(channel[1], texts.data(), texts.size()) == static_cast<ssize_t>(texts.size());
        locale.Reset();
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(channel[0], buffer, sizeof buffer)) > 0)
        messages.append(buffer, static_cast<std::size_t>(count));
    ::close(channel[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return false;
    if (WEXITSTATUS(status) == Skipped) {
        messages = "skipped";
        return false;
    }
    return WEXITSTATUS(status) == 0;
}

class SystemErrorText : public ::testing::TestWithParam<MessageRow> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/test_messages_language.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(SystemErrorText, ComesInTheOperatorsLanguage) {
    const MessageRow& row = GetParam();
    std::string messages;
    if (!MessagesInRussian(row, dir_, messages)) {
        if (messages == "skipped")
            GTEST_SKIP() << "no Russian locale can be had here";
        FAIL() << "the worker's child process failed";
    }
    ASSERT_FALSE(messages.empty());
    const std::string message = messages.substr(0, messages.find('\x1e'));
    const std::string end = row.expectedEnd;
    EXPECT_TRUE(message.size() >= end.size() &&
                message.compare(message.size() - end.size(), end.size(), end) == 0)
        << "the message reads \"" << message << "\", expected it to end with \"" << end
        << "\" (glibc's Russian texts come with libc-l10n)";
}

INSTANTIATE_TEST_SUITE_P(
    Worker, SystemErrorText,
    ::testing::Values(MessageRow{"PortThatCannotBeOpened", false, "data.tlv",
                                 "Нет такого файла или каталога (2)"},
                      MessageRow{"SaveIntoAMissingFolder", true, "missing/data.tlv",
                                 "\nНет такого файла или каталога"}),
    [](const ::testing::TestParamInfo<MessageRow>& info) { return std::string(info.param.name); });

} // namespace
