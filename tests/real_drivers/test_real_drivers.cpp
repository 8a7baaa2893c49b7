// tlvload-cli on the Linux kernel's real serial drivers: the 8250 driver with an
// emulated 16550A (ttyS1) and ftdi_sio with an emulated FTDI adapter (ttyUSB0),
// in a QEMU machine; tlvsim plays the instrument on the host side of each line.
// And cdc-acm (ttyACM0), whose device is a gadget on an emulated USB controller in
// the same guest, with tlvsim inside the guest.
//
// Each group of cases (the suite name's first word) shares one boot:
//   Transfer  QEMU's own ptys behind both ports (modem inputs present)
//   CtsLow    the ports' host side is a terminal QEMU cannot read modem lines
//             from, so the guest sees CTS low
//   Unplug    the adapter pulled through QEMU's monitor and plugged back
//   Acm       USB CDC-ACM (cdc-acm) with g_serial on an emulated controller as the
//             device, tlvsim inside the guest
//   Chips     CH340, CP2102, PL2303 TA and PL2303 G on their own drivers (ch341,
//             cp210x, pl2303): the guest presents each chip to itself through
//             its emulated USB device controller (usb_gadget), and tlvsim plays
//             the instrument inside the guest, on the gadget's terminal
#include "file_contents.h"
#include "guest_machine.h"
#include "pty_pair.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Port {
    const char* name;
    const char* guestPath;
    bool adapter;
};
void PrintTo(const Port& port, std::ostream* out) {
    *out << port.name;
}
constexpr Port Uart{"Uart", "/dev/ttyS1", false};
constexpr Port Adapter{"Adapter", "/dev/ttyUSB0", true};

const std::string WorkDirectory = REAL_DRIVERS_DIR;

// Text lines that carry every byte value the line can carry inside the data: all
// but line ends, the two control bytes and 0x98 (which the file stage turns into
// "?"). XON, XOFF, ^C and DEL among them would show any line discipline that is
// not raw. The result is its own expected file.
std::string MakePayload(std::size_t size) {
    std::string allowed;
    for (int byte = 0; byte < 256; ++byte)
        if (byte != '\n' && byte != '\r' && byte != '^' && byte != '$' && byte != 0x98)
            allowed += static_cast<char>(byte);
    std::string payload;
    std::size_t next = 0;
    for (int line = 0; payload.size() < size; ++line) {
        char number[16];
        std::snprintf(number, sizeof number, "%06d:", line);
        payload += number;
        for (int i = 0; i < 48; ++i)
            payload += allowed[next++ % allowed.size()];
        payload += "#\n";
    }
    return payload;
}

std::string HexDecode(const std::string& hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = value;
        } else {
            bytes += static_cast<char>(high * 16 + value);
            high = -1;
        }
    }
    return bytes;
}

// Where a received file departs from what was sent: each run of sent bytes that
// is missing, by its offset in the payload, in the instrument's block (the block
// counts the header byte that precedes the payload) and in the adapter's 62-byte
// packets from the block's start.
std::string DescribeLoss(const std::string& sent, const std::string& received,
                         std::size_t blockSize) {
    constexpr std::size_t anchor = 24;
    std::ostringstream out;
    std::size_t i = 0;
    std::size_t j = 0;
    int runs = 0;
    while (i < sent.size() && j < received.size() && runs < 40) {
        if (sent[i] == received[j]) {
            ++i;
            ++j;
            continue;
        }
        const std::size_t resume = sent.find(received.substr(j, anchor), i);
        if (resume == std::string::npos) {
            out << "  differs from payload offset " << i << " (file offset " << j
                << ") on, not by a missing run\n";
            return out.str();
        }
        const std::size_t stream = i + 1;
        out << "  missing " << resume - i << " bytes at payload offset " << i << ": block "
            << stream / blockSize + 1 << " offset " << stream % blockSize << " (packet "
            << stream % blockSize / 62 << " byte " << stream % blockSize % 62 << ") to offset "
            << (resume + 1) % blockSize << "\n";
        i = resume;
        ++runs;
    }
    if (i < sent.size())
        out << "  missing the last " << sent.size() - i << " bytes\n";
    if (j < received.size())
        out << "  " << received.size() - j << " bytes more than sent at the end\n";
    return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// --- one machine per group --------------------------------------------------

struct Group {
    std::unique_ptr<GuestMachine> machine;
    std::string error;
    std::vector<std::unique_ptr<ChildProcess>> helpers; // outlive the machine
};

std::map<std::string, Group>& Groups() {
    static std::map<std::string, Group> groups;
    return groups;
}

class GroupsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto& [name, group] : Groups()) {
            group.machine.reset();
            group.helpers.clear();
        }
    }
};
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new GroupsEnvironment); // NOLINT

// Boots the group's machine on first use; nullptr (with error) when it failed,
// and then every later case of the group fails at once instead of booting again.
GuestMachine* BootGroup(const std::string& name, GuestMachineOptions options, std::string& error) {
    Group& group = Groups()[name];
    if (!group.machine && group.error.empty()) {
        options.workDirectory = WorkDirectory;
        options.name = name;
        options.traceEvents = {"serial_update_parameters", "usb_serial_set_baud"};
        auto machine = std::make_unique<GuestMachine>(options);
        const auto start = Clock::now();
        if (machine->Boot(group.error)) {
            std::printf("[ machine ] %s booted in %.1f s\n", name.c_str(),
                        std::chrono::duration<double>(Clock::now() - start).count());
            group.machine = std::move(machine);
        } else if (group.error.empty()) {
            group.error = "boot failed";
        }
    }
    error = group.error;
    return group.machine.get();
}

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
            if (Log().find("serving on") != std::string::npos)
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

std::string DownloadCommand(const Port& port, int speed, const std::string& output) {
    return "tlvload-cli --port " + std::string(port.guestPath) + " --speed " +
           std::to_string(speed) + " --output " + output;
}

// Contents of a guest file; nullopt when it does not exist or could not be read.
std::optional<std::string> GuestFile(GuestMachine& machine, const std::string& path) {
    GuestCommandResult result = machine.Run("test -f " + path + " && xxd -p " + path);
    // A read changes nothing: one that the channel delivered incomplete is read again.
    for (int retry = 0; retry < 2 && !result.intact; ++retry)
        result = machine.Run("test -f " + path + " && xxd -p " + path);
    EXPECT_TRUE(result.intact) << result.output.substr(0, 200);
    if (!result.finished || result.status != 0)
        return std::nullopt;
    return HexDecode(result.output);
}

bool WaitForNode(GuestMachine& machine, const std::string& path, bool present = true) {
    const std::string test = present ? "[ ! -e " + path + " ]" : "[ -e " + path + " ]";
    const GuestCommandResult result = machine.Run(
        "i=0; while " + test + " && [ $i -lt 300 ]; do usleep 100000; i=$((i+1)); done; " +
            (present ? "[ -e " : "[ ! -e ") + path + " ]",
        60s);
    return result.finished && result.status == 0;
}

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

std::string Describe(const GuestCommandResult& result) {
    if (!result.intact)
        return "status " + std::to_string(result.status) + ", output incomplete:\n" + result.output;
    return result.finished
               ? "status " + std::to_string(result.status) + ", output:\n" + result.output
               : "no end within the time limit; output so far:\n" + result.output;
}

// ============================================================================
// Transfer group

class TransferGroup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        machine_ = BootGroup("Transfer", {}, error);
        ASSERT_NE(machine_, nullptr) << error;
        ASSERT_TRUE(WaitForNode(*machine_, Adapter.guestPath)) << machine_->ConsoleTail();
    }
    const std::string& HostPath(const Port& port) const {
        return port.adapter ? machine_->AdapterHostPath() : machine_->UartHostPath();
    }
    GuestMachine* machine_ = nullptr;
};

