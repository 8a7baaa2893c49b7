// tlvsim: plays the instrument on a pseudo-terminal or a real serial port, so
// that tlvload can be tried and tested without the instrument.
#include "blockserial.h"
#include "defaults.h"
#include "operator_texts.h"
#include "port_discovery.h"
#include "simulator.h"
#include "system_error_text.h"
#include "typed_text.h"
#include "version.h"

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Parses the command line, loads the payload into memory and then serves downloads on either a new
// pseudo-terminal or an opened serial port. The serving runs apart from the main thread, which
// only waits for the end of the work or for a signal. Results meet in a Report object guarded by a
// mutex, and the exit status is worked out from it after the serving has ended. The end signals
// have to be blocked before serving starts, and the payload has to be complete by then. The
// constants here are the values that the functions below hand back up to main.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

void PrintUsage(std::FILE* out) {
    std::fputs(
        "Usage: tlvsim [OPTIONS] PAYLOAD_FILE\n"
        "       tlvsim [OPTIONS] --payload-text TEXT\n"
        "Plays the instrument's side of the serial link: waits for the request \"1\",\n"
        "then sends the header byte and the payload in blocks, each ended by \"^\" (the\n"
        "last by \"$\"), and waits for every control byte to be echoed.\n"
        "\n"
        "PAYLOAD_FILE is sent byte for byte (Windows-1251 text); \"-\" reads standard input.\n"
        "\n"
        "Without --device a pseudo-terminal is made and its path is printed on standard\n"
        "output; give that path to tlvload-cli --port. The desktop program tlvload\n"
        "lists only ports in /dev named like serial ports: for it, run as root\n"
        "  sudo tlvsim --link /dev/ttyUSB7 PAYLOAD_FILE\n"
        "and press F5 in its window. Through sudo (or pkexec) the pseudo-terminal is\n"
        "handed to the user who ran it. At start tlvsim says whether tlvload will\n"
        "list it.\n"
        "\n"
        "Options:\n"
        "  --payload-text TEXT   send TEXT instead of a file, in Windows-1251 (a\n"
        "                        character that the code page lacks is refused)\n"
        "  --device PATH         serve on this serial port instead (null-modem cable)\n"
        "  --speed N             speed of --device in bit/s (default 115200)\n"
        "  --link PATH           also make a symbolic link PATH to the pseudo-terminal;\n"
        "                        removed on exit; an existing PATH is never replaced\n"
        "  --header N            header byte 0..255 (default 0; 251..255 means that\n"
        "                        the speeds differ)\n"
        "  --block-size N        data bytes per block, header included (default 1024)\n"
        "  --delay-ms N          pause after each echo before the next block\n"
        "  --silent-after N      after N blocks send nothing more, keep the line open\n"
        "  --hangup-after N      close the line once N bytes have been sent\n"
        "  --never-answer        read the request, then stay silent\n"
        "  --no-end              end the last block with \"^\" as well (no \"$\");\n"
        "                        without --loop the line then stays open and silent\n"
        "                        until Ctrl+C\n"
        "  --echo-timeout-ms N   give up when an echo takes longer (default 10000)\n"
        "  --loop                serve one download after another until interrupted;\n"
        "                        a new request where an echo is awaited (the receiver\n"
        "                        cancelled and started over) starts a new download\n"
        "  -h, --help            show this text\n"
        "  --version             show the version\n"
        "\n"
        "One line per download goes to standard error, in Russian, as tlvload-cli's\n"
        "messages do. Ctrl+C ends the simulator.\n"
        "Exit status: 0 when every download went as asked, with all echoes right;\n"
        "1 on a protocol error, an echo time-out, a download interrupted before it\n"
        "was complete, when the line could not be opened or standard output could\n"
        "not be written; 2 on a usage error (bad or repeated option, --speed without\n"
        "--device, unreadable payload file, --payload-text not in Windows-1251, an\n"
        "empty or existing --link PATH or one that cannot be made).\n",
        out);
}

