// The echo handshake through the kernel's real serial drivers in an emulated PC
// (QEMU without KVM), beside the same download over a pty on the host:
//   pty      tlvload-cli on the host, the simulator on a pty's master
//   uart     tlvload-cli in the guest on ttyS1 (8250 driver, emulated 16550A)
//   adapter  tlvload-cli in the guest on ttyUSB0 (ftdi_sio, emulated FTDI)
//   acm      tlvload-cli in the guest on ttyACM0 (cdc-acm), tlvsim in the guest on
//            the gadget's ttyGS0 (g_serial on dummy_hcd)
// For each echo the simulator times the round trip from its write of a block to
// the echo's arrival. The emulated lines do not pace received bytes at the line
// rate, and the guest's processor is emulated, so the figures compare the paths
// through the drivers, not line rates.
//
// Then the adapter's latency timer: what the driver holds while tlvload-cli has the
// port open and after, and what the timer would cost per block on a real adapter.
//
// Needs the machine's files: ctest -R real_drivers.prepare first.
//   bench_real_drivers [PAYLOAD_KB]
#include "guest_machine.h"
#include "simulator.h"
#include "temp_directory.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Payload(std::size_t size) {
    std::string payload;
    for (std::size_t i = 0; payload.size() < size; ++i)
        payload += std::to_string(i % 1000) + "\t12.5\t\xC0\xE1\r\n";
    payload.resize(size);
    payload.back() = '#';
    return payload;
}

struct Figures {
    bool ok = false;
    double seconds = 0;
    std::size_t bytes = 0;
    double p50 = 0, p99 = 0; // echo turnaround, µs
};

Figures Summarise(SimulatorResult result, double seconds) {
    Figures figures;
    figures.ok = result.ok;
    figures.seconds = seconds;
    figures.bytes = result.bytesSent;
    auto& samples = result.echoTurnaroundUs;
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        figures.p50 = static_cast<double>(samples[(samples.size() - 1) / 2]);
        figures.p99 = static_cast<double>(samples[(samples.size() - 1) * 99 / 100]);
    }
    return figures;
}

Figures OverHostPty(const std::string& cli, const std::string& payload, std::size_t block) {
    PtyInstrument instrument;
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = block;
    instrument.Start(options);
    const TempDirectory directory;
    const auto start = Clock::now();
    ChildProcess process({cli, "--port", instrument.SlavePath(), "--speed", "115200", "--output",
                          directory / "bench.tlv"},
                         ChildSetup::Logged(directory / "log"));
    const int status = process.Wait(300s);
    const SimulatorResult result = instrument.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Figures figures = Summarise(result, seconds);
    figures.ok = figures.ok && status == 0;
    return figures;
}

