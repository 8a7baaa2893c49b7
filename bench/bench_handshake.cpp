// The echo handshake over a real pseudo-terminal: the simulator on the master,
// on the slave either the receive worker or the minimal receiver (the floor:
// poll, count, read, keep, echo, and the file written at the end). The two take turns, round after
// round, so that the machine's load falls on both alike; each figure is the median over the rounds,
// each ratio the median of the rounds' own ratios.
//
// Throughput runs from the start of the receiver to the simulator's last echo:
// opening the port and the whole transfer, not the writing of the file. For
// each echo the simulator times the round trip from its write of a block
// (ending with the control byte) to the echo's arrival.
#include "bench_figures.h"
#include "minimal_receiver.h"
#include "pty_instrument.h"
#include "thcom_unit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using bench::Median;
using bench::Payload;
using bench::Percentile;

struct Run {
    double megabytesPerSecond = 0;
    double p50 = 0, p99 = 0;
    bool ok = false;
};

// Serves one download to receive(path) and times it up to the last echo.
template <typename Receive>
Run Measure(const std::string& payload, std::size_t blockSize, Receive receive) {
    PtyInstrument instrument;
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = blockSize;
    Clock::time_point lastEcho{};
    instrument.Start(options, [&](const SimulatorResult&) { lastEcho = Clock::now(); });
    const Clock::time_point start = Clock::now();
    const bool received = receive(instrument.SlavePath());
    const SimulatorResult result = instrument.Wait();
    Run run;
    run.megabytesPerSecond =
        payload.size() / std::chrono::duration<double>(lastEcho - start).count() / 1e6;
    run.p50 = Percentile(result.echoTurnaroundUs, 0.50);
    run.p99 = Percentile(result.echoTurnaroundUs, 0.99);
    run.ok = result.ok && received;
    return run;
}

Run RunWorker(const std::string& payload, std::size_t blockSize, const std::filesystem::path& dir) {
    return Measure(payload, blockSize, [&](const std::string& port) {
        TComTh worker(true);
        worker.Request.PortName = port;
        worker.Request.FileName = dir / "bench.tlv";
        worker.Request.Speed = 460800;
        // Beside the file, never in /var/lock.
        worker.Request.LockDirectory = dir / "lock";
        bool done = false;
        worker.OnTerminate = [&] { done = true; };
        worker.Start();
        while (!done)
            TThread::CheckSynchronize(50);
        return worker.Succeeded.load();
    });
}

Run RunMinimal(const std::string& payload, std::size_t blockSize,
               const std::filesystem::path& dir) {
    return Measure(payload, blockSize, [&](const std::string& port) {
        return RunMinimalReceiver(port, ReceiveTimeoutMs, dir / "minimal.tlv").ok;
    });
}

} // namespace

int main(int argc, char** argv) {
    // The payload of the 16 KiB blocks; the smaller blocks, whose round trips
    // are what counts, get a tenth of it.
    std::size_t megabytes = 10;
    int rounds = 7;
    if (argc > 1)
        megabytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[1])));
    if (argc > 2)
        rounds = std::max(1, std::atoi(argv[2]));
    // One block size alone, for a profiler.
    const std::size_t onlyBlockSize = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 0;
    char pattern[] = "/tmp/tlvbench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    TThread::SetMainThread(pthread_self());

    std::printf("handshake over a pty, receive worker against the minimal receiver, "
                "%d rounds taking turns\n",
                rounds);
    std::printf("%-6s %8s | %-26s %6s | %-28s %6s | %s\n", "block", "payload",
                "MB/s worker / minimal", "ratio", "echo p50/p99 us worker/min", "p50 r.", "ok");
    bool allOk = true;
    for (std::size_t blockSize : {64u, 1024u, 16384u}) {
        if (onlyBlockSize != 0 && blockSize != onlyBlockSize)
            continue;
        const std::size_t size = megabytes * 1000 * 1000 / (blockSize == 16384 ? 1 : 10);
        const std::string payload = Payload(size);
        std::vector<Run> worker, minimal;
        std::vector<double> throughputRatio, p50Ratio;
        for (int round = 0; round < rounds; ++round) {
            // Who goes first changes every round.
            if (round % 2 == 0) {
                worker.push_back(RunWorker(payload, blockSize, dir));
                minimal.push_back(RunMinimal(payload, blockSize, dir));
            } else {
                minimal.push_back(RunMinimal(payload, blockSize, dir));
                worker.push_back(RunWorker(payload, blockSize, dir));
            }
            throughputRatio.push_back(worker.back().megabytesPerSecond /
                                      minimal.back().megabytesPerSecond);
            p50Ratio.push_back(worker.back().p50 / minimal.back().p50);
        }
        auto median = [](const std::vector<Run>& runs, double Run::*field) {
            std::vector<double> values;
            for (const Run& run : runs)
                values.push_back(run.*field);
            return Median(values);
        };
        const bool ok =
            std::all_of(worker.begin(), worker.end(), [](const Run& r) { return r.ok; }) &&
            std::all_of(minimal.begin(), minimal.end(), [](const Run& r) { return r.ok; });
        allOk = allOk && ok;
        std::printf(
            "%-6zu %6.1fMB | %11.1f / %-12.1f %6.2f | %5.0f/%-5.0f  %5.0f/%-8.0f %6.2f | %s\n",
            blockSize, size / 1e6, median(worker, &Run::megabytesPerSecond),
            median(minimal, &Run::megabytesPerSecond), Median(throughputRatio),
            median(worker, &Run::p50), median(worker, &Run::p99), median(minimal, &Run::p50),
            median(minimal, &Run::p99), Median(p50Ratio), ok ? "yes" : "NO");
    }
    std::filesystem::remove_all(dir);
    return allOk ? 0 : 1;
}