// Returns the status as well as printing, so that a caller can report and leave in one return
// statement.
int ReportUsageError(const std::string& message) {
    std::fprintf(stderr, "tlvsim: %s\nTry 'tlvsim --help'.\n", message.c_str());
    return ExitUsage;
}

// Writes value only on success. The whole text has to be a decimal number: "12x" fails because end
// stops at the x, and a lone blank fails because nothing is converted and end stays at the start.
// Leading blanks and a sign are accepted by strtoll, so "+5" passes if 5 is in range.
bool ParseNumber(const char* text, long long minimum, long long maximum, long long& value) {
    if (text == nullptr || *text == '\0')
        return false;
    // strtoll reports overflow only through errno and never clears it, so an old error left there
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

struct CommandLine {
    SimulatorOptions options;
    std::string payloadFile;
    bool payloadFromText = false;
    std::string devicePath;
    int speed = DefaultLineSpeed;
    // Kept apart from speed, because an explicit --speed 115200 could not be told from the default
    // by its value.
    bool speedGiven = false;
    std::string linkPath;
};

// What an option does with the command line: the exit options end the parse,
// the others fill in command.
enum class OptionKind { Help, Version, PayloadText, Device, Link, Number, Flag };

// One option of the command line. A Number option takes a whole number from
// minimum to maximum and hands it to store; a Flag sets its member.
struct OptionRule {
    const char* name;
    OptionKind kind;
    long long minimum = 0;
    long long maximum = 0;
    void (*store)(CommandLine&, long long) = nullptr;
    bool SimulatorOptions::*flag = nullptr;
};

constexpr long long IntMax = 2147483647;

constexpr OptionRule OptionRules[] = {
    {"payload-text", OptionKind::PayloadText},
    {"device", OptionKind::Device},
    {"speed", OptionKind::Number, 1, IntMax,
     [](CommandLine& command, long long value) {
         command.speed = static_cast<int>(value);
         command.speedGiven = true;
     }},
    {"link", OptionKind::Link},
    {"header", OptionKind::Number, 0, 255,
     [](CommandLine& command, long long value) {
         command.options.header = static_cast<std::uint8_t>(value);
     }},
    {"block-size", OptionKind::Number, 1, IntMax,
     [](CommandLine& command, long long value) {
         command.options.blockSize = static_cast<std::size_t>(value);
     }},
    {"delay-ms", OptionKind::Number, 0, IntMax,
     [](CommandLine& command, long long value) {
         command.options.delayMs = static_cast<int>(value);
     }},
    {"silent-after", OptionKind::Number, 0, IntMax,
     [](CommandLine& command, long long value) {
         command.options.silentAfterBlocks = static_cast<long>(value);
     }},
    {"hangup-after", OptionKind::Number, 0, IntMax,
     [](CommandLine& command, long long value) { command.options.hangUpAfterBytes = value; }},
    {"never-answer", OptionKind::Flag, 0, 0, nullptr, &SimulatorOptions::neverAnswer},
    {"no-end", OptionKind::Flag, 0, 0, nullptr, &SimulatorOptions::noEndMarker},
    {"echo-timeout-ms", OptionKind::Number, 1, IntMax,
     [](CommandLine& command, long long value) {
         command.options.echoTimeoutMs = static_cast<int>(value);
     }},
    {"loop", OptionKind::Flag, 0, 0, nullptr, &SimulatorOptions::loop},
    {"help", OptionKind::Help},
    {"version", OptionKind::Version},
};
constexpr int RuleCount = static_cast<int>(std::size(OptionRules));
// getopt_long's value for a rule: its index, above every short option's letter.
constexpr int FirstRuleId = 1000;

constexpr int RuleId(std::string_view name) {
    int index = 0;
    while (index < RuleCount && OptionRules[index].name != name)
        ++index;
    return FirstRuleId + index;
}

bool TakesValue(OptionKind kind) {
    return kind != OptionKind::Help && kind != OptionKind::Version && kind != OptionKind::Flag;
}

// getopt_long's table, built from the rules.
std::vector<option> LongOptions() {
    std::vector<option> options;
    for (int index = 0; index < RuleCount; ++index) {
        const OptionRule& rule = OptionRules[index];
        options.push_back({rule.name, TakesValue(rule.kind) ? required_argument : no_argument,
                           nullptr, FirstRuleId + index});
    }
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// Applies one option; returns -1 to go on, or the exit status.
int ApplyOption(const OptionRule& rule, const char* value, CommandLine& command) {
    switch (rule.kind) {
    case OptionKind::Help:
        PrintUsage(stdout);
        return ExitOk;
    case OptionKind::Version:
        std::printf("tlvsim %s\n", ProgramVersion);
        return ExitOk;
    case OptionKind::PayloadText: {
        // Typed on a UTF-8 terminal; the instrument sends Windows-1251.
        std::string problem;
        if (!EncodeWindows1251(value, command.options.payload, problem))
            return ReportUsageError("--payload-text cannot be sent in Windows-1251: " +
                                    EscapeControlCharacters(problem) +
                                    "; put such bytes into a PAYLOAD_FILE");
        command.payloadFromText = true;
        return -1;
    }
    case OptionKind::Device:
        command.devicePath = value;
        return -1;
    case OptionKind::Link:
        // An empty path would make no link and say nothing.
        if (*value == '\0')
            return ReportUsageError("--link needs a path");
        command.linkPath = value;
        return -1;
    case OptionKind::Number: {
        long long number = 0;
        if (!ParseNumber(value, rule.minimum, rule.maximum, number))
            return ReportUsageError(std::string("--") + rule.name + " needs a whole number from " +
                                    std::to_string(rule.minimum) + " to " +
                                    std::to_string(rule.maximum) + ", not '" + value + "'");
        rule.store(command, number);
        return -1;
    }
    case OptionKind::Flag:
        command.options.*rule.flag = true;
        return -1;
    }
    return -1;
}

// What is left after the options: the payload file, and the options that make
// sense only together or apart. Returns -1 to go on, or the exit status.
int CheckRest(int positional, char** rest, CommandLine& command) {
    if (command.payloadFromText && positional > 0)
        return ReportUsageError("give either PAYLOAD_FILE or --payload-text, not both");
    if (!command.payloadFromText && positional == 0)
        return ReportUsageError("no payload: give PAYLOAD_FILE, '-' or --payload-text TEXT");
    if (positional > 1)
        return ReportUsageError("only one PAYLOAD_FILE, please");
    if (positional == 1)
        command.payloadFile = rest[0];
    if (!command.devicePath.empty() && !command.linkPath.empty())
        return ReportUsageError("--link makes sense only without --device");
    // A pseudo-terminal has no line speed: an option that would be ignored is a
    // mistake to point out.
    if (command.devicePath.empty() && command.speedGiven)
        return ReportUsageError("--speed makes sense only with --device");
    return -1;
}

// Returns -1 to go on, or the exit status.
int ParseCommandLine(int argc, char** argv, CommandLine& command) {
    const std::vector<option> longOptions = LongOptions();
    // A repeated option would have the last one win, silently.
    std::set<int> given;
    opterr = 0;
    for (;;) {
        const int found = getopt_long(argc, argv, ":h", longOptions.data(), nullptr);
        if (found == -1)
            break;
        if (found == ':')
            return ReportUsageError(std::string(argv[optind - 1]) + " needs a value");
        const int id = found == 'h' ? RuleId("help") : found;
        const int index = id - FirstRuleId;
        if (index < 0 || index >= RuleCount)
            return ReportUsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        if (!given.insert(id).second)
            return ReportUsageError(std::string("--") + OptionRules[index].name + " given twice");
        if (const int status = ApplyOption(OptionRules[index], optarg, command); status >= 0)
            return status;
    }
    return CheckRest(argc - optind, argv + optind, command);
}

// Reads the whole payload with plain reads, so that a folder, a device that
// fails or any other read error is reported as such (errno set) rather than
// thrown. A folder opens like a file but reads with EISDIR.
bool ReadPayload(const std::string& path, std::string& payload) {
    int fd = STDIN_FILENO;
    if (path != "-") {
        // O_NOCTTY keeps a terminal device given as the payload from becoming the controlling
        // terminal.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return false;
    }
    struct stat status {};
    // Also catches standard input redirected from a folder. If fstat itself fails, the read loop
    // is left to find the error.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        if (fd != STDIN_FILENO)
            ::close(fd);
        // Set after the close, which may change errno itself.
        errno = EISDIR;
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // An interrupted read has delivered nothing and is simply repeated, not taken for an
        // error.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ok = false;
            break;
        }
        if (count == 0)
            break;
        // Appends with an explicit length, so zero bytes in the payload survive. The caller's
        // string has to be empty beforehand, and after a read error it holds the part read so far.
        payload.append(buffer, static_cast<std::size_t>(count));
    }
    // close may overwrite errno, which the caller needs for its message when ok is false.
    const int savedErrno = errno;
    if (fd != STDIN_FILENO)
        ::close(fd);
    errno = savedErrno;
    return ok;
}

