// The echo handshake over a real pseudo-terminal: the simulator on the master,
// the receive worker on the slave, 10 MB of payload per block size.
//
// For each echo the simulator times the round trip from its write of a block
// (ending with the control byte) to the echo's arrival. The same round trip is
// then timed against a minimal echo loop (poll, read, write back the last
// control byte) on the same kind of pty; the difference is the worker's own
// share of each round trip.
#include "simulator.h"
#include "thcom_unit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles Measure(std::vector<std::int64_t> samples) {
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
    };
    return {at(0.50), at(0.99)};
}

std::string Payload(std::size_t size) {
    std::string payload;
    payload.reserve(size);
    for (std::size_t i = 0; payload.size() < size; ++i)
        payload += std::to_string(i % 1000) + "\t12.5\t\xC0\xE1\r\n";
    // The handshake's markers must not appear inside the data.
    payload.resize(size);
    return payload;
}

struct Run {
    double seconds = 0;
    std::size_t blocks = 0;
    Percentiles turnaround;
    bool ok = false;
};

Run RunWorker(const std::string& payload, std::size_t blockSize, const std::string& file) {
    PtyInstrument instrument;
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = blockSize;
    instrument.Start(options);

    TThread::SetMainThread(pthread_self());
    TComTh worker(true);
    worker.PortName = instrument.SlavePath();
    worker.FileName = file;
    worker.Speed = 460800;
    // Beside the file, never in /var/lock.
    worker.LockDirectory = std::filesystem::path(file).parent_path() / "lock";
    bool done = false;
    worker.OnTerminate = [&] { done = true; };
    const auto start = Clock::now();
    worker.Start();
    while (!done)
        TThread::CheckSynchronize(50);
    const SimulatorResult result = instrument.Wait();
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.blocks = result.blocksSent;
    run.turnaround = Measure(result.echoTurnaroundUs);
    run.ok = result.ok && worker.Succeeded;
    return run;
}

// The smallest echo loop that can answer the instrument.
Run RunMinimalEcho(const std::string& payload, std::size_t blockSize) {
    PtyInstrument instrument;
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = blockSize;
    instrument.Start(options);
    const int fd = open(instrument.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    const auto start = Clock::now();
    [[maybe_unused]] ssize_t written = write(fd, "1", 1);
    std::vector<char> buffer(1 << 20);
    for (bool end = false; !end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        char control = 0;
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == '^' || buffer[i] == '$')
                control = buffer[i];
        if (control != 0)
            written = write(fd, &control, 1);
        end = control == '$';
    }
    const SimulatorResult result = instrument.Wait();
    close(fd);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.blocks = result.blocksSent;
    run.turnaround = Measure(result.echoTurnaroundUs);
    run.ok = result.ok;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = 10;
    if (argc > 1)
        megabytes = std::max(1, std::atoi(argv[1]));
    const std::string payload = Payload(megabytes * 1000 * 1000);
    char pattern[] = "/tmp/tlvbench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;

    std::printf("handshake over a pty, %zu MB payload\n", megabytes);
    std::printf("%-7s %9s %9s %8s | %-22s | %-22s | %s\n", "block", "blocks/s", "MB/s", "ok",
                "worker echo p50/p99 us", "minimal echo p50/p99", "worker share p50/p99 us");
    for (std::size_t blockSize : {64u, 1024u, 16384u}) {
        const Run worker = RunWorker(payload, blockSize, dir / "bench.tlv");
        const Run minimal = RunMinimalEcho(payload, blockSize);
        std::printf("%-7zu %9.0f %9.1f %8s | %9.0f / %-10.0f | %9.0f / %-10.0f | %9.0f / %.0f\n",
                    blockSize, worker.blocks / worker.seconds,
                    payload.size() / worker.seconds / 1e6, worker.ok ? "yes" : "NO",
                    worker.turnaround.p50, worker.turnaround.p99, minimal.turnaround.p50,
                    minimal.turnaround.p99, worker.turnaround.p50 - minimal.turnaround.p50,
                    worker.turnaround.p99 - minimal.turnaround.p99);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
