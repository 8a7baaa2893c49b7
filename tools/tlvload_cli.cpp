// tlvload-cli: one download from the instrument, without a window.
//
// The worker's messages, which the desktop program shows in message boxes, go
// to standard error, each followed by a line feed. Ctrl+C asks the worker to
// cancel, as Enter does in the reception window, and once the download has been
// cleaned up the program ends by that signal, as Unix tools do, so that a shell
// loop around it stops too.
#include "defaults.h"
#include "operator_texts.h"
#include "port_discovery.h"
#include "status_text.h"
#include "system_error_text.h"
#include "thcom_unit.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <new>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ExitSaved = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char* const UsageText =
    "Usage: tlvload-cli --port PATH [--speed N] --output FILE|- [--lock-dir DIR]\n"
    "       tlvload-cli --list [--verbose] [--dev-dir DIR] [--lock-dir DIR]\n"
    "\n"
    "Downloads the stored data of the \"Тальвена ЗК-7\" instrument over a serial\n"
    "line and saves it as an instrument data file (.tlv).\n"
    "\n"
    "  --port PATH    serial device, for example /dev/ttyUSB0\n"
    "  --speed N      line speed in bit/s, as set on the instrument (default 115200)\n"
    "  --output FILE  file to write; an existing file is replaced only when the\n"
    "                 download succeeds. \"-\" (or /dev/stdout) writes the data file\n"
    "                 to standard output, which must not be a terminal\n"
    "  --list         print the usable serial ports, one per line, and exit\n"
    "  --verbose      with --list: print every candidate port with the reason why\n"
    "                 it is listed or not (no access, locked, busy, no hardware...)\n"
    "  --dev-dir DIR  with --list: look for ports in DIR instead of /dev\n"
    "  --lock-dir DIR lock files live in DIR instead of /var/lock\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Each option is given once. Switch the instrument to data-transmission mode\n"
    "before starting. On a terminal, a saved file is reported with its path.\n"
    "Ctrl+C cancels the download (while the instrument is still silent, when its\n"
    "5 s wait ends) and then ends the program by that signal, so that a shell loop\n"
    "stops too. Closing the terminal or SIGTERM cancels as well (unless started\n"
    "with nohup, which the download then outlives). Exit status: 0 when the file\n"
    "was written (or the list or text printed), 1 when the download failed or was\n"
    "cancelled by SIGTERM or SIGHUP or the output could not be written, 2 on a\n"
    "usage error; after Ctrl+C the status of a program ended by SIGINT (130 in a\n"
    "shell).\n";

// Written by the signal handler and by the worker's wake-up hook; read by the
// main loop. A pipe keeps both async-signal-safe.
int wakePipe[2] = {-1, -1};

void WriteWakeByte(char byte) {
    const int savedErrno = errno;
    [[maybe_unused]] ssize_t ignored = write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

// 'i' for Ctrl+C, which also ends the program by its signal once the download
// is cleaned up; 'c' for the other end signals, which only cancel.
void OnEndSignal(int signalNumber) {
    WriteWakeByte(signalNumber == SIGINT ? 'i' : 'c');
}

// "--output -": the data file goes to standard output.
constexpr char StandardOutputName[] = "-";

struct Options {
    // Port, speed and lock folder; the file is filled in when the download
    // starts, since standard output goes through a staging folder.
    DownloadRequest request{.Speed = DefaultLineSpeed};
    // The file as given.
    std::string output;
    // The data file goes to standard output ("-", or a path that names what
    // descriptor 1 is open on, such as /dev/stdout).
    bool toStandardOutput = false;
    bool list = false;
    bool verbose = false;
    std::string deviceDirectory = DefaultDeviceDirectory;
};

// The problem may quote an argument as given: escaped, as every name in a message.
int ReportUsageError(const std::string& problem) {
    std::fprintf(stderr, "tlvload-cli: %s\n\n%s", EscapeControlCharacters(problem).c_str(),
                 UsageText);
    return ExitUsage;
}

bool ParseSpeed(std::string_view text, int& speed) {
    if (text.empty() || text.size() > 9)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 0)
        return false;
    speed = value;
    return true;
}