struct DownloadCase {
    const char* name;
    Port port;
    int speed;
    std::size_t blockSize;
    std::size_t payloadSize;
};
void PrintTo(const DownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class TransferDownload : public TransferGroup,
                         public ::testing::WithParamInterface<DownloadCase> {};

// Byte for byte what the instrument sent, at the rate asked, as the hardware saw it.
TEST_P(TransferDownload, IsByteExactAtTheRateAsked) {
    const DownloadCase& c = GetParam();
    const std::string payload = MakePayload(c.payloadSize);
    Instrument instrument(HostPath(c.port), payload, c.speed, c.blockSize);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    const TraceWindow trace(*machine_);

    const std::string counts = std::string("portstate counts ") + c.port.guestPath;
    const GuestCommandResult countsBefore = machine_->Run(counts);

    const auto start = Clock::now();
    const GuestCommandResult result =
        machine_->Run("rm -f /tmp/d.tlv; " + DownloadCommand(c.port, c.speed, "/tmp/d.tlv"), 300s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    EXPECT_EQ(result.output, "") << "no message for a good download";
    EXPECT_EQ(instrument.Wait(), 0) << instrument.Log();

    const auto file = GuestFile(*machine_, "/tmp/d.tlv");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), payload.size());
    if (*file != payload) {
        // Where the bytes went: the driver counts what the emulated hardware handed
        // it, before the terminal layer and the program see anything.
        const GuestCommandResult countsAfter = machine_->Run(counts);
        const std::string kept = WorkDirectory + "/" + c.name + "-received";
        WriteFile(kept, *file);
        WriteFile(WorkDirectory + "/" + c.name + "-sent", payload);
        ADD_FAILURE() << "the file differs from what the instrument sent:\n"
                      << DescribeLoss(payload, *file, c.blockSize)
                      << "the driver's counters before: " << countsBefore.output
                      << "after: " << countsAfter.output << "the instrument: " << instrument.Log()
                      << "the file is kept as " << kept;
    }

    // The adapter's divisor has eighth steps of a 3 MHz clock: 115200 comes out as
    // 115384, 460800 as 461538, each 0.16 % fast, well within what a UART takes.
    const std::vector<int> rates = trace.Rates(c.port);
    ASSERT_FALSE(rates.empty()) << trace.Text();
    EXPECT_TRUE(std::any_of(rates.begin(), rates.end(),
                            [&](int rate) { return std::abs(rate - c.speed) * 50 <= c.speed; }))
        << "the hardware never ran within 2 % of " << c.speed << "; trace:\n"
        << trace.Text();
    std::printf("[ timing  ] %s: %zu bytes in %zu-byte blocks in %.2f s\n", c.name, payload.size(),
                c.blockSize, seconds);
}

