// Every receiver of the instrument's link side by side, each in a process of
// its own, on cold memory: tlvload-cli (the program without its window), the
// floor (bench/minimal_receiver: poll, count, read, keep, echo), a Python
// receiver with the same loop (bench/python_receiver.py), and, with --before
// PATH, another build of tlvload-cli for a before/after comparison. The
// simulator serves 16 KiB blocks on a pty; the receivers take turns, their
// order rotating round after round, so that the machine's load falls on all
// alike. Figures per receiver and size, medians over the rounds, each ratio the
// median of the rounds' own ratios to the floor:
//   MiB/s         payload over the time from the request to the last echo
//   CPU ms/MiB    user + system time of the whole process (wait4) per MiB
//   echo p50, max the round trip from the simulator's write of a block to the
//                 echo's arrival, as the simulator sees it
//   peak MiB      the process's peak resident memory (VmHWM), read while it
//                 ends: each receiver runs traced, stopped at its exit
// The file each writes is compared with what it must hold.
//
// Cold memory: this machine is a VM that hands a 2 MiB block of memory back
// to its host once the block has been free for about 2 s, and the next first
// touch of such a block waits for the host (about 4 ms, against 0.05 ms for a
// block freed just before). Before every run the benchmark pauses, then checks
// that memory has gone cold by timing the first touch of fresh 2 MiB huge
// pages (the probe), which it holds until the run has ended; it pauses again,
// up to three times, while the probe finds warm memory. The receiver so starts
// on memory that has been free for a while, as after a workstation's boot.
// Each size's line says how many of its runs the probe found cold.
//
//   bench_receivers [--rounds N] [--pause-ms MS] [--warm] [--before PATH]
//                   [SIZE_MIB...]      default: 3 rounds, 3000 ms, 1 2 32 256
#include "bench_figures.h"
#include "data_file_model.h"
#include "file_contents.h"
#include "minimal_receiver.h"
#include "pty_instrument.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::Median;
using bench::Payload;
using bench::Percentile;

constexpr std::size_t BlockSize = 16 * 1024;
constexpr std::size_t HugePage = 2 * 1024 * 1024;
// Longer than the instrument's 5 s, for a loaded machine; not what is measured.
constexpr int WaitTimeoutMs = 30000;

// ---- Cold memory ----

// The first touch of fresh 2 MiB huge pages, timed: about 4 ms each on memory
// the host has taken back, well under 1 ms on memory it still backs. The pages
// stay this process's until the probe is destroyed, so that a receiver started
// meanwhile cannot be handed the blocks that the probe has just warmed.
class ColdProbe {
public:
    explicit ColdProbe(int blocks) : length_((blocks + 1) * HugePage) {
        mapping_ =
            ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping_ == MAP_FAILED) {
            mapping_ = nullptr;
            return;
        }
        auto* start = reinterpret_cast<volatile char*>(
            (reinterpret_cast<std::uintptr_t>(mapping_) + HugePage - 1) & ~(HugePage - 1));
        ::madvise(const_cast<char*>(start), blocks * HugePage, MADV_HUGEPAGE);
        std::vector<double> times;
        for (int i = 0; i < blocks; ++i) {
            const auto before = Clock::now();
            start[i * HugePage] = 1;
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
        medianMs_ = Median(times);
    }
    ~ColdProbe() {
        if (mapping_)
            ::munmap(mapping_, length_);
    }
    ColdProbe(const ColdProbe&) = delete;
    ColdProbe& operator=(const ColdProbe&) = delete;
    // The median first touch, in ms; -1 when no memory was had.
    double MedianMs() const { return medianMs_; }

private:
    std::size_t length_;
    void* mapping_ = nullptr;
    double medianMs_ = -1;
};

constexpr double ColdTouchMs = 1.0;

// ---- A receiver's process ----

