// The Chips group: CH340, CP2102, PL2303 TA and PL2303 G on their own drivers
// (ch341, cp210x, pl2303). The guest presents each chip to itself through its
// emulated USB device controller (usb_gadget), and tlvsim plays the instrument
// inside the guest, on the gadget's terminal.
#include "link_rule.h"
#include "operator_messages.h"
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
PRINT_ROW_BY_NAME(UsbChip)
constexpr UsbChip Ch340{"Ch340", "ch340", "7523"};
constexpr UsbChip Cp2102{"Cp2102", "cp2102", "ea60"};
constexpr UsbChip Pl2303Ta{"Pl2303Ta", "pl2303ta", "2303"};
constexpr UsbChip Pl2303G{"Pl2303G", "pl2303g", "23a3"};
constexpr UsbChip allChips[] = {Ch340, Cp2102, Pl2303Ta, Pl2303G};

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
PRINT_ROW_BY_NAME(ChipDownloadCase)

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
    const GuestCommandResult result = machine_->Run(
        "rm -f /tmp/d.tlv; " + DownloadCommand(place.node, c.speed, "/tmp/d.tlv"), 300s);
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
INSTANTIATE_TEST_SUITE_P(Chips, ChipsDownload, ::testing::ValuesIn(chipDownloadCases), RowName());

// cp210x puts 64000 in place of 62500, the nearest rate of the CP2102's table,
// and says so in the settings it reads back: 2.4 % off, a rate the program refuses.
TEST_F(ChipsGroup, Cp2102RefusesTheRateItWouldMissBy2Point4Percent) {
    const ChipPlace place = Present(Cp2102);
    ASSERT_FALSE(place.node.empty());
    GuestInstrument instrument(*machine_, place.terminal, Payload(4096), 62500, 256);
    ASSERT_TRUE(instrument.WaitServing()) << instrument.Log();
    GadgetLog gadget(*machine_, Cp2102);
    const GuestCommandResult result = machine_->Run(
        "echo OLD > /tmp/r.tlv; " + DownloadCommand(place.node, 62500, "/tmp/r.tlv"), 120s);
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
    EXPECT_NE(instrument.Log().find("остановлен до первого запроса"), std::string::npos)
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
PRINT_ROW_BY_NAME(ChipReadBackCase)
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
        const GuestCommandResult result =
            machine_->Run(DownloadCommand(port, 115200, "/tmp/b.tlv"), 120s);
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
INSTANTIATE_TEST_SUITE_P(Chips, ChipsReadBack, ::testing::ValuesIn(chipReadBackCases), RowName());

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
                              UnplugCommand(place) + ") & " +
                              DownloadCommand(place.node, 115200, "/tmp/u/u.tlv") +
                              "; echo status=$?; cut -d' ' "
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
        machine_->Run(DownloadCommand(node, 115200, "/tmp/u.tlv"), 120s);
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
        const GuestCommandResult result =
            machine_->Run("rm -f /tmp/h.tlv; " + DownloadCommand(node, 115200, "/tmp/h.tlv"), 120s);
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
        machine_->Run("a=$(portstate now); " + DownloadCommand(place.node, 115200, "/tmp/s/s.tlv") +
                          "; echo status=$?; echo "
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
    EXPECT_NE(result.output.find(TimeOutText(ReceiveTimeoutMs) + "\n"), std::string::npos)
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
    EXPECT_NE(instrument.Log().find("остановлен до первого запроса"), std::string::npos)
        << instrument.Log();
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipsOnChip, ::testing::ValuesIn(allChips), RowName());

} // namespace