enum OptionId {
    OptList = 1000,
    OptVerbose,
    OptDeviceDirectory,
    OptLockDirectory,
    OptPort,
    OptOutput,
    OptSpeed,
    OptVersion,
};

const option LongOptions[] = {
    {"list", no_argument, nullptr, OptList},
    {"verbose", no_argument, nullptr, OptVerbose},
    {"dev-dir", required_argument, nullptr, OptDeviceDirectory},
    {"lock-dir", required_argument, nullptr, OptLockDirectory},
    {"port", required_argument, nullptr, OptPort},
    {"output", required_argument, nullptr, OptOutput},
    {"speed", required_argument, nullptr, OptSpeed},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

// What a usage error says when the option's value is missing.
std::string DescribeMissingValue(int id) {
    switch (id) {
    case OptDeviceDirectory:
        return "--dev-dir needs a directory";
    case OptLockDirectory:
        return "--lock-dir needs a directory";
    case OptPort:
        return "--port needs a device path";
    case OptOutput:
        return "--output needs a file name";
    case OptSpeed:
        return "--speed needs a positive whole number of bit/s";
    default:
        return "an option needs a value";
    }
}

// Whether path names the very file, pipe or device that descriptor 1 is open
// on: /dev/stdout, /dev/fd/1, or the file that standard output was sent to.
// Such a target is written through the descriptor, as a shell's ">" would have
// it: a pipe has no folder to save into, and a file replaced by a new one
// would leave the descriptor on the old one.
bool NamesStandardOutput(const std::string& path) {
    struct stat target {};
    struct stat output {};
    return ::stat(path.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &output) == 0 &&
           target.st_dev == output.st_dev && target.st_ino == output.st_ino;
}

// What the parse has seen besides the options' values.
struct ParseState {
    // Options given that the chosen mode would ignore are mistakes to point out.
    std::vector<std::string> downloadOnly;
    bool deviceDirectoryGiven = false;
    // A repeated option would have the last one win, silently.
    std::set<int> given;
};

// Takes one option from getopt_long; -1 to go on, otherwise the exit status.
int TakeOption(int id, char** argv, Options& options, ParseState& state) {
    switch (id) {
    case 'h':
        std::fputs(UsageText, stdout);
        return ExitSaved;
    case OptVersion:
        std::printf("tlvload-cli %s\n", ProgramVersion);
        return ExitSaved;
    case OptList:
        options.list = true;
        return -1;
    case OptVerbose:
        options.verbose = true;
        return -1;
    case OptDeviceDirectory:
        // An empty path would mean the current folder to some calls and
        // nothing to others.
        if (*optarg == '\0')
            return ReportUsageError(DescribeMissingValue(OptDeviceDirectory));
        options.deviceDirectory = optarg;
        state.deviceDirectoryGiven = true;
        return -1;
    case OptLockDirectory:
        // An empty one would put lock files into the root folder.
        if (*optarg == '\0')
            return ReportUsageError(DescribeMissingValue(OptLockDirectory));
        options.request.LockDirectory = optarg;
        return -1;
    case OptPort:
        options.request.PortName = optarg;
        state.downloadOnly.emplace_back("--port");
        return -1;
    case OptOutput:
        options.output = optarg;
        state.downloadOnly.emplace_back("--output");
        return -1;
    case OptSpeed:
        if (!ParseSpeed(optarg, options.request.Speed))
            return ReportUsageError(DescribeMissingValue(OptSpeed));
        state.downloadOnly.emplace_back("--speed");
        return -1;
    case ':':
        return ReportUsageError(DescribeMissingValue(optopt));
    default:
        return ReportUsageError("unknown argument '" + std::string(argv[optind - 1]) + "'");
    }
}

// Whether the options given make one mode of the program; -1 when they do,
// otherwise the exit status.
int CheckCombination(Options& options, const ParseState& state) {
    if (options.list) {
        if (!state.downloadOnly.empty())
            return ReportUsageError(state.downloadOnly.front() + " cannot be used with --list");
        return -1;
    }
    if (state.deviceDirectoryGiven)
        return ReportUsageError("--dev-dir can be used only with --list");
    if (options.verbose)
        return ReportUsageError("--verbose can be used only with --list");
    if (options.request.PortName.empty())
        return ReportUsageError("--port is missing");
    if (options.output.empty())
        return ReportUsageError("--output is missing");
    options.toStandardOutput =
        options.output == StandardOutputName || NamesStandardOutput(options.output);
    // Binary data would mess up the terminal; refused before the instrument is asked.
    if (options.toStandardOutput && isatty(STDOUT_FILENO) == 1)
        return ReportUsageError("--output " + options.output +
                                ": standard output is a terminal; redirect it into a file or "
                                "a pipe, or give a file name");
    return -1;
}

// Returns -1 when the arguments are fine, otherwise the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
    ParseState state;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", LongOptions, nullptr);
        if (id == -1)
            break;
        if (id != ':' && id != '?' && !state.given.insert(id).second) {
            for (const option& known : LongOptions)
                if (known.name != nullptr && known.val == id)
                    return ReportUsageError(std::string("--") + known.name + " given twice");
        }
        if (const int status = TakeOption(id, argv, options, state); status >= 0)
            return status;
    }
    // The program takes no operands.
    if (optind < argc)
        return ReportUsageError("unknown argument '" + std::string(argv[optind]) + "'");
    return CheckCombination(options, state);
}