long PeakKiB(pid_t pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

struct Process {
    bool exitedZero = false;
    double cpuS = 0;
    long peakKiB = -1;
};

// Runs argv to its end, traced so that it stops as it exits and its peak
// resident memory can be read while its memory still exists. (What wait4
// reports would include the memory of the process it was started from.)
Process RunTraced(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Process process;
    const pid_t pid = ::fork();
    if (pid < 0)
        return process;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    // The stop at the exec, then the stop at the exit.
    if (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
        ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    for (;;) {
        if (::wait4(pid, &status, 0, &usage) != pid)
            break;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            process.peakKiB = PeakKiB(pid);
        // Signals other than the tracing's own go on to the receiver.
        const int signal = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    process.exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    process.cpuS = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return process;
}

// ---- The receivers ----

struct Receiver {
    std::string name;
    // The command, given the port and the file.
    std::vector<std::string> (*command)(const Receiver&, const std::string&, const std::string&);
    std::string program;
    std::string lockDirectory;
    bool writesDataFile = false; // the .tlv file, not the bytes as they came
};

std::vector<std::string> FloorCommand(const Receiver& self, const std::string& port,
                                      const std::string& file) {
    return {self.program, "--floor", port, file};
}

std::vector<std::string> PythonCommand(const Receiver& self, const std::string& port,
                                       const std::string& file) {
    return {"/usr/bin/python3", self.program, port, file, std::to_string(WaitTimeoutMs)};
}

std::vector<std::string> CliCommand(const Receiver& self, const std::string& port,
                                    const std::string& file) {
    return {self.program, "--port", port,         "--speed",         "460800",
            "--output",   file,     "--lock-dir", self.lockDirectory};
}

struct Run {
    bool ok = false;
    bool cold = false;
    double probeMs = 0;
    double mibPerS = 0, cpuMsPerMiB = 0, p50 = 0, max = 0, peakMiB = 0;
};

Run Measure(const Receiver& receiver, const std::string& payload, const std::string& expected,
            const std::filesystem::path& dir) {
    Run run;
    PtyInstrument instrument;
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = BlockSize;
    // Long enough for a receiver that is still starting (Python) under load.
    options.echoTimeoutMs = WaitTimeoutMs;
    Clock::time_point lastEcho{};
    instrument.Start(options, [&](const SimulatorResult&) { lastEcho = Clock::now(); });
    const std::string file = (dir / (receiver.name + ".out")).string();
    std::filesystem::remove(file);
    const Process process = RunTraced(receiver.command(receiver, instrument.SlavePath(), file));
    if (!process.exitedZero)
        instrument.Stop();
    const SimulatorResult result = instrument.Wait();
    const double mib = payload.size() / (1024.0 * 1024.0);
    run.mibPerS = mib / std::chrono::duration<double>(lastEcho - result.requestAt).count();
    run.cpuMsPerMiB = process.cpuS * 1000 / mib;
    run.p50 = Percentile(result.echoTurnaroundUs, 0.50);
    run.max = Percentile(result.echoTurnaroundUs, 1.0);
    run.peakMiB = process.peakKiB / 1024.0;
    const bool exact = ReadFile(file) == expected;
    if (!exact)
        std::fprintf(stderr, "%s: the file differs from what was sent\n", receiver.name.c_str());
    run.ok = result.ok && process.exitedZero && exact && process.peakKiB > 0;
    std::filesystem::remove(file);
    return run;
}

void Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int Usage() {
    std::fprintf(stderr, "usage: bench_receivers [--rounds N] [--pause-ms MS] [--warm] "
                         "[--before TLVLOAD_CLI] [SIZE_MIB...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--floor") == 0)
        return RunMinimalReceiver(argv[2], WaitTimeoutMs, argv[3]).ok ? 0 : 1;

    int rounds = 3;
    int pauseMs = 3000;
    bool warm = false;
    std::string before;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--pause-ms" && i + 1 < argc)
            pauseMs = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--warm")
            warm = true;
        else if (arg == "--before" && i + 1 < argc)
            before = argv[++i];
        else if (std::atoi(argv[i]) > 0)
            sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
        else
            return Usage();
    }
    if (sizes.empty())
        sizes = {1, 2, 32, 256};

    char pattern[] = "/tmp/tlvreceivers.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directory(dir / "lock");
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    std::vector<Receiver> receivers = {
        {"floor", FloorCommand, self, "", false},
        {"tlvload-cli", CliCommand, TLVLOAD_CLI_PATH, (dir / "lock").string(), true},
        {"python", PythonCommand, PYTHON_RECEIVER_PATH, "", false},
    };
    if (!before.empty())
        receivers.push_back({"before", CliCommand, before, (dir / "lock").string(), true});

    std::printf("16 KiB blocks over a pty, every receiver a process of its own, %d rounds "
                "taking turns, %s; medians, ratios to the floor\n",
                rounds,
                warm ? "warm memory"
                     : ("cold memory (" + std::to_string(pauseMs) +
                        " ms pauses, checked by a first-touch probe)")
                           .c_str());
    std::printf("%5s %-12s | %-15s | %-15s | %-15s | %-17s | %-15s | %s\n", "MiB", "receiver",
                "MiB/s  ratio", "CPU ms/MiB r.", "echo p50 us r.", "echo max us r.",
                "peak MiB ratio", "ok");
    bool allOk = true;
    for (const std::size_t size : sizes) {
        const std::string payload = Payload(size * 1024 * 1024);
        const std::string bytesFile = std::string(1, '\0') + payload;
        const std::string dataFile = ModelDataFile(payload);
        std::map<std::string, std::vector<Run>> runs;
        std::vector<double> probes;
        int coldRuns = 0, allRuns = 0;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t turn = 0; turn < receivers.size(); ++turn) {
                const Receiver& receiver = receivers[(turn + round) % receivers.size()];
                // Paused until the probe finds memory cold, three times at most:
                // other processes on the machine free memory too, which is
                // warm for a while.
                std::unique_ptr<ColdProbe> probe;
                for (int attempt = 0; !warm && attempt < 3; ++attempt) {
                    probe.reset();
                    Pause(pauseMs);
                    probe = std::make_unique<ColdProbe>(4);
                    if (probe->MedianMs() >= ColdTouchMs)
                        break;
                }
                Run run =
                    Measure(receiver, payload, receiver.writesDataFile ? dataFile : bytesFile, dir);
                run.probeMs = probe ? probe->MedianMs() : 0;
                run.cold = run.probeMs >= ColdTouchMs;
                probes.push_back(run.probeMs);
                coldRuns += run.cold;
                ++allRuns;
                runs[receiver.name].push_back(run);
            }
        }
        for (const Receiver& receiver : receivers) {
            const std::vector<Run>& mine = runs[receiver.name];
            const std::vector<Run>& floor = runs["floor"];
            bool ok = true;
            for (const Run& run : mine)
                ok = ok && run.ok;
            allOk = allOk && ok;
            std::printf("%5zu %-12s", size, receiver.name.c_str());
            for (double Run::*field :
                 {&Run::mibPerS, &Run::cpuMsPerMiB, &Run::p50, &Run::max, &Run::peakMiB}) {
                std::vector<double> values, ratios;
                for (int i = 0; i < rounds; ++i) {
                    values.push_back(mine[i].*field);
                    ratios.push_back(mine[i].*field / floor[i].*field);
                }
                std::printf(field == &Run::max ? " | %9.0f %5.2f" : " | %8.4g %5.2f",
                            Median(values), Median(ratios));
            }
            std::printf(" | %s\n", ok ? "yes" : "NO");
        }
        if (!warm)
            std::printf("%5zu cold memory in %d of %d runs (first touch of a 2 MiB page, "
                        "median %.2f ms)\n",
                        size, coldRuns, allRuns, Median(probes));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return allOk ? 0 : 1;
}