// What went to standard output must have got there (a full disk, a closed
// pipe): a script must not go on with a text cut short, or without the path.
int FinishOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tlvsim: cannot write the output: %s\n",
                     SystemErrorText(errno).c_str());
        return ExitFailed;
    }
    return status;
}

// The sessions' reports arrive on the serving thread; the exit status is
// worked out from them once that thread has ended.
class Report {
public:
    void Record(const SimulatorResult& result) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (!result.requestSeen) {
            std::fprintf(stderr, "tlvsim: остановлен до первого запроса\n");
            noRequest_ = true;
            return;
        }
        std::fprintf(stderr, "tlvsim: загрузка %d: %s\n", count_, DescribeResult(result).c_str());
        if (!result.ok)
            failed_ = true;
    }

    // To be called after the serving has ended, or a late result would be missed. A failure
    // outranks everything else: three good downloads in loop mode followed by a stop while waiting
    // give 0, but one failed download among them gives 1.
    int ComputeExitStatus(bool loop) {
        std::lock_guard lock(mutex_);
        if (failed_)
            return ExitFailed;
        // A single download that never began did not go as asked; in loop mode
        // waiting for a request is simply how the simulator is ended.
        if (noRequest_ && !loop)
            return ExitFailed;
        return ExitOk;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    bool failed_ = false;
    bool noRequest_ = false;
};

