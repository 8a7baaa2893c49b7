// The Acm group: USB CDC-ACM (cdc-acm) with g_serial on an emulated controller
// as the device, tlvsim inside the guest.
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

// Acm group: USB CDC-ACM through the kernel's cdc-acm driver. An emulated USB
// controller (dummy_hcd) has both ends: g_serial plays the device on its gadget
// side, where tlvsim serves on /dev/ttyGS0 inside the guest, and cdc-acm makes
// /dev/ttyACM0 of it on its host side. Discovery runs on a folder holding only
// ttyACM0: a probe of ttyGS0 would send its byte across to ttyACM0.

constexpr const char* AcmPort = "/dev/ttyACM0";
constexpr const char* AcmDevDir = "/tmp/acm";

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
PRINT_ROW_BY_NAME(AcmDownloadCase)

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
    const GuestCommandResult result =
        machine_->Run("rm -f /tmp/a.tlv; " + DownloadCommand(AcmPort, 115200, "/tmp/a.tlv"), 300s);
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
INSTANTIATE_TEST_SUITE_P(Acm, AcmDownload, ::testing::ValuesIn(acmDownloadCases), RowName());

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
        const GuestCommandResult result =
            machine_->Run(DownloadCommand(port, 115200, "/tmp/b.tlv"), 120s);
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
            "done) & " +
                DownloadCommand(AcmPort, 115200, "/tmp/u.tlv") +
                "; echo status=$?; cut -d' ' -f1 /proc/uptime; wait; echo pulled=$(cat "
                "/tmp/pulled)",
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
        machine_->Run(DownloadCommand(AcmPort, 115200, "/tmp/u.tlv"), 120s);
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
    const long long download = TimedRun(DownloadCommand(AcmPort, 115200, "/tmp/n.tlv"), output);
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
        machine_->Run(DownloadCommand(AcmPort, 115200, "/tmp/n.tlv"), 120s);
    EXPECT_TRUE(again.finished && again.status == 0) << Describe(again);
}

} // namespace
