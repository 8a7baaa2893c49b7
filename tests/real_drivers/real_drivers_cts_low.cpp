// The CtsLow group: the ports' host side is a terminal QEMU cannot read modem
// lines from, so the guest sees CTS low.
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
    const GuestCommandResult result = machine_->Run(
        "rm -f /tmp/c.tlv; " + DownloadCommand(port.guestPath, 115200, "/tmp/c.tlv"), 300s);
    ASSERT_TRUE(result.finished && result.status == 0) << Describe(result);
    const auto file = GuestFile(*machine_, "/tmp/c.tlv");
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(*file == MakePayload(PayloadSize));
}

INSTANTIATE_TEST_SUITE_P(CtsLow, CtsLowDownload, ::testing::Values(Uart, Adapter), RowName());

} // namespace
