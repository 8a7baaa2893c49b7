// Port discovery over 32 candidate nodes of which one answers.
//
// The 31 silent candidates are pseudo-terminals that were never unlocked: like a
// serial node with no hardware behind it, their open fails with an I/O error.
// The answering one is an ordinary pseudo-terminal.
#include "port_discovery_internal.h"
#include "temp_directory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A pty master whose slave stays locked; returns the slave's path.
std::string LockedPty(std::vector<int>& keep) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0)
        return {};
    keep.push_back(master);
    return ptsname(master);
}

std::string OpenPty(std::vector<int>& keep) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return {};
    keep.push_back(master);
    return ptsname(master);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const TempDirectory root;
    const fs::path devices = root / "dev", locks = root / "lock";
    fs::create_directories(devices);
    std::vector<int> masters;
    for (int i = 0; i < 32; ++i) {
        const std::string target = i == 7 ? OpenPty(masters) : LockedPty(masters);
        fs::create_symlink(target, devices / ("ttyS" + std::to_string(i)));
    }
    // Entries that are not candidates cost a directory read and a name test only.
    for (int i = 0; i < 64; ++i)
        fs::create_symlink("/nonexistent", devices / ("tty" + std::to_string(i)));

    std::vector<double> times;
    std::string found;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        found = ListSerialPorts(devices, locks);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("discovery: 32 candidates, 1 answering, 64 other tty entries, %d rounds\n", rounds);
    std::printf("found: %s\n", found.c_str());
    std::printf("median %.2f ms, max %.2f ms\n", times[times.size() / 2], times.back());
    for (int fd : masters)
        close(fd);
    return found == (devices / "ttyS7").string() ? 0 : 1;
}
