// tlvsim: plays the instrument on a pseudo-terminal or a real serial port, so
// that tlvload can be tried and tested without the instrument.
#include "blockserial.h"
#include "defaults.h"
#include "operator_texts.h"
#include "port_discovery.h"
#include "simulator.h"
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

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

int ReportUsageError(const std::string& message) {
    std::fprintf(stderr, "tlvsim: %s\nTry 'tlvsim --help'.\n", message.c_str());
    return ExitUsage;
}

bool ParseNumber(const char* text, long long minimum, long long maximum, long long& value) {
    if (text == nullptr || *text == '\0')
        return false;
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
    bool speedGiven = false;
    std::string linkPath;
};

enum OptionId {
    OptPayloadText = 1000,
    OptDevice,
    OptSpeed,
    OptLink,
    OptHeader,
    OptBlockSize,
    OptDelay,
    OptSilentAfter,
    OptHangUpAfter,
    OptNeverAnswer,
    OptNoEnd,
    OptEchoTimeout,
    OptLoop,
    OptVersion,
};

// Returns -1 to go on, or the exit status.
int ParseCommandLine(int argc, char** argv, CommandLine& command) {
    static const option longOptions[] = {
        {"payload-text", required_argument, nullptr, OptPayloadText},
        {"device", required_argument, nullptr, OptDevice},
        {"speed", required_argument, nullptr, OptSpeed},
        {"link", required_argument, nullptr, OptLink},
        {"header", required_argument, nullptr, OptHeader},
        {"block-size", required_argument, nullptr, OptBlockSize},
        {"delay-ms", required_argument, nullptr, OptDelay},
        {"silent-after", required_argument, nullptr, OptSilentAfter},
        {"hangup-after", required_argument, nullptr, OptHangUpAfter},
        {"never-answer", no_argument, nullptr, OptNeverAnswer},
        {"no-end", no_argument, nullptr, OptNoEnd},
        {"echo-timeout-ms", required_argument, nullptr, OptEchoTimeout},
        {"loop", no_argument, nullptr, OptLoop},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    constexpr long long IntMax = 2147483647;
    SimulatorOptions& options = command.options;
    // A repeated option would have the last one win, silently.
    std::set<int> given;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", longOptions, nullptr);
        if (id == -1)
            break;
        if (id != ':' && id != '?' && !given.insert(id).second) {
            for (const option& known : longOptions)
                if (known.name != nullptr && known.val == id)
                    return ReportUsageError(std::string("--") + known.name + " given twice");
        }
        long long value = 0;
        auto number = [&](const char* name, long long minimum, long long maximum) {
            if (ParseNumber(optarg, minimum, maximum, value))
                return true;
            ReportUsageError(std::string("--") + name + " needs a whole number from " +
                             std::to_string(minimum) + " to " + std::to_string(maximum) +
                             ", not '" + optarg + "'");
            return false;
        };
        switch (id) {
        case 'h':
            PrintUsage(stdout);
            return ExitOk;
        case OptVersion:
            std::printf("tlvsim %s\n", ProgramVersion);
            return ExitOk;
        case OptPayloadText: {
            // Typed on a UTF-8 terminal; the instrument sends Windows-1251.
            std::string problem;
            if (!EncodeWindows1251(optarg, options.payload, problem))
                return ReportUsageError("--payload-text cannot be sent in Windows-1251: " +
                                        EscapeControlCharacters(problem) +
                                        "; put such bytes into a PAYLOAD_FILE");
            command.payloadFromText = true;
            break;
        }
        case OptDevice:
            command.devicePath = optarg;
            break;
        case OptSpeed:
            if (!number("speed", 1, IntMax))
                return ExitUsage;
            command.speed = static_cast<int>(value);
            command.speedGiven = true;
            break;
        case OptLink:
            // An empty path would make no link and say nothing.
            if (*optarg == '\0')
                return ReportUsageError("--link needs a path");
            command.linkPath = optarg;
            break;
        case OptHeader:
            if (!number("header", 0, 255))
                return ExitUsage;
            options.header = static_cast<std::uint8_t>(value);
            break;
        case OptBlockSize:
            if (!number("block-size", 1, IntMax))
                return ExitUsage;
            options.blockSize = static_cast<std::size_t>(value);
            break;
        case OptDelay:
            if (!number("delay-ms", 0, IntMax))
                return ExitUsage;
            options.delayMs = static_cast<int>(value);
            break;
        case OptSilentAfter:
            if (!number("silent-after", 0, IntMax))
                return ExitUsage;
            options.silentAfterBlocks = static_cast<long>(value);
            break;
        case OptHangUpAfter:
            if (!number("hangup-after", 0, IntMax))
                return ExitUsage;
            options.hangUpAfterBytes = value;
            break;
        case OptNeverAnswer:
            options.neverAnswer = true;
            break;
        case OptNoEnd:
            options.noEndMarker = true;
            break;
        case OptEchoTimeout:
            if (!number("echo-timeout-ms", 1, IntMax))
                return ExitUsage;
            options.echoTimeoutMs = static_cast<int>(value);
            break;
        case OptLoop:
            options.loop = true;
            break;
        case ':':
            return ReportUsageError(std::string(argv[optind - 1]) + " needs a value");
        default:
            return ReportUsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }

    const int positional = argc - optind;
    if (command.payloadFromText && positional > 0)
        return ReportUsageError("give either PAYLOAD_FILE or --payload-text, not both");
    if (!command.payloadFromText && positional == 0)
        return ReportUsageError("no payload: give PAYLOAD_FILE, '-' or --payload-text TEXT");
    if (positional > 1)
        return ReportUsageError("only one PAYLOAD_FILE, please");
    if (positional == 1)
        command.payloadFile = argv[optind];
    if (!command.devicePath.empty() && !command.linkPath.empty())
        return ReportUsageError("--link makes sense only without --device");
    // A pseudo-terminal has no line speed: an option that would be ignored is a
    // mistake to point out.
    if (command.devicePath.empty() && command.speedGiven)
        return ReportUsageError("--speed makes sense only with --device");
    return -1;
}

// Reads the whole payload with plain reads, so that a folder, a device that
// fails or any other read error is reported as such (errno set) rather than
// thrown. A folder opens like a file but reads with EISDIR.
bool ReadPayload(const std::string& path, std::string& payload) {
    int fd = STDIN_FILENO;
    if (path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        if (fd != STDIN_FILENO)
            ::close(fd);
        errno = EISDIR;
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ok = false;
            break;
        }
        if (count == 0)
            break;
        payload.append(buffer, static_cast<std::size_t>(count));
    }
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
        std::fprintf(stderr, "tlvsim: cannot write the output: %s\n", std::strerror(errno));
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
                     UserName(static_cast<uid_t>(user)).c_str(), std::strerror(errno));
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
                     EscapeControlCharacters(command.payloadFile).c_str(), std::strerror(errno));
        return ExitUsage;
    }

    // Blocked before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = MakeEndSignalSet();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    return command.devicePath.empty() ? ServeOnPty(command, signals)
                                      : ServeOnDevice(command, signals);
}
