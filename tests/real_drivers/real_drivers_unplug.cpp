// The Unplug group: the FTDI adapter pulled through QEMU's monitor and plugged
// back.
#include "real_drivers_common.h"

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

class UnplugGroup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        machine_ = BootGroup("Unplug", {}, error);
        ASSERT_NE(machine_, nullptr) << error;
        ASSERT_TRUE(WaitForNode(*machine_, Adapter.guestPath)) << machine_->ConsoleTail();
    }
    GuestMachine* machine_ = nullptr;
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
            DownloadCommand(Adapter.guestPath, 115200, "/tmp/u.tlv") +
            "; echo status=$?; cut -d' ' -f1 /proc/uptime; dmesg | grep 'USB disconnect'");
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
        machine_->Run(DownloadCommand(Adapter.guestPath, 115200, "/tmp/u.tlv"), 120s);
    ASSERT_TRUE(again.finished && again.status == 0) << Describe(again);
    EXPECT_TRUE(GuestFile(*machine_, "/tmp/u.tlv") == MakePayload(4096));
}

} // namespace