Figures InGuest(GuestMachine& machine, const std::string& hostPath, const std::string& guestPort,
                const std::string& payload, std::size_t block) {
    const int fd = ::open(hostPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    SimulatorOptions options;
    options.payload = payload;
    options.blockSize = block;
    std::atomic<bool> stop{false};
    SimulatorResult result;
    std::thread server([&] { result = RunInstrumentSession(fd, options, stop); });
    const auto start = Clock::now();
    const GuestCommandResult download = machine.Run(
        "tlvload-cli --port " + guestPort + " --speed 115200 --output /tmp/bench.tlv", 600s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!download.finished || download.status != 0)
        stop = true;
    server.join();
    ::close(fd);
    Figures figures = Summarise(result, seconds);
    figures.ok = figures.ok && download.finished && download.status == 0;
    return figures;
}

// The USB CDC-ACM path has its instrument inside the guest: tlvsim on g_serial's
// ttyGS0, the gadget side of the emulated controller whose host side cdc-acm
// makes ttyACM0 of. Its echo turnarounds stay in the guest, so only the totals
// are known here.
Figures InGuestAcm(GuestMachine& machine, const std::string& payload, std::size_t block) {
    machine.Run("rm -f /tmp/bench.payload");
    // The command channel takes lines: the payload goes across in hex.
    static const char digits[] = "0123456789abcdef";
    for (std::size_t at = 0; at < payload.size(); at += 8192) {
        std::string hex;
        for (const unsigned char byte : payload.substr(at, 8192)) {
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        machine.Run("echo " + hex + " | xxd -r -p >> /tmp/bench.payload");
    }
    // The gadget's terminal keeps 9600 whatever is asked, and paces nothing by it.
    machine.Run("tlvsim --device /dev/ttyGS0 --speed 9600 --block-size " + std::to_string(block) +
                " /tmp/bench.payload </dev/null >/tmp/bench.sim 2>&1 & "
                "i=0; while ! grep -q serving /tmp/bench.sim && [ $i -lt 200 ]; do usleep 50000; "
                "i=$((i+1)); done");
    const auto start = Clock::now();
    const GuestCommandResult download =
        machine.Run("tlvload-cli --port /dev/ttyACM0 --speed 115200 --output /tmp/bench.tlv", 600s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const GuestCommandResult sim =
        machine.Run("i=0; while pidof tlvsim >/dev/null && [ $i -lt 100 ]; do usleep 50000; "
                    "i=$((i+1)); done; cat /tmp/bench.sim");
    Figures figures;
    figures.seconds = seconds;
    figures.bytes = payload.size();
    figures.ok =
        download.finished && download.status == 0 && sim.output.find(": ok") != std::string::npos;
    return figures;
}

void Print(const char* path, std::size_t block, const Figures& f) {
    if (f.p50 == 0 && f.p99 == 0)
        std::printf("| %s | %zu B | %.0f | %.1f | (in the guest) |%s\n", path, block,
                    f.bytes / f.seconds / 1000.0, f.seconds, f.ok ? "" : " FAILED");
    else
        std::printf("| %s | %zu B | %.0f | %.1f | %.0f / %.0f µs |%s\n", path, block,
                    f.bytes / f.seconds / 1000.0, f.seconds, f.p50, f.p99, f.ok ? "" : " FAILED");
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t payloadSize = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) * 1024;
    signal(SIGPIPE, SIG_IGN);
    const std::string work = REAL_DRIVERS_DIR;
    if (!std::filesystem::exists(work + "/initramfs.cpio.gz")) {
        std::fprintf(stderr, "no machine in %s: run ctest -R real_drivers.prepare first\n",
                     work.c_str());
        return 2;
    }
    GuestMachineOptions options;
    options.workDirectory = work;
    options.name = "bench";
    GuestMachine machine(options);
    std::string error;
    const auto bootStart = Clock::now();
    if (!machine.Boot(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("boot to the guest's runner: %.1f s\n",
                std::chrono::duration<double>(Clock::now() - bootStart).count());
    machine.Run("insmod /lib/modules/g_serial.ko; i=0; while { [ ! -e /dev/ttyUSB0 ] || "
                "[ ! -e /dev/ttyACM0 ]; } && [ $i -lt 300 ]; do usleep 100000; i=$((i+1)); done");

    const std::string payload = Payload(payloadSize);
    std::printf("\n%zu KiB payload, tlvload-cli at 115200 bit/s\n\n", payloadSize / 1024);
    std::printf(
        "| path | block | KB/s | seconds | echo turnaround p50 / p99 |\n|---|---|---|---|---|\n");
    for (const std::size_t block : {64, 1024}) {
        Print("host pty", block, OverHostPty(TLVLOAD_CLI_PATH, payload, block));
        Print("guest 16550A (8250)", block,
              InGuest(machine, machine.UartHostPath(), "/dev/ttyS1", payload, block));
        Print("guest FTDI (ftdi_sio)", block,
              InGuest(machine, machine.AdapterHostPath(), "/dev/ttyUSB0", payload, block));
        Print("guest CDC-ACM (cdc-acm, g_serial)", block, InGuestAcm(machine, payload, block));
    }

    // The latency timer as the driver holds it, sampled while a slow download runs.
    const std::string timer = "/sys/class/tty/ttyUSB0/device/latency_timer";
    const int fd = ::open(machine.AdapterHostPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    SimulatorOptions slow;
    slow.payload = Payload(2048);
    slow.blockSize = 64;
    slow.delayMs = 50;
    std::atomic<bool> stop{false};
    std::thread server([&] { RunInstrumentSession(fd, slow, stop); });
    const GuestCommandResult sampled = machine.Run(
        "echo before=$(cat " + timer +
            "); tlvload-cli --port /dev/ttyUSB0 --output /tmp/t.tlv & sleep 1; echo during=$(cat " +
            timer + "); wait; echo after=$(cat " + timer + ")",
        120s);
    server.join();
    ::close(fd);
    std::printf("\nftdi_sio latency_timer (ms): %s", sampled.output.c_str());

    // A real adapter sends what it holds when its buffer fills or its latency timer
    // runs out; a block's last bytes (the control byte among them) wait for the
    // timer, so each block can cost up to the timer before its echo can start.
    std::printf(
        "\nlatency timer's cost per block on a real adapter (wire time: 10 bits a byte)\n\n"
        "| rate | block | wire time | +16 ms | +1 ms (low latency) |\n|---|---|---|---|---|\n");
    for (const int rate : {9600, 115200, 460800}) {
        for (const int block : {64, 1024}) {
            const double wireMs = (block + 1) * 10.0 * 1000.0 / rate;
            std::printf("| %d | %d B | %.1f ms | +%.0f %% | +%.1f %% |\n", rate, block, wireMs,
                        1600.0 / wireMs, 100.0 / wireMs);
        }
    }
    return 0;
}