// Signals are taken synchronously by the main thread (sigtimedwait), so the
// serving thread never runs a handler and clean-up runs in ordinary code.
sigset_t MakeEndSignalSet() {
    // The set starts out uninitialised and has to be emptied before signals are added. main blocks
    // this same set and WaitUntilFinished waits on it, so a signal added here is covered in both
    // places.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// True when a signal ended the wait (and serving was asked to stop).
template <typename Finished, typename StopServing>
bool WaitUntilFinished(const sigset_t& signals, Finished finished, StopServing stopServing) {
    const timespec slice{0, 50 * 1000 * 1000};
    while (!finished()) {
        const int signal = sigtimedwait(&signals, nullptr, &slice);
        if (signal > 0) {
            stopServing();
            return true;
        }
    }
    return false;
}

// A single download without the end marker leaves the line open and silent, as
// an instrument that simply stops sending: the receiver then ends on its own
// silence rather than on a hang-up. The line stays so until a signal.
void HoldLineWithoutEndMarker(bool loop, bool noEndMarker, const SimulatorResult& last,
                              bool signalled, const sigset_t& signals) {
    if (signalled || loop || !noEndMarker || !last.ok || last.hangUpReached || last.wentSilent)
        return;
    std::fprintf(stderr, "tlvsim: данные переданы без признака конца; линия открыта и молчит, "
                         "Ctrl+C завершает\n");
    while (sigwaitinfo(&signals, nullptr) < 0 && errno == EINTR) {
    }
}

std::string UserName(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(user);
}

// Started through sudo (or pkexec), the pty is handed to the user who ran it:
// it is meant for that user's programs, and the desktop program lists only
// ports its user may open. Returns the pty's owner.
uid_t HandOverToSudoUser(PtyInstrument& instrument) {
    const char* sudoUser = std::getenv("SUDO_UID");
    if (sudoUser == nullptr)
        sudoUser = std::getenv("PKEXEC_UID");
    long long user = 0;
    if (geteuid() != 0 || !ParseNumber(sudoUser, 1, 4294967294LL, user))
        return geteuid();
    if (!instrument.GiveSlaveTo(static_cast<uid_t>(user), static_cast<gid_t>(-1))) {
        std::fprintf(stderr, "tlvsim: не удалось передать псевдотерминал пользователю %s: %s\n",
                     UserName(static_cast<uid_t>(user)).c_str(), SystemErrorText(errno).c_str());
        return geteuid();
    }
    return static_cast<uid_t>(user);
}

bool IsDeviceFolder(const std::filesystem::path& folder) {
    struct stat here {};
    struct stat devices {};
    return ::stat(folder.empty() ? "." : folder.c_str(), &here) == 0 &&
           ::stat(DefaultDeviceDirectory, &devices) == 0 && here.st_dev == devices.st_dev &&
           here.st_ino == devices.st_ino;
}

// Whether the desktop program's port list will show the pty, and why not: it
// looks only at the entries of /dev with a serial port's name (IsPortCandidateName)
// and lists those its user may open. Said at start, so that whoever sets up a
// training session knows it before the operator looks.
std::string DescribeDesktopListing(const std::string& linkPath, uid_t owner) {
    const std::string example = "sudo tlvsim --link /dev/ttyUSB7 …";
    if (linkPath.empty())
        return "программа tlvload не покажет этот псевдотерминал в списке портов: она ищет "
               "порты только в /dev (для неё: " +
               example + "); tlvload-cli --port берёт этот путь как есть";
    const std::filesystem::path link(linkPath);
    const std::string shown = EscapeControlCharacters(linkPath);
    if (!IsDeviceFolder(link.parent_path()))
        return "программа tlvload не покажет ссылку " + shown +
               " в списке портов: она ищет порты только в /dev (для неё: " + example +
               "); tlvload-cli --port берёт ссылку как есть";
    if (!IsPortCandidateName(link.filename().string()))
        return "программа tlvload не покажет ссылку " + shown +
               " в списке портов: она берёт только имена tty, в которых есть S, A или USB "
               "(ttyS…, ttyUSB…, ttyACM…), например /dev/ttyUSB7";
    if (owner == 0)
        return "ссылка " + shown +
               " появится в списке портов программы tlvload, запущенной от root (F5 обновляет "
               "список); для другого пользователя запустите tlvsim через sudo из его сеанса: "
               "псевдотерминал будет передан ему";
    return "ссылка " + shown + " появится в списке портов программы tlvload пользователя " +
           UserName(owner) + " (F5 обновляет список)";
}

// Why a link could not be made, and what to do about it where the folder is
// not ours to write.
std::string DescribeLinkFailure(const std::string& linkPath, const std::string& error, int code) {
    std::string text = "не удалось создать ссылку: " + error;
    if (code == EACCES || code == EPERM || code == EROFS) {
        std::filesystem::path folder = std::filesystem::path(linkPath).parent_path();
        text += "; нет права создавать файлы в папке " +
                EscapeControlCharacters(folder.empty() ? "." : folder.string());
        if (IsDeviceFolder(folder))
            text += " (в /dev их создаёт только root: " + std::string("sudo tlvsim --link ") +
                    EscapeControlCharacters(linkPath) + " …)";
    }
    return text;
}

int ServeOnPty(CommandLine& command, const sigset_t& signals) {
    PtyInstrument instrument;
    if (!instrument.IsOpen()) {
        std::fprintf(stderr, "tlvsim: не удалось создать псевдотерминал: %s\n",
                     instrument.OpenError().c_str());
        return ExitFailed;
    }
    const uid_t owner = HandOverToSudoUser(instrument);
    if (!command.linkPath.empty()) {
        std::string error;
        if (!instrument.CreateLink(command.linkPath, &error)) {
            const int code = errno;
            std::fprintf(stderr, "tlvsim: %s\n",
                         DescribeLinkFailure(command.linkPath, error, code).c_str());
            return ExitUsage;
        }
    }
    std::printf("%s\n", instrument.SlavePath().c_str());
    if (FinishOutput(ExitOk) != ExitOk)
        return ExitFailed; // nobody could learn where to connect
    std::fprintf(stderr, "tlvsim: %s\n", DescribeDesktopListing(command.linkPath, owner).c_str());

    Report report;
    const bool loop = command.options.loop;
    const bool noEndMarker = command.options.noEndMarker;
    // Moved, not copied: the payload may be hundreds of megabytes.
    instrument.Start(std::move(command.options),
                     [&](const SimulatorResult& result) { report.Record(result); });
    const bool signalled = WaitUntilFinished(
        signals, [&] { return instrument.Finished(); }, [&] { instrument.Stop(); });
    HoldLineWithoutEndMarker(loop, noEndMarker, instrument.Wait(), signalled, signals);
    return report.ComputeExitStatus(loop);
}

int ServeOnDevice(const CommandLine& command, const sigset_t& signals) {
    TBlockSerial serial;
    serial.LinuxLock = false;
    serial.Open(command.devicePath);
    if (serial.LastError() == 0)
        serial.Configure(command.speed, 8, 'N', 0, false, false);
    const std::string port = EscapeControlCharacters(command.devicePath);
    if (serial.LastError() != 0) {
        // The operator's words name the port where they describe the failure;
        // the system's text does not.
        std::string text = DescribeSerialError(serial);
        if (text.find(port) == std::string::npos)
            text = "порт " + port + ": " + text;
        std::fprintf(stderr, "tlvsim: %s (%d)\n", text.c_str(), serial.LastError());
        return ExitFailed;
    }
    std::fprintf(stderr, "tlvsim: прибор на порту %s, %d бит/с\n", port.c_str(), command.speed);

    Report report;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    SimulatorResult last;
    std::thread server([&] {
        last = ServeInstrument(serial.Handle(), command.options, stop,
                               [&](const SimulatorResult& result) { report.Record(result); });
        finished = true;
    });
    const bool signalled = WaitUntilFinished(
        signals, [&] { return finished.load(); }, [&] { stop = true; });
    server.join();
    HoldLineWithoutEndMarker(command.options.loop, command.options.noEndMarker, last, signalled,
                             signals);
    if (last.hangUpReached) {
        // Close would throw away what is still queued for the wire.
        serial.DrainOutput(2000);
        serial.Close();
    }
    return report.ComputeExitStatus(command.options.loop);
}

} // namespace

int main(int argc, char** argv) {
    // The system's texts at the end of the messages in the user's language, as
    // tlvload-cli gives them; the messages' own texts are Russian, as its are.
    std::setlocale(LC_ALL, "");
    // Advice in the messages names what a command-line user can do.
    SetOperatorProgram(OperatorProgram::CommandLine);
    // A closed pipe on standard output or error fails the write, and the status
    // says so, instead of the signal ending the program.
    signal(SIGPIPE, SIG_IGN);
    CommandLine command;
    const int parsed = ParseCommandLine(argc, argv, command);
    if (parsed == ExitOk)
        return FinishOutput(parsed);
    if (parsed >= 0)
        return parsed;
    if (!command.payloadFromText && !ReadPayload(command.payloadFile, command.options.payload)) {
        std::fprintf(stderr, "tlvsim: cannot read the payload file %s: %s\n",
                     EscapeControlCharacters(command.payloadFile).c_str(),
                     SystemErrorText(errno).c_str());
        return ExitUsage;
    }

    // Blocked before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = MakeEndSignalSet();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    return command.devicePath.empty() ? ServeOnPty(command, signals)
                                      : ServeOnDevice(command, signals);
}