class StatusLine {
public:
    explicit StatusLine(bool enabled) : enabled_(enabled) {}
    void Show(const std::string& text) {
        if (!enabled_)
            return;
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void Clear() {
        if (!shown_)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
};

// A private folder for the data file that goes to standard output: the worker
// saves into a folder as always, and the file's bytes are then copied out.
// Removed with what it holds on every way out.
class StagingFolder {
public:
    StagingFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tlvload-cli.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
        else
            error_ = errno;
    }
    ~StagingFolder() {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    int Error() const { return error_; }
    std::string File() const { return path_ + "/data.tlv"; }

private:
    std::string path_;
    int error_ = 0;
};

// Copies the saved file to standard output; 0, or the errno of the failure.
int CopyToStandardOutput(const std::string& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            error = count < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < count && error == 0;) {
            const ssize_t written =
                ::write(STDOUT_FILENO, buffer + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno != EINTR)
                error = errno;
            else if (written > 0)
                done += written;
        }
        if (error != 0)
            break;
    }
    ::close(in);
    return error;
}

// What a saved file is shown as on a terminal: its full path, as the desktop
// program shows it, escaped.
std::string ShownPath(const Options& options) {
    if (options.toStandardOutput)
        return "(стандартный вывод)";
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(options.output, error);
    return EscapeControlCharacters(error ? options.output : full.string());
}

// How a download ended, for main: the exit status, and whether Ctrl+C asked for
// it to end, in which case the program ends by SIGINT instead.
struct DownloadEnd {
    int status = ExitFailed;
    bool interrupted = false;
};

// What the worker's run came to.
struct WorkerEnd {
    bool started = false;
    DownloadResult result;
    // What escaped the worker's body; final once its termination handler has run.
    std::exception_ptr failure;
    // Ctrl+C came during the run.
    bool interrupted = false;
};

