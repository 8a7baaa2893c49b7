/*
 * Keeps one booted guest machine per test group in a single map and supplies the helpers that
 * drive it. BootGroup fills a group's entry on first use, and later calls get the same machine or
 * the same error; a global test environment empties the entries after the tests. Binary data
 * crosses the guest's command channel as hex: UploadPayload encodes it on the way in, and
 * GuestFile decodes it through HexDecode on the way out. MakePayload builds the data to send, and
 * DescribeLoss locates what went missing from it.
 */
#include "real_drivers_common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

// Takes lowercase digits only and skips everything else, so the line breaks of xxd -p may fall
// anywhere, even inside a pair. "4a" gives 4 * 16 + 10 = 74; a last digit without a partner is
// dropped.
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

class GroupsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto& [name, group] : Groups()) {
            // The machine must go before the helpers. Left to Group's destructor the order would
            // be the reverse, since helpers is declared last and so is destroyed first.
            group.machine.reset();
            group.helpers.clear();
        }
    }
};
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new GroupsEnvironment); // NOLINT

} // namespace

// Rounds up to whole lines of 57 bytes (7 of number, 48 of data, 2 of ending): 4096 asked for
// gives 72 lines, 4104 bytes. Compare with the returned string, not with size.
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
        // Looks for the next 24 received bytes further on in what was sent; where they turn up,
        // the bytes skipped are the missing run. A shorter anchor could match by chance.
        const std::size_t resume = sent.find(received.substr(j, anchor), i);
        if (resume == std::string::npos) {
            out << "  differs from payload offset " << i << " (file offset " << j
                << ") on, not by a missing run\n";
            return out.str();
        }
        // Adds the header byte. With 512-byte blocks, payload offset 600 is stream byte 601: block
        // 2, offset 89, packet 1, byte 27.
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

std::map<std::string, Group>& Groups() {
    static std::map<std::string, Group> groups;
    return groups;
}

GuestMachine* BootGroup(const std::string& name, GuestMachineOptions options, std::string& error) {
    // Creates the entry if there is none. The reference stays valid while other groups are added,
    // as map nodes do not move.
    Group& group = Groups()[name];
    if (!group.machine && group.error.empty()) {
        options.workDirectory = WorkDirectory;
        options.name = name;
        // TraceWindow::Rates parses the lines of these two events.
        options.traceEvents = {"serial_update_parameters", "usb_serial_set_baud"};
        auto machine = std::make_unique<GuestMachine>(options);
        const auto start = Clock::now();
        if (machine->Boot(group.error)) {
            std::printf("[ machine ] %s booted in %.1f s\n", name.c_str(),
                        std::chrono::duration<double>(Clock::now() - start).count());
            group.machine = std::move(machine);
        } else if (group.error.empty()) {
            // An empty error means "not tried yet", so a failure without a reason needs some text,
            // or the next case would boot again.
            group.error = "boot failed";
        }
    }
    error = group.error;
    return group.machine.get();
}

std::string DownloadCommand(const std::string& port, int speed, const std::string& output) {
    return "tlvload-cli --port " + port + " --speed " + std::to_string(speed) + " --output " +
           output;
}

// The path goes into the shell command as it is, so a caller quotes one with spaces. An empty file
// gives an empty string, not nullopt.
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

bool WaitForNode(GuestMachine& machine, const std::string& path, bool present) {
    // The condition for waiting on, hence the opposite of the state wanted. The loop makes at most
    // 300 sleeps of 0.1 s, and the final test after it sets the status.
    const std::string test = present ? "[ ! -e " + path + " ]" : "[ -e " + path + " ]";
    const GuestCommandResult result = machine.Run(
        "i=0; while " + test + " && [ $i -lt 300 ]; do usleep 100000; i=$((i+1)); done; " +
            (present ? "[ -e " : "[ ! -e ") + path + " ]",
        60s);
    return result.finished && result.status == 0;
}

std::string Describe(const GuestCommandResult& result) {
    if (!result.intact)
        return "status " + std::to_string(result.status) + ", output incomplete:\n" + result.output;
    return result.finished
               ? "status " + std::to_string(result.status) + ", output:\n" + result.output
               : "no end within the time limit; output so far:\n" + result.output;
}

std::string UploadPayload(GuestMachine& machine, const std::string& payload) {
    const std::string path = "/tmp/sim.payload";
    // The chunks below are appended, so an earlier payload must be removed first.
    machine.Run("rm -f " + path);
    constexpr std::size_t chunk = 8192;
    for (std::size_t at = 0; at < payload.size(); at += chunk) {
        std::string hex;
        // Unsigned, so that bytes from 0x80 up do not give a negative index into digits.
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

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
