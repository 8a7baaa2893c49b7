// The simulator at size, as the real tlvsim program runs: how soon the first
// byte follows the request with a large payload (a receiver waits 5 s for it),
// and how much memory --loop holds after many downloads.
//
// Usage: bench_tlvsim [MEBIBYTES [ROUNDS [DOWNLOADS]]]   (default 256 3 300)
//
// First byte: tlvsim on a payload file of MEBIBYTES MiB and of 1 KiB; a raw
// client on the pty sends the request and times the first byte back, ROUNDS
// times each, the two sizes taking turns (the rest of each download is not
// waited for). Memory: tlvsim --loop on 64 KiB sent
// in 16-byte blocks (4096 echoes a download); its resident size (VmRSS) after
// 10 downloads and after DOWNLOADS, and the growth per download in between.
// BENCH_TLVSIM names another tlvsim to measure (an older build, to compare).
#include "bench_figures.h"
#include "child_process.h"
#include "temp_directory.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

UniqueFd OpenRaw(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return fd;
    termios settings{};
    ::tcgetattr(fd.get(), &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd.get(), TCSANOW, &settings);
    return fd;
}

// Waits up to limitMs for bytes and reads what is there; 0 on time-out or end.
ssize_t ReadSome(int fd, char* buffer, std::size_t size, int limitMs) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, limitMs) <= 0)
        return 0;
    return ::read(fd, buffer, size);
}

// One download as a receiver does it: the request, then every control byte
// echoed, until the end marker. Returns the microseconds from the request to
// the first byte, or -1 when the download did not complete.
double Download(int fd) {
    const Clock::time_point asked = Clock::now();
    if (::write(fd, "1", 1) != 1)
        return -1;
    double firstByteUs = -1;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ReadSome(fd, buffer, sizeof buffer, 10000);
        if (count <= 0)
            return -1;
        if (firstByteUs < 0)
            firstByteUs = std::chrono::duration<double, std::micro>(Clock::now() - asked).count();
        // The instrument sends nothing after a control byte until its echo, so
        // a chunk's control byte is its last byte.
        const char last = buffer[count - 1];
        if (last == '^' || last == '$') {
            if (::write(fd, &last, 1) != 1)
                return -1;
            if (last == '$')
                return firstByteUs;
        }
    }
}

std::string Simulator() {
    const char* other = std::getenv("BENCH_TLVSIM");
    return other != nullptr && *other != '\0' ? other : TLVSIM_PATH;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double FirstByteMs(const std::string& payloadFile) {
    ChildProcess simulator({Simulator(), payloadFile});
    const std::string port = simulator.ReadLine(std::chrono::seconds(60));
    if (port.empty())
        return -1;
    UniqueFd line = OpenRaw(port);
    if (!line.valid())
        return -1;
    const Clock::time_point asked = Clock::now();
    char byte;
    if (::write(line.get(), "1", 1) != 1 || ReadSome(line.get(), &byte, 1, 10000) != 1)
        return -1;
    // The rest of the download is not waited for: the simulator goes with its
    // owner.
    return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

} // namespace

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? std::atol(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int downloads = argc > 3 ? std::atoi(argv[3]) : 300;
    TempDirectory work;
    const std::string large = work / "large.txt", small = work / "small.txt";
    {
        const std::string block = bench::Payload(1 << 20);
        std::ofstream out(large, std::ios::binary);
        for (long i = 0; i < mebibytes; ++i)
            out << block;
        std::ofstream(small, std::ios::binary) << bench::Payload(1024);
    }

    std::vector<double> largeMs, smallMs;
    for (int round = 0; round < rounds; ++round) {
        largeMs.push_back(FirstByteMs(large));
        smallMs.push_back(FirstByteMs(small));
    }
    std::printf("first byte after the request, median of %d: %ld MiB %.2f ms, 1 KiB %.2f ms\n",
                rounds, mebibytes, bench::Median(largeMs), bench::Median(smallMs));
    for (double ms : largeMs)
        if (ms < 0)
            std::printf("  a %ld MiB download did not complete\n", mebibytes);

    const std::string loopPayload = work / "loop.txt";
    std::ofstream(loopPayload, std::ios::binary) << bench::Payload(64 * 1024);
    ChildProcess simulator({Simulator(), "--loop", "--block-size", "16", loopPayload});
    const std::string port = simulator.ReadLine();
    UniqueFd line = OpenRaw(port);
    if (!line.valid()) {
        std::printf("tlvsim did not start: %s\n", simulator.Error().c_str());
        return 1;
    }
    long early = -1;
    const Clock::time_point start = Clock::now();
    for (int done = 1; done <= downloads; ++done) {
        if (Download(line.get()) < 0) {
            std::printf("download %d did not complete\n", done);
            return 1;
        }
        if (done == 10)
            early = ResidentKiB(simulator.Pid());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long late = ResidentKiB(simulator.Pid());
    std::printf("--loop resident size: %ld KiB after 10 downloads, %ld KiB after %d "
                "(%.2f KiB a download; %.1f s for all)\n",
                early, late, downloads,
                downloads > 10 ? static_cast<double>(late - early) / (downloads - 10) : 0.0,
                seconds);
    simulator.Signal(SIGTERM);
    simulator.Wait();
    return 0;
}