// Takes the bytes that the signal handler and the worker's wake-up hook wrote:
// a cancel for each end signal. Returns whether Ctrl+C was among them.
bool TakeWakeBytes(TComTh& worker) {
    bool interrupted = false;
    char bytes[64];
    ssize_t count;
    while ((count = read(wakePipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (bytes[i] == 'i')
                interrupted = true;
            if (bytes[i] == 'c' || bytes[i] == 'i')
                worker.SetCancelled(true);
        }
    }
    return interrupted;
}

// The main thread's loop while the worker runs: its synchronous calls, the end
// signals, and the status line once a second. Returns whether Ctrl+C came.
bool ServeWorker(TComTh& worker, const bool& terminated, StatusLine& status) {
    using Clock = std::chrono::steady_clock;
    bool interrupted = false;
    // Elapsed time from the monotonic clock: a step of the wall clock (NTP, a
    // change of daylight saving time) must not show up in the status line.
    const auto startTime = Clock::now();
    auto nextTick = Clock::now() + std::chrono::seconds(1);
    while (!terminated) {
        pollfd wake{wakePipe[0], POLLIN, 0};
        const auto untilTick =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
        if (poll(&wake, 1, static_cast<int>(std::max<long long>(0, untilTick))) > 0)
            interrupted = TakeWakeBytes(worker) || interrupted;
        TThread::CheckSynchronize(0);
        if (Clock::now() >= nextTick && !terminated) {
            nextTick += std::chrono::seconds(1);
            const std::chrono::duration<double, std::ratio<86400>> elapsed =
                Clock::now() - startTime;
            status.Show(FormatStatusText(elapsed.count(), worker.GetSizeText()));
        }
    }
    return interrupted;
}

// Runs one download on a worker, its messages to standard error.
WorkerEnd RunWorker(const DownloadRequest& request, StatusLine& status) {
    WorkerEnd end;
    TThread::SetMainThread(pthread_self());
    TThread::SetWakeMainThread([] { WriteWakeByte('w'); });
    auto worker = std::make_unique<TComTh>(true);
    worker->Request = request;
    worker->OnShowMessage = [&status](const std::string& text) {
        status.Clear();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    };
    bool terminated = false;
    worker->OnTerminate = [&terminated] { terminated = true; };
    try {
        worker->Start();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s\n", FormatStartFailure(error.code()).c_str());
        return end;
    }
    end.started = true;
    end.interrupted = ServeWorker(*worker, terminated, status);
    end.result = worker->Result();
    end.failure = worker->FatalException();
    worker.reset();
    status.Clear();
    return end;
}

// Tells how the download ended and returns the exit status. staging, when
// there is one, holds the file for standard output.
int Report(const WorkerEnd& end, const Options& options, const StagingFolder* staging) {
    if (end.failure)
        std::fprintf(stderr, "%s\n", FormatFailure(end.failure).c_str());
    bool succeeded = end.result.Succeeded;
    if (succeeded && staging != nullptr) {
        // As for the other output of the program: the data file did not get
        // where it was sent.
        if (const int error = CopyToStandardOutput(staging->File()); error != 0) {
            std::fprintf(stderr, "tlvload-cli: cannot write the output: %s\n",
                         SystemErrorText(error).c_str());
            succeeded = false;
        }
    }
    // On a terminal the operator is told, as the desktop program tells; a
    // script reading a pipe gets nothing but the status. The notes of the
    // success message go to standard error in either case, and the exit status
    // stays that of a saved file.
    if (succeeded && isatty(STDERR_FILENO) == 1)
        std::fprintf(stderr, "%s\n%s\n", SuccessMessage(), ShownPath(options).c_str());
    if (succeeded)
        for (const std::string& note :
             SavedFileNotes(end.result.EndMarkerSeen, end.result.NotKeptText))
            std::fprintf(stderr, "%s\n", note.c_str());
    std::fflush(stderr);
    return succeeded ? ExitSaved : ExitFailed;
}

DownloadEnd Download(const Options& options) {
    DownloadEnd end;
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("tlvload-cli: pipe");
        return end;
    }
    std::unique_ptr<StagingFolder> staging;
    if (options.toStandardOutput) {
        staging = std::make_unique<StagingFolder>();
        if (!staging->Made()) {
            std::fprintf(stderr, "tlvload-cli: cannot make a temporary folder: %s\n",
                         SystemErrorText(staging->Error()).c_str());
            return end;
        }
    }
    // A closed terminal (SIGHUP) cancels like Ctrl+C: dying on it would leave the
    // port and its lock file behind.
    CatchEndSignals(OnEndSignal);

    DownloadRequest request = options.request;
    request.FileName = staging ? staging->File() : options.output;
    StatusLine status(isatty(STDERR_FILENO) == 1);
    const WorkerEnd worker = RunWorker(request, status);
    if (!worker.started)
        return end;
    end.interrupted = worker.interrupted;
    end.status = Report(worker, options, staging.get());
    return end;
}

// Ends the program by SIGINT, as a program that Ctrl+C ended: a shell running
// it in a loop then stops the loop instead of going on with the next command.
[[noreturn]] void EndByInterrupt() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    std::raise(SIGINT);
    _exit(ExitFailed); // not reached: the default action ends the process
}

