// How often the reception window's process wakes up: while the line is silent
// and during a slow download (1 KiB blocks with a pause after each echo, about
// 46 KB/s, as a real line gives). The window runs in a process of its own (this
// program started again with --window), shown as the main window shows it, on
// whatever platform QT_QPA_PLATFORM names (offscreen, or xcb on an Xvfb
// display); the simulator and the counting stay in this process. A wake-up is
// a voluntary context switch of one of the window's threads (it slept, and
// something woke it), read from /proc/PID/task/*/status before and after each
// phase; the receive
// worker's own wake-ups (one per block) are told apart, the other threads are
// listed by name. The window counts how often the marquee was painted and the
// status line changed, to show that both still move.
//
//   bench_window [SECONDS]     default: 5 s a phase
#include "fIncome.h"
#include "pty_instrument.h"
#include "startup.h"
#include "thcom_unit_internal.h"
#include "unique_fd.h"

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QTimer>
#include <QTranslator>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

// ---- The window's process ----

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Shows the reception window on port until an end signal closes it, as it
// would the program's, and prints, one per line: "worker TID" once the first chunk
// has come, then "marquee PAINTS status CHANGES" at the end.
int RunWindow(const char* port, const char* lockDirectory, const char* file) {
    int argc = 1;
    char name[] = "bench_window";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QTranslator translation;
    SetUpApplication(translation);
    TF_Income form;
    form.Request.PortName = port;
    form.Request.LockDirectory = lockDirectory;
    form.Request.FileName = file;
    form.Request.Speed = 115200;
    // Silence must not end the phase that measures it.
    form.Request.WaitTimeoutMs = 120000;
    WorkerProbe::Inject(*form.Worker, [told = false](WorkerProbe::Step) mutable {
        if (told)
            return;
        told = true;
        std::printf("worker %ld\n", static_cast<long>(::syscall(SYS_gettid)));
        std::fflush(stdout);
    });
    PaintCounter marquee;
    form.ProgressBar1->installEventFilter(&marquee);
    int statusChanges = 0;
    QString lastStatus;
    QTimer watch;
    // Reads the label once a second (a wake-up of its own, one of the main
    // thread's); it never refreshes the label itself.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (form.LabelStatus->text() != lastStatus) {
            lastStatus = form.LabelStatus->text();
            ++statusChanges;
        }
    });
    watch.start(1000);
    form.exec();
    std::printf("marquee %d status %d\n", marquee.paints, statusChanges);
    std::fflush(stdout);
    return 0;
}

// ---- The parent ----

struct ThreadCount {
    std::string name;
    long switches = 0;
};

std::map<long, ThreadCount> ReadThreads(pid_t pid) {
    std::map<long, ThreadCount> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const long tid = std::atol(entry.path().filename().c_str());
        std::ifstream status(entry.path() / "status");
        ThreadCount count;
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                count.name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                count.switches += std::atol(line.c_str() + line.find(':') + 1);
        }
        threads[tid] = count;
    }
    return threads;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads what the window printed so far.
std::string Drain(int fd, std::string& text) {
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

long WorkerTid(const std::string& text) {
    const std::size_t at = text.find("worker ");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 7);
}

void Report(const char* phase, pid_t pid, double seconds, long workerTid,
            const std::map<long, ThreadCount>& before, const std::map<long, ThreadCount>& after,
            double cpu) {
    long total = 0, worker = 0;
    std::map<std::string, long> byName;
    for (const auto& [tid, count] : after) {
        const auto old = before.find(tid);
        const long delta = count.switches - (old == before.end() ? 0 : old->second.switches);
        total += delta;
        if (tid == workerTid)
            worker += delta;
        else
            byName[tid == pid ? "main thread" : count.name] += delta;
    }
    std::printf("%s: %.0f wake-ups/s in all, %.0f/s the worker, %.0f/s the rest; CPU %.1f %%\n",
                phase, total / seconds, worker / seconds, (total - worker) / seconds,
                100 * cpu / seconds);
    for (const auto& [name, count] : byName)
        std::printf("    %-20s %6.1f/s\n", name.c_str(), count / seconds);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--window") == 0)
        return RunWindow(argv[2], argv[3], argv[4]);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    char pattern[] = "/tmp/tlvwindow.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directory(dir / "lock");
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::printf("reception window on %s, %d s a phase\n", platform ? platform : "(default)",
                seconds);

    bool ok = true;
    for (const bool silent : {true, false}) {
        PtyInstrument instrument;
        SimulatorOptions options;
        options.blockSize = 1024;
        options.delayMs = 20;
        // Enough for the phase and the warm-up, at about 46 blocks a second.
        options.payload = std::string(static_cast<std::size_t>(seconds + 4) * 50 * 1024, 'x');
        options.neverAnswer = silent;
        instrument.Start(options);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string port = instrument.SlavePath();
        const std::string lock = (dir / "lock").string();
        const std::string file = (dir / "out.tlv").string();
        const char* args[] = {self.c_str(), "--window",   port.c_str(),
                              lock.c_str(), file.c_str(), nullptr};
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0)
            return 1;
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        std::string printed;

        // Past the window's start and, in a download, well into the blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto before = ReadThreads(pid);
        const double cpuBefore = CpuSeconds(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = ReadThreads(pid);
        const double cpu = CpuSeconds(pid) - cpuBefore;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Drain(out[0], printed);
        const long workerTid = WorkerTid(printed);
        if (!silent && workerTid == 0) {
            std::fprintf(stderr, "the download did not start\n");
            ok = false;
        }
        Report(silent ? "line silent" : "downloading", pid, elapsed, workerTid, before, after, cpu);

        // Ended as the program is by a logout: the download is cancelled and no
        // message box is shown; the line goes down so that a silent one does not
        // hold the worker in its wait.
        ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        instrument.HangUp();
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::fcntl(out[0], F_SETFL, 0);
        Drain(out[0], printed);
        ::close(out[0]);
        int paints = 0, changes = 0;
        if (const std::size_t at = printed.find("marquee "); at != std::string::npos)
            std::sscanf(printed.c_str() + at, "marquee %d status %d", &paints, &changes);
        std::printf("    marquee painted %d times, status line changed %d times\n", paints,
                    changes);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && paints > seconds &&
             changes >= seconds;
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