const DownloadCase downloadCases[] = {
    {"Uart9600SmallBlocks", Uart, 9600, 16, 1024},
    {"Uart9600LargeBlocks", Uart, 9600, 4096, 8192},
    {"Uart115200SmallBlocks", Uart, 115200, 16, 2048},
    {"Uart115200LargeBlocks", Uart, 115200, 4096, 32768},
    {"Adapter9600SmallBlocks", Adapter, 9600, 16, 1024},
    {"Adapter9600LargeBlocks", Adapter, 9600, 4096, 8192},
    {"Adapter115200SmallBlocks", Adapter, 115200, 16, 2048},
    {"Adapter115200LargeBlocks", Adapter, 115200, 4096, 32768},
    {"Adapter460800SmallBlocks", Adapter, 460800, 16, 2048},
    {"Adapter460800LargeBlocks", Adapter, 460800, 4096, 65536},
    // The adapter's divisor makes 62500 exactly.
    {"Adapter62500", Adapter, 62500, 1024, 8192},
};
INSTANTIATE_TEST_SUITE_P(Transfer, TransferDownload, ::testing::ValuesIn(downloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    Port port;
    int speed;
    const char* setUp = nullptr;    // guest command run first
    const char* tearDown = nullptr; // and after
    const char* message = nullptr;  // the whole message, where the rates are known
};
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class TransferRefusedRate : public TransferGroup,
                            public ::testing::WithParamInterface<RefusedCase> {};

// A rate the UART cannot make within 2 % fails at open with the serial layer's
// "%s (%d)" message: nothing is sent and the old file stays.
TEST_P(TransferRefusedRate, FailsAtOpenAndSendsNothing) {
    const RefusedCase& c = GetParam();
    Instrument instrument(HostPath(c.port), MakePayload(512), c.speed, 64);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();

    if (c.setUp) {
        ASSERT_EQ(machine_->Run(c.setUp).status, 0) << c.setUp;
    }
    const GuestCommandResult result = machine_->Run(
        "echo OLD > /tmp/r.tlv; " + DownloadCommand(c.port, c.speed, "/tmp/r.tlv"), 120s);
    if (c.tearDown)
        machine_->Run(c.tearDown);
    ASSERT_TRUE(result.finished) << Describe(result);
    EXPECT_EQ(result.status, 1) << Describe(result);
    EXPECT_TRUE(std::regex_match(result.output, std::regex(R"([^\n]+ \(\d+\)\n)")))
        << "one \"%s (%d)\" message, got:\n"
        << result.output;
    EXPECT_NE(result.output.find(std::to_string(c.speed)), std::string::npos)
        << "the message names the rate asked:\n"
        << result.output;
    if (c.message) {
        EXPECT_EQ(result.output, c.message);
    }
    const std::string left = GuestFile(*machine_, "/tmp/r.tlv").value_or("(gone)");
    EXPECT_TRUE(left == "OLD\n") << "the old file was replaced by " << left.size() << " bytes";

    instrument.Stop();
    EXPECT_NE(instrument.Log().find("stopped before any request"), std::string::npos)
        << "the request must not go out at a wrong rate:\n"
        << instrument.Log();
    std::printf("[ message ] %s: %s", c.name, result.output.c_str());
}

const RefusedCase refusedCases[] = {
    // Divisor 2 from the 115200 base: 57600 bit/s, 7.8 % slow, reading back 62500.
    {"Uart62500", Uart, 62500, nullptr, nullptr,
     "Скорость 62500 бит/с на этом порту невозможна (порт работал бы на 57600 бит/с) (22)\n"},
    // Beyond the 16550's clock: the driver falls back to another rate.
    {"Uart460800", Uart, 460800},
    // The old alias for rates beyond 38400, still honoured by the driver.
    {"Uart38400AsSpdHi", Uart, 38400, "portstate spdhi /dev/ttyS1 1",
     "portstate spdhi /dev/ttyS1 0"},
};
INSTANTIATE_TEST_SUITE_P(Transfer, TransferRefusedRate, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stage's own channel, which every file and message of the cases comes
// through: output the host does not read for a while is held back in the guest,
// never dropped (a virtio console, which carried it before, drops what its host
// side cannot take at once, and a loaded host made files look short).
TEST_F(TransferGroup, CommandChannelLosesNothingWhileTheHostIsNotReading) {
    const int id = machine_->Start("seq 1 200000");
    std::this_thread::sleep_for(3s);
    const GuestCommandResult result = machine_->Finish(id, 60s);
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result).substr(0, 300);
    std::string expected;
    for (int i = 1; i <= 200000; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(result.output.size(), expected.size());
    EXPECT_TRUE(result.output == expected);
}

// Lists the two ports with hardware behind them and none of the 8250 driver's
// other nodes, which fail to open; ttyS1 stays listed although its UART cannot
// make the probe's 460800 bit/s.
TEST_F(TransferGroup, DiscoveryListsThePortsWithHardwareOnly) {
    const GuestCommandResult nodes =
        machine_->Run("ls /dev | grep '^ttyS'; cat /proc/tty/driver/serial");
    ASSERT_TRUE(nodes.finished);
    for (const char* node : {"ttyS0", "ttyS1", "ttyS2", "ttyS3"})
        ASSERT_NE(nodes.output.find(std::string(node) + "\n"), std::string::npos)
            << "the driver makes four nodes:\n"
            << nodes.output;
    ASSERT_NE(nodes.output.find("1: uart:16550A"), std::string::npos) << nodes.output;

    const GuestCommandResult list = machine_->Run("tlvload-cli --list");
    ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
    std::vector<std::string> listed = Lines(list.output);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyUSB0"})) << list.output;
}

struct ReadBackCase {
    const char* name;
    Port port;
    bool download; // false: discovery
};
void PrintTo(const ReadBackCase& c, std::ostream* out) {
    *out << c.name;
}

class TransferReadBack : public TransferGroup,
                         public ::testing::WithParamInterface<ReadBackCase> {};

// The port reads back as it was found: terminal settings, low-latency flag and,
// on the adapter, the driver's latency timer.
TEST_P(TransferReadBack, SettingsAreAsFound) {
    const ReadBackCase& c = GetParam();
    const std::string port = c.port.guestPath;
    const GuestCommandResult saved = machine_->Run("stty -F " + port + " -g");
    ASSERT_TRUE(saved.finished && saved.status == 0) << Describe(saved);
    // Found far from what the program sets (raw 8N1, no flow control, low latency),
    // so that a setting left behind shows.
    ASSERT_EQ(machine_
                  ->Run("stty -F " + port + " 1200 cs7 parenb parodd -crtscts ixon icanon " +
                        "echo icrnl opost && portstate lowlatency " + port + " 0")
                  .status,
              0);
    const std::string state =
        "stty -F " + port + " -a; portstate show " + port + " | sed 's/^lines=[^ ]* //'" +
        (c.port.adapter ? "; cat /sys/class/tty/ttyUSB0/device/latency_timer" : "");
    const GuestCommandResult before = machine_->Run(state);
    ASSERT_TRUE(before.finished && before.status == 0) << Describe(before);

    if (c.download) {
        const std::string payload = MakePayload(1024);
        Instrument instrument(HostPath(c.port), payload, 115200, 256);
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        const GuestCommandResult result =
            machine_->Run(DownloadCommand(c.port, 115200, "/tmp/b.tlv"), 120s);
        ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
        EXPECT_EQ(instrument.Wait(), 0) << instrument.Log();
    } else {
        const GuestCommandResult list = machine_->Run("tlvload-cli --list");
        ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
        ASSERT_NE(list.output.find(port + "\n"), std::string::npos) << list.output;
    }

    const GuestCommandResult after = machine_->Run(state);
    machine_->Run("stty -F " + port + " " + Lines(saved.output).at(0));
    ASSERT_TRUE(after.finished && after.status == 0) << Describe(after);
    EXPECT_EQ(after.output, before.output);
}

const ReadBackCase readBackCases[] = {
    {"UartAfterDiscovery", Uart, false},
    {"UartAfterDownload", Uart, true},
    {"AdapterAfterDiscovery", Adapter, false},
    {"AdapterAfterDownload", Adapter, true},
};
INSTANTIATE_TEST_SUITE_P(Transfer, TransferReadBack, ::testing::ValuesIn(readBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

class TransferModemLines : public TransferGroup, public ::testing::WithParamInterface<Port> {};

// DTR and RTS as the emulated hardware saw them: the UART's modem control
// register writes, the adapter's modem-control requests. Raised from the open,
// before the request goes out; lowered at the close.
TEST_P(TransferModemLines, RaisedAtOpenAndLoweredAtClose) {
    const Port& port = GetParam();
    const std::string event = port.adapter ? "usb_serial_handle_control" : "serial_write";
    const std::string payload = MakePayload(100);
    Instrument instrument(HostPath(port), payload, 115200, 64);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();

    const TraceWindow trace(*machine_);
    machine_->Monitor("trace-event " + event + " on");
    const GuestCommandResult result =
        machine_->Run(DownloadCommand(port, 115200, "/tmp/m.tlv"), 120s);
    machine_->Monitor("trace-event " + event + " off");
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    EXPECT_EQ(instrument.Wait(), 0) << instrument.Log();

    // (dtr, rts) after each change, in order; "request" where the 0x31 went out.
    std::vector<std::string> steps;
    int dtr = -1;
    int rts = -1;
    const std::string text = trace.Text();
    if (port.adapter) {
        // FTDI modem control: request 0x4001, value: 0x100 DTR-mask, 0x1 DTR, 0x200
        // RTS-mask, 0x2 RTS.
        const std::regex pattern(R"(got control 0x4001, value 0x([0-9a-f]+))");
        for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
            const int value = std::stoi((*m)[1], nullptr, 16);
            if (value & 0x100)
                dtr = value & 0x1;
            if (value & 0x200)
                rts = (value >> 1) & 1;
            steps.push_back("dtr=" + std::to_string(dtr) + " rts=" + std::to_string(rts));
        }
    } else {
        // Register 4 is the modem control register (bit 0 DTR, bit 1 RTS); a write of
        // 0x31 to register 0 is the request leaving the UART.
        const std::regex pattern(R"(serial_write write addr 0x0([04]) val 0x([0-9a-f]+))");
        bool requestSeen = false;
        for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
            const int value = std::stoi((*m)[2], nullptr, 16);
            if ((*m)[1] == "0") {
                if (value == 0x31 && !requestSeen) {
                    requestSeen = true;
                    steps.push_back("request");
                }
                continue;
            }
            dtr = value & 1;
            rts = (value >> 1) & 1;
            steps.push_back("dtr=" + std::to_string(dtr) + " rts=" + std::to_string(rts));
        }
    }
    std::string sequence;
    for (const std::string& step : steps)
        sequence += step + "; ";
    std::printf("[ lines   ] %s: %s\n", port.name, sequence.c_str());
    ASSERT_FALSE(steps.empty()) << text;
    EXPECT_EQ(steps.back(), "dtr=0 rts=0") << "lowered at the close: " << sequence;
    if (!port.adapter) {
        const auto request = std::find(steps.begin(), steps.end(), "request");
        ASSERT_NE(request, steps.end()) << sequence;
        ASSERT_NE(request, steps.begin()) << sequence;
        EXPECT_EQ(*(request - 1), "dtr=1 rts=1") << "raised before the request: " << sequence;
    } else {
        EXPECT_NE(std::find(steps.begin(), steps.end(), "dtr=1 rts=1"), steps.end())
            << "raised at the open: " << sequence;
    }
}

INSTANTIATE_TEST_SUITE_P(Transfer, TransferModemLines, ::testing::Values(Uart, Adapter),
                         [](const auto& info) { return std::string(info.param.name); });

// ============================================================================
// CtsLow group: QEMU reads the modem inputs from a pty, which has none, so the
// guest's drivers see CTS low; tlvsim serves on the pty's other side.

class CtsLowGroup : public ::testing::Test {
protected:
    static constexpr std::size_t PayloadSize = 4096;

    void SetUp() override {
        std::string error;
        Group& group = Groups()["CtsLow"];
        if (!group.machine && group.error.empty() && group.helpers.empty()) {
            GuestMachineOptions options;
            for (const char* name : {"uart", "adapter"}) {
                const std::string log = WorkDirectory + "/CtsLow-tlvsim-" + name + ".log";
                std::filesystem::remove(log);
                WriteFile(WorkDirectory + "/CtsLow-payload", MakePayload(PayloadSize));
                group.helpers.push_back(std::make_unique<ChildProcess>(
                    std::vector<std::string>{TLVSIM_PATH, "--loop", "--block-size", "512",
                                             WorkDirectory + "/CtsLow-payload"},
                    ChildSetup::Logged(log)));
                // tlvsim prints the path of its pty first.
                std::string path;
                for (int i = 0; i < 500 && path.empty(); ++i) {
                    const std::string text = ReadFile(log);
                    if (text.find('\n') != std::string::npos)
                        path = text.substr(0, text.find('\n'));
                    else
                        std::this_thread::sleep_for(10ms);
                }
                ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << ReadFile(log);
                (std::string(name) == "uart" ? options.uartHostTerminal
                                             : options.adapterHostTerminal) = path;
            }
            machine_ = BootGroup("CtsLow", options, error);
        } else {
            machine_ = BootGroup("CtsLow", {}, error);
        }
        ASSERT_NE(machine_, nullptr) << error;
        ASSERT_TRUE(WaitForNode(*machine_, Adapter.guestPath)) << machine_->ConsoleTail();
    }
    GuestMachine* machine_ = nullptr;
};

// The probe turns RTS/CTS flow control on and writes one byte; with CTS low the
// byte cannot leave, and a close that waited for it would take 30 s per port.
TEST_F(CtsLowGroup, ProbesCloseAtOnce) {
    for (const Port& port : {Uart, Adapter}) {
        const GuestCommandResult lines =
            machine_->Run(std::string("portstate show ") + port.guestPath);
        ASSERT_TRUE(lines.finished && lines.status == 0) << Describe(lines);
        EXPECT_EQ(lines.output.find("CTS"), std::string::npos)
            << port.name << ": CTS should read low:\n"
            << lines.output;
    }
    // The UART really holds the byte back (the emulated adapter does not honour
    // flow control, so there the byte leaves whatever CTS says).
    const GuestCommandResult held = machine_->Run("portstate hold /dev/ttyS1");
    ASSERT_TRUE(held.finished && held.status == 0) << Describe(held);
    EXPECT_NE(held.output.find("queued_after_500ms=1"), std::string::npos) << held.output;
    // And a plain close after such a byte waits for the driver's closing_wait, cut
    // here from 30 s to 3 s; the probes below run under the same 3 s.
    const GuestCommandResult plain = machine_->Run(
        "portstate closingwait /dev/ttyS1 300 && stty -F /dev/ttyS1 crtscts clocal && "
        "a=$(portstate now) && printf x > /dev/ttyS1; b=$(portstate now); "
        "stty -F /dev/ttyS1 -crtscts; echo ms=$((b - a))",
        60s);
    std::smatch plainMs;
    ASSERT_TRUE(std::regex_search(plain.output, plainMs, std::regex(R"(ms=(\d+))")))
        << Describe(plain);
    std::printf("[ timing  ] a plain close of ttyS1 with a byte held by CTS: %s ms\n",
                plainMs[1].str().c_str());
    EXPECT_GE(std::stoi(plainMs[1]), 2500) << "the control should wait for closing_wait";

    const GuestCommandResult list = machine_->Run(
        "a=$(portstate now); tlvload-cli --list; b=$(portstate now); echo ms=$((b - a))", 180s);
    ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
    EXPECT_NE(list.output.find("/dev/ttyS1\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("/dev/ttyUSB0\n"), std::string::npos) << list.output;
    std::smatch ms;
    ASSERT_TRUE(std::regex_search(list.output, ms, std::regex(R"(ms=(\d+))"))) << list.output;
    std::printf("[ timing  ] discovery of 5 candidates with CTS low: %s ms\n", ms[1].str().c_str());
    // One close held for its drain would alone take 3 s.
    EXPECT_LT(std::stoi(ms[1]), 2500);
    machine_->Run("portstate closingwait /dev/ttyS1 3000");
}

class CtsLowDownload : public CtsLowGroup, public ::testing::WithParamInterface<Port> {};

// The worker uses no flow control, so CTS low does not stop a download.
TEST_P(CtsLowDownload, IsByteExact) {
    const Port& port = GetParam();
    const GuestCommandResult result =
        machine_->Run("rm -f /tmp/c.tlv; " + DownloadCommand(port, 115200, "/tmp/c.tlv"), 300s);
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    const auto file = GuestFile(*machine_, "/tmp/c.tlv");
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(*file == MakePayload(PayloadSize));
}

INSTANTIATE_TEST_SUITE_P(CtsLow, CtsLowDownload, ::testing::Values(Uart, Adapter),
                         [](const auto& info) { return std::string(info.param.name); });

// ============================================================================
// Unplug group

class UnplugGroup : public TransferGroup {
protected:
    void SetUp() override {
        std::string error;
        machine_ = BootGroup("Unplug", {}, error);
        ASSERT_NE(machine_, nullptr) << error;
        ASSERT_TRUE(WaitForNode(*machine_, Adapter.guestPath)) << machine_->ConsoleTail();
    }
};

// Pulled in the middle of a download: a failed download within about a second,
// the old file untouched, nothing left hanging; gone from the list; plugged back,
// listed again and working.
TEST_F(UnplugGroup, AdapterPulledMidDownloadAndPluggedBack) {
    const std::string payload = MakePayload(64 * 1024);
    {
        Instrument instrument(machine_->AdapterHostPath(), payload, 115200, 64,
                              {"--delay-ms", "50", "--echo-timeout-ms", "3000"});
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        ASSERT_EQ(machine_->Run("echo OLD > /tmp/u.tlv; dmesg -c > /dev/null").status, 0);
        const int id = machine_->Start(
            "tlvload-cli --port /dev/ttyUSB0 --speed 115200 --output /tmp/u.tlv; "
            "echo status=$?; cut -d' ' -f1 /proc/uptime; dmesg | grep 'USB disconnect'");
        // Blocks flow every 50 ms or so; three seconds in, the download is under way.
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(instrument.Wait(0ms) < 0) << "the instrument ended early:\n"
                                              << instrument.Log();
        const auto pulled = Clock::now();
        machine_->Monitor("device_del usbser0");
        const GuestCommandResult result = machine_->Finish(id, 60s);
        const double hostSeconds = std::chrono::duration<double>(Clock::now() - pulled).count();
        ASSERT_TRUE(result.finished) << Describe(result);

        EXPECT_NE(result.output.find("status=1\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Не удалось загрузить данные\n(связь с прибором прервана)!\n"),
                  std::string::npos)
            << result.output;
        // Guest time from the kernel's disconnect message to the program's end.
        std::smatch times;
        ASSERT_TRUE(std::regex_search(
            result.output, times, std::regex(R"(\n([0-9.]+)\n\[ *([0-9.]+)\] .*USB disconnect)")))
            << result.output;
        const double guestSeconds = std::stod(times[1]) - std::stod(times[2]);
        std::printf(
            "[ timing  ] unplug to end of download: %.2f s in the guest, %.2f s on the host\n",
            guestSeconds, hostSeconds);
        // Well under the 5 s silence that would end it without the hang-up.
        EXPECT_LT(guestSeconds, 2.0);
        const std::string left = GuestFile(*machine_, "/tmp/u.tlv").value_or("(gone)");
        EXPECT_TRUE(left == "OLD\n") << "the old file was replaced by " << left.size() << " bytes";
        EXPECT_EQ(machine_->Run("ls /tmp | grep -v '^u.tlv$' | grep tlv").output, "")
            << "no temporary file left";
        EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";
    }

    const GuestCommandResult gone = machine_->Run("tlvload-cli --list");
    ASSERT_TRUE(gone.finished && gone.status == 0) << Describe(gone);
    EXPECT_EQ(gone.output, "/dev/ttyS1\n");

    machine_->Monitor("device_add usb-serial,chardev=adapter,id=usbser0");
    ASSERT_TRUE(WaitForNode(*machine_, "/dev/ttyUSB0")) << machine_->Run("ls /dev").output;
    const GuestCommandResult back = machine_->Run("tlvload-cli --list");
    EXPECT_NE(back.output.find("/dev/ttyUSB0\n"), std::string::npos) << back.output;

    Instrument instrument(machine_->AdapterHostPath(), MakePayload(4096), 115200, 512);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    const GuestCommandResult again =
        machine_->Run(DownloadCommand(Adapter, 115200, "/tmp/u.tlv"), 120s);
    ASSERT_TRUE(again.finished && again.status == 0) << Describe(again);
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/u.tlv") == MakePayload(4096));
}

// ============================================================================
// Acm group: USB CDC-ACM through the kernel's cdc-acm driver. An emulated USB
// controller (dummy_hcd) has both ends: g_serial plays the device on its gadget
// side, where tlvsim serves on /dev/ttyGS0 inside the guest, and cdc-acm makes
// /dev/ttyACM0 of it on its host side. Discovery runs on a folder holding only
// ttyACM0: a probe of ttyGS0 would send its byte across to ttyACM0.

constexpr const char* AcmPort = "/dev/ttyACM0";
constexpr const char* AcmDevDir = "/tmp/acm";

// Puts a payload into the guest for tlvsim; the command channel takes lines, so
// it goes across in hex. Returns its path in the guest.
std::string UploadPayload(GuestMachine& machine, const std::string& payload) {
    const std::string path = "/tmp/sim.payload";
    machine.Run("rm -f " + path);
    constexpr std::size_t chunk = 8192;
    for (std::size_t at = 0; at < payload.size(); at += chunk) {
        std::string hex;
        for (unsigned char byte : payload.substr(at, chunk)) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        const GuestCommandResult written = machine.Run("echo " + hex + " | xxd -r -p >> " + path);
        EXPECT_TRUE(written.finished && written.status == 0) << Describe(written);
    }
    return path;
}

// tlvsim inside the guest, on the gadget's terminal. One at a time.
class GuestInstrument {
public:
    GuestInstrument(GuestMachine& machine, const std::string& terminal,
                    const std::string& payloadPath, int speed, std::size_t blockSize,
                    const std::string& extra = "")
        : machine_(machine) {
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
                   .Run("i=0; while ! grep -q 'serving on' /tmp/sim.log 2>/dev/null && "
                        "[ ! -e /tmp/sim.status ] && [ $i -lt 400 ]; do usleep 50000; "
                        "i=$((i+1)); done; grep -q 'serving on' /tmp/sim.log",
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
    int stopped_ = -1;
};

// g_serial's terminal keeps the rate it was made with (9600) whatever is asked,
// and paces nothing by it: tlvsim is told that rate.
constexpr const char* AcmTerminal = "/dev/ttyGS0";
constexpr int AcmTerminalSpeed = 9600;

class AcmGroup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        Group& group = Groups()["Acm"];
        const bool first = !group.machine && group.error.empty();
        machine_ = BootGroup("Acm", {}, error);
        ASSERT_NE(machine_, nullptr) << error;
        if (first) {
            ASSERT_EQ(machine_
                          ->Run(std::string("mkdir -p ") + AcmDevDir + " && ln -s " + AcmPort +
                                " " + AcmDevDir + "/ttyACM0")
                          .status,
                      0);
            ASSERT_TRUE(PlugIn()) << machine_->ConsoleTail();
        }
        ASSERT_TRUE(WaitForNode(*machine_, AcmPort)) << machine_->ConsoleTail();
    }

    // Binds g_serial afresh, as a device just plugged in: until something opens
    // ttyGS0 the gadget queues no buffers for the host's data, so the device takes
    // none (the controller answers every attempt with NAK).
    bool PlugIn() {
        machine_->Run("rmmod g_serial 2>/dev/null; true");
        if (!WaitForNode(*machine_, AcmPort, false))
            return false;
        const GuestCommandResult loaded = machine_->Run("insmod /lib/modules/g_serial.ko");
        EXPECT_TRUE(loaded.finished && loaded.status == 0) << Describe(loaded);
        return WaitForNode(*machine_, "/dev/ttyGS0") && WaitForNode(*machine_, AcmPort);
    }

    // Milliseconds a guest command line took, by the guest's monotonic clock;
    // -1 when it did not finish. The command's own output goes to output.
    long long TimedRun(const std::string& command, std::string& output) {
        const GuestCommandResult result =
            machine_->Run("a=$(portstate now); " + command +
                              "; echo status=$?; b=$(portstate now); echo ms=$((b - a))",
                          180s);
        output = result.output;
        std::smatch ms;
        if (!result.finished || !std::regex_search(result.output, ms, std::regex(R"(ms=(\d+)\n)")))
            return -1;
        return std::stoll(ms[1]);
    }

    GuestMachine* machine_ = nullptr;
};

struct AcmDownloadCase {
    const char* name;
    std::size_t blockSize;
    std::size_t payloadSize;
};
void PrintTo(const AcmDownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class AcmDownload : public AcmGroup, public ::testing::WithParamInterface<AcmDownloadCase> {};

// Byte for byte what the instrument sent. The gadget ignores the line coding the
// host sets, so there is no rate to check on this link.
TEST_P(AcmDownload, IsByteExact) {
    const AcmDownloadCase& c = GetParam();
    const std::string payload = MakePayload(c.payloadSize);
    GuestInstrument instrument(*machine_, AcmTerminal, UploadPayload(*machine_, payload),
                               AcmTerminalSpeed, c.blockSize);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    const auto start = Clock::now();
    const GuestCommandResult result = machine_->Run(
        "rm -f /tmp/a.tlv; tlvload-cli --port /dev/ttyACM0 --speed 115200 --output /tmp/a.tlv",
        300s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result) << instrument.Log();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(instrument.Wait(), 0) << instrument.Log();
    const auto file = GuestFile(*machine_, "/tmp/a.tlv");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), payload.size());
    EXPECT_TRUE(*file == payload) << DescribeLoss(payload, *file, c.blockSize);
    std::printf("[ timing  ] Acm%s: %zu bytes in %zu-byte blocks in %.2f s\n", c.name,
                payload.size(), c.blockSize, seconds);
}

const AcmDownloadCase acmDownloadCases[] = {
    {"SmallBlocks", 16, 2048},
    {"LargeBlocks", 4096, 65536},
};
INSTANTIATE_TEST_SUITE_P(Acm, AcmDownload, ::testing::ValuesIn(acmDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Discovery on a folder holding ttyACM0 lists it.
TEST_F(AcmGroup, DiscoveryListsTheAcmPort) {
    const GuestCommandResult list =
        machine_->Run(std::string("tlvload-cli --list --dev-dir ") + AcmDevDir);
    ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
    EXPECT_EQ(list.output, std::string(AcmDevDir) + "/ttyACM0\n");
    EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";
}

class AcmReadBack : public AcmGroup, public ::testing::WithParamInterface<bool> {};

// The port reads back as it was found, after a listing and after a download.
TEST_P(AcmReadBack, SettingsAreAsFound) {
    const bool download = GetParam();
    const std::string port = AcmPort;
    const GuestCommandResult saved = machine_->Run("stty -F " + port + " -g");
    ASSERT_TRUE(saved.finished && saved.status == 0) << Describe(saved);
    ASSERT_EQ(machine_
                  ->Run("stty -F " + port + " 1200 cs7 parenb parodd -crtscts ixon icanon " +
                        "echo icrnl opost")
                  .status,
              0);
    const std::string state =
        "stty -F " + port + " -a; portstate show " + port + " | sed 's/^lines=[^ ]* //'";
    const GuestCommandResult before = machine_->Run(state);
    ASSERT_TRUE(before.finished && before.status == 0) << Describe(before);

    if (download) {
        GuestInstrument instrument(*machine_, AcmTerminal,
                                   UploadPayload(*machine_, MakePayload(1024)), AcmTerminalSpeed,
                                   256);
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        const GuestCommandResult result = machine_->Run(
            "tlvload-cli --port " + port + " --speed 115200 --output /tmp/b.tlv", 120s);
        ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    } else {
        const GuestCommandResult list =
            machine_->Run(std::string("tlvload-cli --list --dev-dir ") + AcmDevDir);
        ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
        ASSERT_NE(list.output.find("ttyACM0\n"), std::string::npos) << list.output;
    }

    const GuestCommandResult after = machine_->Run(state);
    machine_->Run("stty -F " + port + " " + Lines(saved.output).at(0));
    ASSERT_TRUE(after.finished && after.status == 0) << Describe(after);
    EXPECT_EQ(after.output, before.output);
}

INSTANTIATE_TEST_SUITE_P(Acm, AcmReadBack, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "AfterDownload" : "AfterDiscovery");
});

// The device leaves in the middle of a download (its pull-up switched off): a
// failed download within about a second, the old file untouched, nothing left;
// bound again, the device works.
TEST_F(AcmGroup, UnpluggedMidDownload) {
    {
        GuestInstrument instrument(*machine_, AcmTerminal,
                                   UploadPayload(*machine_, MakePayload(64 * 1024)),
                                   AcmTerminalSpeed, 64, "--delay-ms 50 --echo-timeout-ms 3000");
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        ASSERT_EQ(machine_->Run("echo OLD > /tmp/u.tlv; rm -f /tmp/pulled").status, 0);
        // The guest runs one command at a time: the pull comes from a job beside the
        // download. Blocks flow every 50 ms or so; three seconds in, the download is
        // under way.
        const GuestCommandResult result = machine_->Run(
            "(sleep 3; for udc in /sys/class/udc/*; do "
            "[ \"$(cat $udc/function 2>/dev/null)\" = g_serial ] && "
            "cut -d' ' -f1 /proc/uptime >/tmp/pulled && echo disconnect > $udc/soft_connect; "
            "done) & "
            "tlvload-cli --port /dev/ttyACM0 --speed 115200 --output /tmp/u.tlv; "
            "echo status=$?; cut -d' ' -f1 /proc/uptime; wait; echo pulled=$(cat /tmp/pulled)",
            120s);
        ASSERT_TRUE(result.finished) << Describe(result);
        EXPECT_NE(result.output.find("status=1\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Не удалось загрузить данные\n(связь с прибором прервана)!\n"),
                  std::string::npos)
            << result.output << instrument.Log();
        std::smatch end;
        ASSERT_TRUE(std::regex_search(result.output, end,
                                      std::regex(R"(status=1\n([0-9.]+)\npulled=([0-9.]+)\n)")))
            << result.output;
        const double guestSeconds = std::stod(end[1]) - std::stod(end[2]);
        std::printf("[ timing  ] ACM pull-up off to end of download: %.2f s in the guest\n",
                    guestSeconds);
        EXPECT_LT(guestSeconds, 2.0);
        const std::string left = GuestFile(*machine_, "/tmp/u.tlv").value_or("(gone)");
        EXPECT_TRUE(left == "OLD\n") << "the old file was replaced by " << left.size() << " bytes";
        // The temporary file would be a hidden name beside the target.
        EXPECT_EQ(machine_->Run("ls -a /tmp | grep 'u\\.tlv' | grep -v '^u\\.tlv$'").output, "")
            << "no temporary file left";
        EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";
    }
    // Switching the pull-up back on can fail on some kernels (-71): binding the
    // gadget again brings the device back.
    ASSERT_TRUE(PlugIn()) << machine_->ConsoleTail();
    GuestInstrument instrument(*machine_, AcmTerminal, UploadPayload(*machine_, MakePayload(4096)),
                               AcmTerminalSpeed, 512);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    const GuestCommandResult again =
        machine_->Run("tlvload-cli --port /dev/ttyACM0 --speed 115200 --output /tmp/u.tlv", 120s);
    ASSERT_TRUE(again.finished && again.status == 0) << Describe(again);
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/u.tlv") == MakePayload(4096));
}

// A device that takes no data keeps the byte the program hands it in flight:
// cdc-acm counts it as queued output, no flush reaches it, and the kernel's
// close waits for it up to the port's closing_wait (30 s; only root may shorten
// it). The program's closes end within their own bound all the same, and leave
// nothing behind.
TEST_F(AcmGroup, ClosesAtOnceWhileTheDeviceTakesNoData) {
    std::string output;
    // For comparison: a listing while the device takes data.
    machine_->Run("cat /dev/ttyGS0 >/dev/null 2>&1 & echo $! >/tmp/reader.pid");
    const long long listingTakingData =
        TimedRun(std::string("tlvload-cli --list --dev-dir ") + AcmDevDir, output);
    machine_->Run("kill $(cat /tmp/reader.pid)");
    ASSERT_GE(listingTakingData, 0) << output;
    EXPECT_NE(output.find("ttyACM0\n"), std::string::npos) << output;

    ASSERT_TRUE(PlugIn()) << machine_->ConsoleTail();
    // The fault itself, with closing_wait cut to 3 s: a plain close waits for the
    // byte in flight; a signal ends the wait. What a flush and a stopped output
    // queue do depends on the kernel, and is only reported.
    ASSERT_EQ(machine_->Run(std::string("portstate closingwait ") + AcmPort + " 300").status, 0);
    for (const std::string steps : {"none", "flush", "stop,flush", "signal"}) {
        const GuestCommandResult strand =
            machine_->Run(std::string("portstate strand ") + AcmPort + " " + steps, 60s);
        std::smatch ms;
        ASSERT_TRUE(std::regex_search(strand.output, ms, std::regex(R"(close_ms=(\d+))")))
            << Describe(strand);
        std::printf("[ close   ] %s: %s", steps.c_str(), strand.output.c_str());
        EXPECT_EQ(strand.output.find(" queued=0 "), std::string::npos)
            << "the byte should stay queued: " << strand.output;
        if (steps == "none") {
            EXPECT_GE(std::stoll(ms[1]), 2500)
                << "the device should hold the close: " << strand.output;
        }
        if (steps == "signal") {
            EXPECT_LT(std::stoll(ms[1]), 1000) << strand.output;
        }
    }
    ASSERT_EQ(machine_->Run(std::string("portstate closingwait ") + AcmPort + " 3000").status, 0);

    const long long listing =
        TimedRun(std::string("tlvload-cli --list --dev-dir ") + AcmDevDir, output);
    ASSERT_GE(listing, 0) << output;
    EXPECT_NE(output.find("ttyACM0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("status=0\n"), std::string::npos) << output;
    std::printf("[ timing  ] listing: %lld ms while the device takes data, %lld ms while it "
                "takes none\n",
                listingTakingData, listing);
    EXPECT_LT(listing - listingTakingData, 1000);
    EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";

    // A download: the request goes nowhere, the program gives up after its 5 s of
    // silence and closes the port with the request still in flight.
    ASSERT_EQ(machine_->Run("echo OLD > /tmp/n.tlv").status, 0);
    const long long download =
        TimedRun("tlvload-cli --port /dev/ttyACM0 --speed 115200 --output /tmp/n.tlv", output);
    ASSERT_GE(download, 0) << output;
    EXPECT_NE(output.find("status=1\n"), std::string::npos) << output;
    std::printf("[ timing  ] download from a device that takes no data: %lld ms\n", download);
    EXPECT_LT(download, 5000 + listingTakingData + 1000) << output;
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/n.tlv") == std::string("OLD\n"));
    EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";
    // Nothing holds the port: a download opens it again and works.
    ASSERT_TRUE(PlugIn()) << machine_->ConsoleTail();
    GuestInstrument instrument(*machine_, AcmTerminal, UploadPayload(*machine_, MakePayload(1024)),
                               AcmTerminalSpeed, 256);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    const GuestCommandResult again =
        machine_->Run("tlvload-cli --port /dev/ttyACM0 --speed 115200 --output /tmp/n.tlv", 120s);
    EXPECT_TRUE(again.finished && again.status == 0) << Describe(again);
}

// ============================================================================
// Chips group: USB serial adapter chips presented by the guest to itself. Its
// emulated USB device controllers (dummy_hcd) are plugged into its emulated host
// controllers; usb_gadget gives each device a chip's identity and answers the
// driver's requests as the chip does, so ch341, cp210x and pl2303 bind as to the
// real chip. The data go to a terminal in the guest, where tlvsim serves.

struct UsbChip {
    const char* name;
    const char* gadget;  // usb_gadget's name for it
    const char* product; // USB product id, which finds its node
};
void PrintTo(const UsbChip& chip, std::ostream* out) {
    *out << chip.name;
}
constexpr UsbChip Ch340{"Ch340", "ch340", "7523"};
constexpr UsbChip Cp2102{"Cp2102", "cp2102", "ea60"};
constexpr UsbChip Pl2303Ta{"Pl2303Ta", "pl2303ta", "2303"};
constexpr UsbChip Pl2303G{"Pl2303G", "pl2303g", "23a3"};
constexpr UsbChip allChips[] = {Ch340, Cp2102, Pl2303Ta, Pl2303G};

std::string ChipNameOf(const ::testing::TestParamInfo<UsbChip>& info) {
    return info.param.name;
}

// Where a presented chip is.
struct ChipPlace {
    std::string node;       // /dev/ttyUSBn
    std::string terminal;   // the gadget's terminal, where the instrument is
    std::string controller; // the device controller it is plugged into
};

// Rates and lines the gadget decoded from the driver's requests since construction.
class GadgetLog {
public:
    GadgetLog(GuestMachine& machine, const UsbChip& chip)
        : machine_(machine), path_(std::string("/tmp/gadget/") + chip.gadget + ".log") {
        const GuestCommandResult lines = machine_.Run("wc -l < " + path_);
        start_ = lines.status == 0 && !lines.output.empty() ? std::stoi(lines.output) : 0;
    }
    std::string Text() {
        return machine_.Run("tail -n +" + std::to_string(start_ + 1) + " " + path_).output;
    }
    std::vector<int> Rates() {
        std::vector<int> rates;
        for (const std::string& line : Lines(Text()))
            if (line.rfind("rate ", 0) == 0)
                rates.push_back(std::stoi(line.substr(5)));
        return rates;
    }

private:
    GuestMachine& machine_;
    std::string path_;
    int start_ = 0;
};

std::string RatesText(const std::vector<int>& rates) {
    std::string text;
    for (int rate : rates)
        text += (text.empty() ? "" : " ") + std::to_string(rate);
    return text;
}

class ChipsGroup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        machine_ = BootGroup("Chips", {}, error);
        ASSERT_NE(machine_, nullptr) << error;
    }

    // The chip plugged in and its node there; a chip presented before stays so.
    // Four device controllers: when none is free (another gadget holds one), the
    // chip presented earliest makes room.
    ChipPlace Present(const UsbChip& chip) {
        const std::string name = chip.gadget;
        const std::string state = "/tmp/gadget/" + name;
        const GuestCommandResult started = machine_->Run(
            "mkdir -p /tmp/gadget; [ -e " + state +
                ".ready ] && exit 0; "
                "udc=''; for u in /sys/class/udc/*; do "
                "[ -z \"$(cat $u/function 2>/dev/null)\" ] && udc=${u##*/} && break; done; "
                "if [ -z \"$udc\" ]; then for r in $(ls -tr /tmp/gadget/*.ready); do "
                "udc=$(cat $r); kill $(cat ${r%.ready}.pid); i=0; "
                "while [ -e $r ] && [ $i -lt 100 ]; do usleep 50000; i=$((i+1)); done; break; "
                "done; fi; "
                "[ -n \"$udc\" ] || { echo no free device controller; exit 1; }; "
                "usb_gadget " +
                name + " $udc /tmp/gadget >" + state + ".out 2>&1 & echo $! >" + state +
                ".pid; i=0; "
                "while [ ! -e " +
                state +
                ".ready ] && [ $i -lt 200 ]; do usleep 50000; "
                "i=$((i+1)); done; [ -e " +
                state + ".ready ] || { cat " + state + ".out " + state +
                ".log; exit 1; }; echo presented",
            60s);
        EXPECT_TRUE(started.finished && started.status == 0) << Describe(started);
        ChipPlace place;
        place.terminal = Lines(machine_->Run("cat " + state + ".pty").output).at(0);
        place.controller = Lines(machine_->Run("cat " + state + ".ready").output).at(0);
        place.node = WaitForChipNode(
            chip, "", started.output.find("presented") == std::string::npos ? 3s : 30s);
        // A case that failed with its chip unplugged leaves it so: plugged back here.
        if (place.node.empty()) {
            Replug(chip, place);
            place.node = WaitForChipNode(chip);
        }
        EXPECT_FALSE(place.node.empty())
            << "no node for " << chip.name << ":\n"
            << machine_->Run("ls /dev; dmesg | tail -30; cat " + state + ".log | tail -30").output;
        return place;
    }

    // The node of the chip's current plugging (empty if none within the limit),
    // other than except.
    std::string WaitForChipNode(const UsbChip& chip, const std::string& except = "",
                                std::chrono::seconds limit = 30s) {
        const GuestCommandResult found = machine_->Run(
            "i=0; while [ $i -lt " + std::to_string(limit.count() * 10) +
                " ]; do for t in /sys/class/tty/ttyUSB*; do "
                "n=/dev/${t##*/}; [ \"$(cat $t/device/../../idProduct 2>/dev/null)\" = " +
                chip.product + " ] && [ \"$n\" != '" + except +
                "' ] && [ -c $n ] && echo $n && exit 0; done; usleep 100000; i=$((i+1)); "
                "done; exit 1",
            60s);
        return found.status == 0 ? Lines(found.output).at(0) : "";
    }

    // The instrument's data as a guest file (sent once per size).
    std::string Payload(std::size_t size) {
        const std::string path = "/tmp/payload-" + std::to_string(size);
        static std::set<std::size_t> sent;
        if (sent.insert(size).second) {
            const std::string payload = MakePayload(size);
            machine_->Run("rm -f " + path);
            constexpr std::size_t chunk = 3000;
            for (std::size_t at = 0; at < payload.size(); at += chunk) {
                std::string hex;
                for (unsigned char byte : payload.substr(at, chunk)) {
                    char digits[3];
                    std::snprintf(digits, sizeof digits, "%02x", byte);
                    hex += digits;
                }
                EXPECT_EQ(machine_->Run("echo " + hex + " | xxd -r -p >> " + path).status, 0);
            }
            EXPECT_TRUE(GuestFile(*machine_, path) == payload) << "the payload did not arrive";
        }
        return path;
    }

    // The device controller's pull-up off: to the host, the cable is out.
    void Unplug(const ChipPlace& place) {
        ASSERT_EQ(machine_->Run(UnplugCommand(place)).status, 0);
    }
    static std::string UnplugCommand(const ChipPlace& place) {
        return "echo disconnect > /sys/class/udc/" + place.controller + "/soft_connect";
    }
    // Switching the pull-up back on is refused by some kernels; the gadget bound
    // anew to its controller is a new plugging everywhere.
    void Replug(const UsbChip& chip, const ChipPlace& place) {
        const std::string udc =
            std::string("/sys/kernel/config/usb_gadget/") + chip.gadget + "/UDC";
        ASSERT_EQ(
            machine_->Run("echo > " + udc + "; echo " + place.controller + " > " + udc).status, 0);
    }

    GuestMachine* machine_ = nullptr;
};

// --- downloads ---

struct ChipDownloadCase {
    const char* name;
    UsbChip chip;
    int speed;
    std::size_t blockSize;
    std::size_t payloadSize;
};
void PrintTo(const ChipDownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class ChipsDownload : public ChipsGroup, public ::testing::WithParamInterface<ChipDownloadCase> {};

// Byte for byte, and the chip was set to a rate within 2 % of the one asked.
TEST_P(ChipsDownload, IsByteExactAtTheRateAsked) {
    const ChipDownloadCase& c = GetParam();
    const ChipPlace place = Present(c.chip);
    ASSERT_FALSE(place.node.empty());
    const std::string payloadPath = Payload(c.payloadSize);
    GuestInstrument instrument(*machine_, place.terminal, payloadPath, c.speed, c.blockSize);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    GadgetLog gadget(*machine_, c.chip);

    const auto start = Clock::now();
    const GuestCommandResult result =
        machine_->Run("rm -f /tmp/d.tlv; tlvload-cli --port " + place.node + " --speed " +
                          std::to_string(c.speed) + " --output /tmp/d.tlv",
                      300s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result) << gadget.Text();
    EXPECT_EQ(result.output, "") << "no message for a good download";
    EXPECT_EQ(instrument.Wait(), 0) << instrument.Log();
    const auto file = GuestFile(*machine_, "/tmp/d.tlv");
    ASSERT_TRUE(file.has_value());
    const std::string payload = MakePayload(c.payloadSize);
    EXPECT_EQ(file->size(), payload.size());
    EXPECT_TRUE(*file == payload) << "the file differs from what the instrument sent:\n"
                                  << DescribeLoss(payload, *file, c.blockSize);

    const std::vector<int> rates = gadget.Rates();
    EXPECT_TRUE(std::any_of(rates.begin(), rates.end(),
                            [&](int rate) { return std::abs(rate - c.speed) * 50 <= c.speed; }))
        << "the chip was never set within 2 % of " << c.speed << "; the gadget saw:\n"
        << gadget.Text();
    std::printf("[ rates   ] %s: the chip was set to %s\n", c.name, RatesText(rates).c_str());
    std::printf("[ timing  ] %s: %zu bytes in %zu-byte blocks in %.2f s\n", c.name, payload.size(),
                c.blockSize, seconds);
}

// The fastest rate the main window offers, 460800, is one every chip makes
// within 2 % (the CH340 461538). 62500 the CH340 and the PL2303s make exactly.
const ChipDownloadCase chipDownloadCases[] = {
    {"Ch340At115200", Ch340, 115200, 1024, 16384},
    {"Ch340At460800", Ch340, 460800, 4096, 32768},
    {"Ch340At62500", Ch340, 62500, 256, 4096},
    {"Cp2102At115200", Cp2102, 115200, 1024, 16384},
    {"Cp2102At460800", Cp2102, 460800, 4096, 32768},
    {"Pl2303TaAt115200", Pl2303Ta, 115200, 1024, 16384},
    {"Pl2303TaAt460800", Pl2303Ta, 460800, 4096, 32768},
    {"Pl2303TaAt62500", Pl2303Ta, 62500, 256, 4096},
    {"Pl2303GAt115200", Pl2303G, 115200, 1024, 16384},
    {"Pl2303GAt460800", Pl2303G, 460800, 4096, 32768},
    {"Pl2303GAt62500", Pl2303G, 62500, 256, 4096},
};
INSTANTIATE_TEST_SUITE_P(Chips, ChipsDownload, ::testing::ValuesIn(chipDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// cp210x puts 64000 in place of 62500, the nearest rate of the CP2102's table,
// and says so in the settings it reads back: 2.4 % off, a rate the program refuses.
TEST_F(ChipsGroup, Cp2102RefusesTheRateItWouldMissBy2Point4Percent) {
    const ChipPlace place = Present(Cp2102);
    ASSERT_FALSE(place.node.empty());
    GuestInstrument instrument(*machine_, place.terminal, Payload(4096), 62500, 256);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    GadgetLog gadget(*machine_, Cp2102);
    const GuestCommandResult result =
        machine_->Run("echo OLD > /tmp/r.tlv; tlvload-cli --port " + place.node +
                          " --speed 62500 --output /tmp/r.tlv",
                      120s);
    ASSERT_TRUE(result.finished) << Describe(result);
    EXPECT_EQ(result.status, 1) << Describe(result);
    EXPECT_TRUE(std::regex_match(result.output, std::regex(R"([^\n]+ \(\d+\)\n)")))
        << "one \"%s (%d)\" message, got:\n"
        << result.output;
    EXPECT_NE(result.output.find("62500"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("64000"), std::string::npos)
        << "the message names the rate the chip would run at:\n"
        << result.output;
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/r.tlv") == std::optional<std::string>("OLD\n"));
    const std::vector<int> rates = gadget.Rates();
    EXPECT_NE(std::find(rates.begin(), rates.end(), 64000), rates.end()) << gadget.Text();
    instrument.Stop();
    EXPECT_NE(instrument.Log().find("stopped before any request"), std::string::npos)
        << "the request must not go out at a wrong rate:\n"
        << instrument.Log();
    std::printf("[ rates   ] Cp2102At62500: the chip was set to %s\n", RatesText(rates).c_str());
    std::printf("[ message ] Cp2102At62500: %s", result.output.c_str());
}

// --- discovery and what the port reads back ---

class ChipsOnChip : public ChipsGroup, public ::testing::WithParamInterface<UsbChip> {};

TEST_P(ChipsOnChip, DiscoveryListsTheAdapter) {
    const ChipPlace place = Present(GetParam());
    ASSERT_FALSE(place.node.empty());
    const GuestCommandResult list = machine_->Run("tlvload-cli --list", 180s);
    ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
    const std::vector<std::string> listed = Lines(list.output);
    EXPECT_NE(std::find(listed.begin(), listed.end(), place.node), listed.end()) << list.output;
    // The gadget's terminal is no port of the machine's.
    EXPECT_EQ(list.output.find("/dev/pts"), std::string::npos) << list.output;
}

struct ChipReadBackCase {
    const char* name;
    UsbChip chip;
    bool download; // false: discovery
};
void PrintTo(const ChipReadBackCase& c, std::ostream* out) {
    *out << c.name;
}
class ChipsReadBack : public ChipsGroup, public ::testing::WithParamInterface<ChipReadBackCase> {};

// Found far from what the program sets, read back the same afterwards. At 4800
// bit/s rather than 1200: pl2303 waits after each close for what the chip may
// still hold, 2 s at 1200 bit/s and below, 0.5 s at 4800.
TEST_P(ChipsReadBack, SettingsAreAsFound) {
    const ChipReadBackCase& c = GetParam();
    const ChipPlace place = Present(c.chip);
    ASSERT_FALSE(place.node.empty());
    const std::string port = place.node;
    const GuestCommandResult saved = machine_->Run("stty -F " + port + " -g");
    ASSERT_TRUE(saved.finished && saved.status == 0) << Describe(saved);
    ASSERT_EQ(machine_
                  ->Run("stty -F " + port + " 4800 cs7 parenb parodd -crtscts ixon icanon " +
                        "echo icrnl opost && portstate lowlatency " + port + " 0")
                  .status,
              0);
    const std::string state =
        "stty -F " + port + " -a; portstate show " + port + " | sed 's/^lines=[^ ]* //'";
    const GuestCommandResult before = machine_->Run(state);
    ASSERT_TRUE(before.finished && before.status == 0) << Describe(before);

    if (c.download) {
        GuestInstrument instrument(*machine_, place.terminal, Payload(4096), 115200, 256);
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        const GuestCommandResult result = machine_->Run(
            "tlvload-cli --port " + port + " --speed 115200 --output /tmp/b.tlv", 120s);
        ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
        EXPECT_EQ(instrument.Wait(), 0) << instrument.Log();
    } else {
        const GuestCommandResult list = machine_->Run("tlvload-cli --list", 180s);
        ASSERT_TRUE(list.finished && list.status == 0) << Describe(list);
        ASSERT_NE(list.output.find(port + "\n"), std::string::npos) << list.output;
    }

    const GuestCommandResult after = machine_->Run(state);
    machine_->Run("stty -F " + port + " " + Lines(saved.output).at(0));
    ASSERT_TRUE(after.finished && after.status == 0) << Describe(after);
    EXPECT_EQ(after.output, before.output);
}

const ChipReadBackCase chipReadBackCases[] = {
    {"Ch340AfterDiscovery", Ch340, false},       {"Ch340AfterDownload", Ch340, true},
    {"Cp2102AfterDiscovery", Cp2102, false},     {"Cp2102AfterDownload", Cp2102, true},
    {"Pl2303TaAfterDiscovery", Pl2303Ta, false}, {"Pl2303TaAfterDownload", Pl2303Ta, true},
    {"Pl2303GAfterDiscovery", Pl2303G, false},   {"Pl2303GAfterDownload", Pl2303G, true},
};
INSTANTIATE_TEST_SUITE_P(Chips, ChipsReadBack, ::testing::ValuesIn(chipReadBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- unplugging, and a device that stops reading ---

// Pulled in the middle of a download: a failed download at once, the old file
// untouched, nothing left behind, gone from the list; plugged back, listed and
// working.
TEST_P(ChipsOnChip, PulledMidDownloadAndPluggedBack) {
    const UsbChip& chip = GetParam();
    const ChipPlace place = Present(chip);
    ASSERT_FALSE(place.node.empty());
    {
        GuestInstrument instrument(*machine_, place.terminal, Payload(65536), 115200, 64,
                                   "--delay-ms 50 --echo-timeout-ms 3000");
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        // A folder of its own, so that whatever the program leaves shows.
        ASSERT_EQ(
            machine_
                ->Run("rm -rf /tmp/u; mkdir /tmp/u; echo OLD > /tmp/u/u.tlv; dmesg -c >/dev/null")
                .status,
            0);
        // The command channel runs one command at a time: the unplug comes from
        // within the download's command, three seconds in, when blocks flow.
        const GuestCommandResult result =
            machine_->Run("(sleep 3; [ -s /tmp/sim.status ] && echo instrument ended early; " +
                              UnplugCommand(place) + ") & tlvload-cli --port " + place.node +
                              " --speed 115200 --output /tmp/u/u.tlv; echo status=$?; cut -d' ' "
                              "-f1 /proc/uptime; "
                              "dmesg | grep 'USB disconnect'",
                          120s);
        ASSERT_TRUE(result.finished) << Describe(result);
        EXPECT_EQ(result.output.find("ended early"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("status=1\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Не удалось загрузить данные\n(связь с прибором прервана)!\n"),
                  std::string::npos)
            << result.output;
        std::smatch times;
        ASSERT_TRUE(std::regex_search(
            result.output, times, std::regex(R"(\n([0-9.]+)\n\[ *([0-9.]+)\] .*USB disconnect)")))
            << result.output;
        const double guestSeconds = std::stod(times[1]) - std::stod(times[2]);
        std::printf("[ timing  ] %s unplugged: the download ended %.2f s after the disconnect\n",
                    chip.name, guestSeconds);
        EXPECT_LT(guestSeconds, 2.0);
        EXPECT_TRUE(GuestFile(*machine_, "/tmp/u/u.tlv") == std::optional<std::string>("OLD\n"));
        EXPECT_EQ(machine_->Run("ls -A /tmp/u").output, "u.tlv\n") << "no temporary file left";
        EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";
        EXPECT_NE(instrument.Wait(), 0) << "the instrument's line went dead:\n" << instrument.Log();
    }
    const GuestCommandResult gone = machine_->Run("tlvload-cli --list", 180s);
    ASSERT_TRUE(gone.finished && gone.status == 0) << Describe(gone);
    EXPECT_EQ(gone.output.find(place.node + "\n"), std::string::npos) << gone.output;

    Replug(chip, place);
    const std::string node = WaitForChipNode(chip);
    ASSERT_FALSE(node.empty()) << machine_->Run("dmesg | tail -20").output;
    const GuestCommandResult back = machine_->Run("tlvload-cli --list", 180s);
    EXPECT_NE(back.output.find(node + "\n"), std::string::npos) << back.output;
    GuestInstrument instrument(*machine_, place.terminal, Payload(4096), 115200, 512);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    const GuestCommandResult again =
        machine_->Run("tlvload-cli --port " + node + " --speed 115200 --output /tmp/u.tlv", 120s);
    ASSERT_TRUE(again.finished && again.status == 0) << Describe(again);
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/u.tlv") == MakePayload(4096));
}

// Plugged back while a program still holds the old node: the kernel keeps the
// old number until that close and gives the adapter a new one, which works.
TEST_P(ChipsOnChip, PluggedBackWhileTheOldNodeIsHeld) {
    const UsbChip& chip = GetParam();
    const ChipPlace place = Present(chip);
    ASSERT_FALSE(place.node.empty());
    // Held by a process of its own; [ -c ] first, since a redirect to a node that
    // has gone would leave a plain file in its place.
    // Unplugged only once the holder has the node open: an open still talking to
    // the chip when the cable goes is another case.
    ASSERT_EQ(machine_
                  ->Run("[ -c " + place.node + " ] && { sleep 600 <" + place.node +
                        " & echo $! > /tmp/holder.pid; }; i=0; while [ \"$(readlink "
                        "/proc/$(cat /tmp/holder.pid)/fd/0)\" != " +
                        place.node +
                        " ] && [ $i -lt 100 ]; do usleep 50000; i=$((i+1)); done; "
                        "usleep 200000; [ \"$(readlink /proc/$(cat /tmp/holder.pid)/fd/0)\" = " +
                        place.node + " ]")
                  .status,
              0);
    Unplug(place);
    ASSERT_TRUE(WaitForNode(*machine_, place.node, false)) << "the old node stays while held";
    Replug(chip, place);
    const std::string node = WaitForChipNode(chip, place.node);
    ASSERT_FALSE(node.empty()) << machine_->Run("ls /dev; dmesg | tail -20").output;
    EXPECT_NE(node, place.node);
    const GuestCommandResult list = machine_->Run("tlvload-cli --list", 180s);
    EXPECT_NE(list.output.find(node + "\n"), std::string::npos) << list.output;
    EXPECT_EQ(list.output.find(place.node + "\n"), std::string::npos) << list.output;
    {
        GuestInstrument instrument(*machine_, place.terminal, Payload(4096), 115200, 512);
        ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
        const GuestCommandResult result = machine_->Run(
            "rm -f /tmp/h.tlv; tlvload-cli --port " + node + " --speed 115200 --output /tmp/h.tlv",
            120s);
        ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
        EXPECT_TRUE(GuestFile(*machine_, "/tmp/h.tlv") == MakePayload(4096));
    }
    machine_->Run("kill $(cat /tmp/holder.pid)");
    EXPECT_EQ(machine_->Run("sleep 1; [ -e " + place.node + " ]").status, 1)
        << "the old node is gone";
    EXPECT_EQ(machine_->Run("[ -c " + node + " ]").status, 0);
}

// The device takes nothing the host sends (its buffer full, say): the request
// never leaves, so the download fails after the 5 s wait for an answer, and the
// close does not wait the driver's closing_wait (30 s) for the request to drain.
TEST_P(ChipsOnChip, DeviceThatStopsReadingDoesNotHoldTheProgram) {
    const UsbChip& chip = GetParam();
    const ChipPlace place = Present(chip);
    ASSERT_FALSE(place.node.empty());
    const std::string pid = std::string("$(cat /tmp/gadget/") + chip.gadget + ".pid)";
    GuestInstrument instrument(*machine_, place.terminal, Payload(4096), 115200, 256);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    ASSERT_EQ(machine_
                  ->Run("rm -rf /tmp/s; mkdir /tmp/s; echo OLD > /tmp/s/s.tlv; kill -USR1 " + pid +
                        "; usleep 200000")
                  .status,
              0);
    const GuestCommandResult result =
        machine_->Run("a=$(portstate now); tlvload-cli --port " + place.node +
                          " --speed 115200 --output /tmp/s/s.tlv; echo status=$?; echo "
                          "ms=$(($(portstate now) - a))",
                      120s);
    instrument.Stop();
    const std::string gadgetLog =
        machine_
            ->Run(std::string("grep -v '^request' /tmp/gadget/") + chip.gadget + ".log | tail -8")
            .output;
    machine_->Run("kill -USR2 " + pid);
    ASSERT_TRUE(result.finished) << Describe(result);
    EXPECT_NE(result.output.find("status=1\n"), std::string::npos)
        << result.output << "the gadget:\n"
        << gadgetLog;
    EXPECT_NE(
        result.output.find("Не удалось загрузить данные\n(истекло время ожидания [5000 мс])!\n"),
        std::string::npos)
        << result.output;
    std::smatch ms;
    ASSERT_TRUE(std::regex_search(result.output, ms, std::regex(R"(ms=(\d+))"))) << result.output;
    const double seconds = std::stod(ms[1]) / 1000;
    std::printf("[ timing  ] %s takes nothing: the download ended after %.2f s\n", chip.name,
                seconds);
    // The 5 s wait for an answer, then a bounded close, far below 5 s + 30 s.
    EXPECT_LT(seconds, 10.0) << result.output;
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/s/s.tlv") == std::optional<std::string>("OLD\n"));
    EXPECT_EQ(machine_->Run("ls -A /tmp/s").output, "s.tlv\n") << "no temporary file left";
    EXPECT_EQ(machine_->Run("ls /var/lock").output, "") << "no lock file left";
    EXPECT_NE(instrument.Log().find("stopped before any request"), std::string::npos)
        << instrument.Log();
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipsOnChip, ::testing::ValuesIn(allChips), ChipNameOf);

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