// Output that could not be written (a full disk, a closed pipe) is a failure: a
// script must not take a cut-off list for the whole.
int FinishOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tlvload-cli: cannot write the output: %s\n",
                     SystemErrorText(errno).c_str());
        return ExitFailed;
    }
    return status;
}

// The device folder could not be read (code: errno). The folder is escaped.
std::string DescribeUnreadableDeviceFolder(const std::string& folder, int code) {
    return "не удалось прочитать папку устройств " + EscapeControlCharacters(folder) + ": " +
           SystemErrorText(code);
}

// The verbose list's line for a folder without a single candidate port.
std::string DescribeNoCandidates(const std::string& folder) {
    return EscapeControlCharacters(folder) + ": нет ни одного узла tty* с S, A или USB в имени";
}

// The usable ports, or with --verbose every candidate and its verdict. A device
// folder that cannot be read is a failure, not an empty list. Names reach the
// terminal escaped: a device or process name can hold control characters.
int List(const Options& options) {
    const PortSurvey survey =
        SurveySerialPorts(options.deviceDirectory, options.request.LockDirectory);
    if (survey.directoryError != 0) {
        std::fprintf(
            stderr, "tlvload-cli: %s\n",
            DescribeUnreadableDeviceFolder(options.deviceDirectory, survey.directoryError).c_str());
        return ExitFailed;
    }
    if (options.verbose && survey.candidates.empty())
        std::printf("%s\n", DescribeNoCandidates(options.deviceDirectory).c_str());
    bool anyListed = false;
    for (const PortCandidate& candidate : survey.candidates) {
        const bool listed = candidate.verdict == PortVerdict::Listed;
        anyListed = anyListed || listed;
        if (options.verbose)
            std::printf("%s\n", DescribeVerdict(candidate).c_str());
        else if (listed)
            std::printf("%s\n", EscapeControlCharacters(candidate.path).c_str());
    }
    // An empty list says nothing on a terminal: there it is said. A script
    // reading a pipe still gets an empty list.
    if (!options.verbose && !anyListed && isatty(STDOUT_FILENO) == 1)
        std::fprintf(stderr,
                     "Порты не найдены (причины показывает tlvload-cli --list --verbose)\n");
    return FinishOutput(ExitSaved);
}

// Started with descriptor 0, 1 or 2 closed, the next file opened would take its
// number, and a serial port opened as descriptor 2 would receive every message.
// Holding them on /dev/null rules that out; without it, the program does not run.
void OpenClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number, which is fd: the ones below are open by now.
        if (open("/dev/null", O_RDWR) != fd)
            _exit(ExitFailed);
    }
}

} // namespace

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    // The system's texts (the reasons at the end of the messages) in the user's
    // language, as the desktop program gives them: the language is the
    // messages' category, and the character set they are converted to the
    // character type's. Nothing else here goes through the locale (numbers are
    // never formatted by it), and the other ten categories would each cost a
    // file to find, open and map at every start.
    setlocale(LC_CTYPE, "");
    setlocale(LC_MESSAGES, "");
    // A closed pipe on standard output or error then fails the write, and the
    // status says what happened, instead of the signal ending the program.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a file-size limit below the file: the write fails with EFBIG and
    // is reported, instead of the signal killing the program with the port
    // reconfigured and its lock file left.
    signal(SIGXFSZ, SIG_IGN);
    // Ctrl+C, SIGTERM and a closed terminal cancel the download even when the
    // launcher left them blocked.
    UnblockEndSignals();
    // Advice in the messages names what a command-line user can do.
    SetOperatorProgram(OperatorProgram::CommandLine);
    try {
        Options options;
        const int parsed = ParseArguments(argc, argv, options);
        if (parsed == ExitSaved)
            return FinishOutput(parsed);
        if (parsed >= 0)
            return parsed;
        if (options.list)
            return List(options);
        const DownloadEnd end = Download(options);
        if (end.interrupted)
            EndByInterrupt();
        return end.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s\n", OutOfMemoryMessage());
        return ExitFailed;
    }
}
