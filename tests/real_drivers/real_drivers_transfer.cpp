// The Transfer group: tlvload-cli on the 8250 driver with an emulated 16550A
// (ttyS1) and on ftdi_sio with an emulated FTDI adapter (ttyUSB0), QEMU's own
// ptys behind both ports (modem inputs present), tlvsim on the host side.
#include "real_drivers_common.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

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
PRINT_ROW_BY_NAME(DownloadCase)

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
    const GuestCommandResult result = machine_->Run(
        "rm -f /tmp/d.tlv; " + DownloadCommand(c.port.guestPath, c.speed, "/tmp/d.tlv"), 300s);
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
INSTANTIATE_TEST_SUITE_P(Transfer, TransferDownload, ::testing::ValuesIn(downloadCases), RowName());

struct RefusedCase {
    const char* name;
    Port port;
    int speed;
    const char* setUp = nullptr;    // guest command run first
    const char* tearDown = nullptr; // and after
    const char* message = nullptr;  // the whole message, where the rates are known
};
PRINT_ROW_BY_NAME(RefusedCase)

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
        "echo OLD > /tmp/r.tlv; " + DownloadCommand(c.port.guestPath, c.speed, "/tmp/r.tlv"), 120s);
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
    EXPECT_NE(instrument.Log().find("остановлен до первого запроса"), std::string::npos)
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
                         RowName());

// The stage's own channel, which every file and message of the cases comes
// through: output the host does not read for a while is held back in the guest,
// never dropped (a virtio console, which carried it before, drops what its host
// side cannot take at once, and a loaded host made files look short).
TEST_F(TransferGroup, CommandChannelLosesNothingWhileTheHostIsNotReading) {
    const int id = machine_->Start("seq 1 200000");
    // Time is what is tested: the host reads nothing for a while.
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
PRINT_ROW_BY_NAME(ReadBackCase)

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
            machine_->Run(DownloadCommand(c.port.guestPath, 115200, "/tmp/b.tlv"), 120s);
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
INSTANTIATE_TEST_SUITE_P(Transfer, TransferReadBack, ::testing::ValuesIn(readBackCases), RowName());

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
        machine_->Run(DownloadCommand(port.guestPath, 115200, "/tmp/m.tlv"), 120s);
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

INSTANTIATE_TEST_SUITE_P(Transfer, TransferModemLines, ::testing::Values(Uart, Adapter), RowName());

} // namespace
