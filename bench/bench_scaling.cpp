// How a download scales with its size: 16 KiB blocks through a pty, the
// simulator on the master, on the slave either tlvload's receive worker (the
// whole download: receive, convert, write the file) or the floor of
// bench/minimal_receiver (receive, keep, echo, write). Each receiver runs as a
// process of its own (this program started again with --receive), so that its
// peak resident memory and CPU time are its own; the two take turns round
// after round. For each size: wall time (from the receiver's start to its
// exit, file written), CPU time (user + system), the echo round trip as the
// simulator sees it (p50, p99, max) and peak RSS; the figures are medians over
// the rounds, the ratios medians of each round's own ratio. Throughput runs
// from the simulator's reading of the request to its last echo.
//
//   bench_scaling [ROUNDS [SIZE_MIB...]]     default: 3 rounds, 1 2 8 32 64 256
#include "bench_figures.h"
#include "data_file_model.h"
#include "file_contents.h"
#include "minimal_receiver.h"
#include "pty_instrument.h"
#include "thcom_unit.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BlockSize = 16 * 1024;

using bench::Median;
using bench::Payload;
using bench::Percentile;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- The receiver's process ----

// The peak resident memory of this process since its exec, in KiB. (What
// wait4 reports would include the parent's peak: a spawned child starts on
// the parent's memory, whose peak the kernel carries over at exec.)
long ResidentPeakKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::atol(line + 6);
    std::fclose(status);
    return kib;
}

// Longer than the instrument's 5 s: on a loaded machine the simulator, with a
// payload of hundreds of megabytes, has been seen to take longer than that to
// start sending, which is no part of what is measured here.
constexpr int WaitTimeoutMs = 30000;

bool ReceiveWith(const std::string& kind, const std::string& port, const std::string& file) {
    if (kind == "floor")
        return RunMinimalReceiver(port, WaitTimeoutMs, file).ok;
    TThread::SetMainThread(pthread_self());
    TComTh worker(true);
    worker.Request.PortName = port;
    worker.Request.FileName = file;
    worker.Request.Speed = 460800;
    worker.Request.WaitTimeoutMs = WaitTimeoutMs;
    worker.Request.LockDirectory = std::filesystem::path(file).parent_path() / "lock";
    worker.OnShowMessage = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    bool done = false;
    worker.OnTerminate = [&] { done = true; };
    worker.Start();
    while (!done)
        TThread::CheckSynchronize(50);
    return worker.Succeeded;
}

// Prints the moment of the request (steady_clock is the system's monotonic
// clock, the same in both processes), then, at the end, the peak RSS.
int Receive(const std::string& kind, const std::string& port, const std::string& file) {
    std::printf("%lld\n", static_cast<long long>(NowNs()));
    std::fflush(stdout);
    const bool ok = ReceiveWith(kind, port, file);
    std::printf("%ld\n", ResidentPeakKiB());
    return ok ? 0 : 1;
}

// ---- The parent ----

struct Run {
    bool ok = false;
    double wallS = 0, cpuS = 0, mibPerS = 0;
    double p50 = 0, p99 = 0, max = 0; // µs
    double rssMiB = 0;
};

Run Measure(const char* self, const char* kind, const std::string& payload,
            const std::string& expected, const std::filesystem::path& dir) {
    Run run;
    PtyInstrument instrument;
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = BlockSize;
    Clock::time_point lastEcho{};
    instrument.Start(options, [&](const SimulatorResult&) { lastEcho = Clock::now(); });

    const std::string file = (dir / (std::string(kind) + ".tlv")).string();
    std::filesystem::remove(file);
    int out[2];
    if (::pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port = instrument.SlavePath();
    const char* argv[] = {self, "--receive", kind, port.c_str(), file.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    std::string started;
    char text[64];
    for (ssize_t got; (got = ::read(out[0], text, sizeof text)) > 0;)
        started.append(text, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const Clock::time_point exited = Clock::now();
    // A receiver that gave up leaves the simulator waiting to send.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        instrument.Stop();
    const SimulatorResult result = instrument.Wait();

    const Clock::time_point start{std::chrono::nanoseconds(std::atoll(started.c_str()))};
    // From the receiver's start (before it opens the port) to its exit.
    run.wallS = std::chrono::duration<double>(exited - start).count();
    run.mibPerS = payload.size() /
                  std::chrono::duration<double>(lastEcho - result.requestAt).count() /
                  (1024.0 * 1024.0);
    run.cpuS = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.rssMiB = std::atol(started.c_str() + started.find('\n') + 1) / 1024.0;
    run.p50 = Percentile(result.echoTurnaroundUs, 0.50);
    run.p99 = Percentile(result.echoTurnaroundUs, 0.99);
    run.max = Percentile(result.echoTurnaroundUs, 1.0);
    const bool exact = ReadFile(file) == expected;
    if (!exact)
        std::fprintf(stderr, "%s: the file differs from what was sent\n", kind);
    run.ok = result.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && exact;
    std::filesystem::remove(file);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--receive") == 0)
        return Receive(argv[2], argv[3], argv[4]);

    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
    if (sizes.empty())
        sizes = {1, 2, 8, 32, 64, 256};
    char pattern[] = "/tmp/tlvscaling.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directory(dir / "lock");
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    std::printf("16 KiB blocks over a pty; tlvload's worker (T) against the floor (F), "
                "%d rounds taking turns; medians, ratio T/F\n",
                rounds);
    std::printf("%5s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s | %s\n", "MiB",
                "wall s T/F ratio", "CPU s T/F ratio", "echo p50 us T/F ratio",
                "echo p99 us T/F ratio", "echo max us T/F ratio", "peak RSS MiB T/F ratio",
                "MiB/s T/F ratio", "ok");
    bool allOk = true;
    for (const std::size_t mib : sizes) {
        const std::string payload = Payload(mib * 1024 * 1024);
        // What each must write: the worker the data file, the floor the bytes
        // it kept (the header byte, then the payload).
        const std::string workerFile = ModelDataFile(payload);
        const std::string floorFile = std::string(1, '\0') + payload;
        std::vector<Run> worker, floor;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                worker.push_back(Measure(self.c_str(), "worker", payload, workerFile, dir));
                floor.push_back(Measure(self.c_str(), "floor", payload, floorFile, dir));
            } else {
                floor.push_back(Measure(self.c_str(), "floor", payload, floorFile, dir));
                worker.push_back(Measure(self.c_str(), "worker", payload, workerFile, dir));
            }
        }
        bool ok = true;
        for (int i = 0; i < rounds; ++i)
            ok = ok && worker[i].ok && floor[i].ok;
        allOk = allOk && ok;
        std::printf("%5zu", mib);
        for (double Run::*field : {&Run::wallS, &Run::cpuS, &Run::p50, &Run::p99, &Run::max,
                                   &Run::rssMiB, &Run::mibPerS}) {
            std::vector<double> t, f, r;
            for (int i = 0; i < rounds; ++i) {
                t.push_back(worker[i].*field);
                f.push_back(floor[i].*field);
                r.push_back(worker[i].*field / floor[i].*field);
            }
            std::printf(" | %8.3g %8.3g %4.2f", Median(t), Median(f), Median(r));
        }
        std::printf(" | %s\n", ok ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return allOk ? 0 : 1;
}
