// What the real-driver groups share: the ports, the payload, one machine per
// group, the instrument on either side, and the guest commands that download,
// read a file back and wait for a node. Each group's cases are in a file of
// their own (real_drivers_<group>.cpp); all of them make one test program, whose
// groups CTest runs one boot at a time.
#pragma once

#include "child_process.h"
#include "file_contents.h"
#include "guest_machine.h"
#include "row_name.h"
#include "temp_directory.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Port {
    const char* name;
    const char* guestPath;
    bool adapter;
};
PRINT_ROW_BY_NAME(Port)
inline constexpr Port Uart{"Uart", "/dev/ttyS1", false};
inline constexpr Port Adapter{"Adapter", "/dev/ttyUSB0", true};

inline const std::string WorkDirectory = REAL_DRIVERS_DIR;

// Text lines that carry every byte value the line can carry inside the data: all
// but line ends, the two control bytes and 0x98 (which the file stage turns into
// "?"). XON, XOFF, ^C and DEL among them would show any line discipline that is
// not raw. The result is its own expected file.
std::string MakePayload(std::size_t size);

// Where a received file departs from what was sent: each run of sent bytes that
// is missing, by its offset in the payload, in the instrument's block (the block
// counts the header byte that precedes the payload) and in the adapter's 62-byte
// packets from the block's start.
std::string DescribeLoss(const std::string& sent, const std::string& received,
                         std::size_t blockSize);

// The text's non-empty lines.
std::vector<std::string> Lines(const std::string& text);

// --- one machine per group --------------------------------------------------

struct Group {
    std::unique_ptr<GuestMachine> machine;
    std::string error;
    std::vector<std::unique_ptr<ChildProcess>> helpers; // outlive the machine
};

std::map<std::string, Group>& Groups();

// Boots the group's machine on first use; nullptr (with error) when it failed,
// and then every later case of the group fails at once instead of booting again.
GuestMachine* BootGroup(const std::string& name, GuestMachineOptions options, std::string& error);

// --- the instrument on the host side ----------------------------------------

class Instrument {
public:
    // tlvsim serving one download (or more, with "--loop" in extra) on hostPath.
    Instrument(const std::string& hostPath, const std::string& payload, int speed,
               std::size_t blockSize, std::vector<std::string> extra = {}) {
        WriteFile(directory_ / "payload", payload);
        std::vector<std::string> arguments = {TLVSIM_PATH,
                                              "--device",
                                              hostPath,
                                              "--speed",
                                              std::to_string(speed),
                                              "--block-size",
                                              std::to_string(blockSize)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(directory_ / "payload");
        process_ = ChildProcess(arguments, ChildSetup::Logged(directory_ / "log"));
    }
    ~Instrument() { Stop(); }

    // True once tlvsim has the line open and waits for the request.
    bool WaitServing() {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (Log().find("tlvsim: прибор на порту") != std::string::npos)
                return true;
            if (!process_.Running())
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int Wait(std::chrono::milliseconds limit = 30s) { return process_.Wait(limit); }
    // Ends tlvsim (it may still be waiting for a request) and returns its status.
    int Stop() {
        process_.Signal(SIGTERM);
        const int status = process_.Wait(10s);
        if (status < 0) {
            process_.Signal(SIGKILL);
            return process_.Wait(10s);
        }
        return status;
    }
    std::string Log() const { return ReadFile(directory_ / "log"); }

private:
    TempDirectory directory_;
    ChildProcess process_;
};

// --- the guest side ----------------------------------------------------------

// The guest command line of one download: tlvload-cli on port at speed into output.
std::string DownloadCommand(const std::string& port, int speed, const std::string& output);

// Contents of a guest file; nullopt when it does not exist or could not be read.
std::optional<std::string> GuestFile(GuestMachine& machine, const std::string& path);

// True once the node is there (or, with present false, gone); waits up to 30 s.
bool WaitForNode(GuestMachine& machine, const std::string& path, bool present = true);

// What QEMU's trace log gained since construction.
class TraceWindow {
public:
    explicit TraceWindow(const GuestMachine& machine)
        : path_(machine.TracePath()), start_(ReadFile(path_).size()) {}
    std::string Text() const { return ReadFile(path_).substr(start_); }

    // Rates the emulated hardware was set to: the UART's divisor or the adapter's
    // baud-rate request, as QEMU decoded them.
    std::vector<int> Rates(const Port& port) const {
        const std::regex pattern(port.adapter ? R"(usb_serial_set_baud .*baud rate (\d+))"
                                              : R"(serial_update_parameters baudrate=(\d+))");
        std::vector<int> rates;
        const std::string text = Text();
        for (std::sregex_iterator match(text.begin(), text.end(), pattern), end; match != end;
             ++match)
            rates.push_back(std::stoi((*match)[1]));
        return rates;
    }

private:
    std::string path_;
    std::size_t start_;
};

// A command's result for a failure message.
std::string Describe(const GuestCommandResult& result);

// Puts a payload into the guest for tlvsim; the command channel takes lines, so
// it goes across in hex. Returns its path in the guest.
std::string UploadPayload(GuestMachine& machine, const std::string& payload);

// tlvsim inside the guest, on the gadget's terminal. One at a time.
class GuestInstrument {
public:
    GuestInstrument(GuestMachine& machine, const std::string& terminal,
                    const std::string& payloadPath, int speed, std::size_t blockSize,
                    const std::string& extra = "")
        : machine_(machine) {
        // tlvsim says "прибор на порту TERMINAL, SPEED бит/с" once it serves;
        // the path and the comma after it are the ASCII part of that line.
        servingMark_ = " " + terminal + ", ";
        const std::string command = "tlvsim --device " + terminal + " --speed " +
                                    std::to_string(speed) + " --block-size " +
                                    std::to_string(blockSize) + " " + extra + " " + payloadPath;
        machine_.Run("rm -f /tmp/sim.log /tmp/sim.status /tmp/sim.pid; (" + command +
                     " >/tmp/sim.log 2>&1 & echo $! >/tmp/sim.pid; wait $!; echo $? "
                     ">/tmp/sim.status) >/dev/null 2>&1 &");
    }
    ~GuestInstrument() { Stop(); }

    bool WaitServing() {
        return machine_
                   .Run("i=0; while ! grep -qF '" + servingMark_ +
                            "' /tmp/sim.log 2>/dev/null && "
                            "[ ! -e /tmp/sim.status ] && [ $i -lt 400 ]; do usleep 50000; "
                            "i=$((i+1)); done; grep -qF '" +
                            servingMark_ + "' /tmp/sim.log",
                        60s)
                   .status == 0;
    }
    // tlvsim's exit status, or -1 when it is still running after limit.
    int Wait(std::chrono::seconds limit = 30s) {
        const GuestCommandResult result =
            machine_.Run("i=0; while [ ! -s /tmp/sim.status ] && [ $i -lt " +
                             std::to_string(limit.count() * 20) +
                             " ]; do usleep 50000; i=$((i+1)); done; cat /tmp/sim.status",
                         limit + 30s);
        if (!result.finished || result.status != 0 || result.output.empty())
            return -1;
        return std::stoi(result.output);
    }
    int Stop() {
        if (stopped_ >= 0)
            return stopped_;
        machine_.Run("[ -s /tmp/sim.status ] || kill $(cat /tmp/sim.pid) 2>/dev/null");
        stopped_ = Wait(10s);
        return stopped_;
    }
    std::string Log() { return machine_.Run("cat /tmp/sim.log").output; }

private:
    GuestMachine& machine_;
    std::string servingMark_;
    int stopped_ = -1;
};
