// An emulated PC (QEMU, no KVM) running Debian's kernel with its real serial
// drivers: a 16550A UART (ttyS1 in the guest) and an FTDI USB serial adapter
// (ttyUSB0) on an xHCI controller. The host side of each is a pseudo-terminal
// where an instrument simulator can serve; the guest runs the commands it is sent
// over a virtio serial port and reports their output and exit status.
#pragma once

#include "child_process.h"
#include "unique_fd.h"

#include <chrono>
#include <string>
#include <vector>

struct GuestCommandResult {
    // false: no end frame within the time limit, or the output arrived incomplete
    bool finished = false;
    // false: fewer or more bytes arrived than the guest sent; then output says so
    // first. A fault of the channel between guest and host, never of the command.
    bool intact = true;
    int status = -1;
    std::string output; // standard output and error, interleaved
};

struct GuestMachineOptions {
    // Holds vmlinuz and initramfs.cpio.gz (prepare.sh); QEMU's logs go there too.
    std::string workDirectory;
    // Name of this boot, for the log files.
    std::string name = "guest";
    // Host side of the UART and the adapter: empty for a pty that QEMU makes (the
    // modem inputs then read as present), or the path of an existing terminal that
    // QEMU opens as a serial line (a pty's slave: its modem inputs read as absent,
    // so CTS is low).
    std::string uartHostTerminal;
    std::string adapterHostTerminal;
    // Raw disk images attached as virtio disks, in order: vda, vdb, ... in the guest.
    std::vector<std::string> disks;
    // QEMU trace events on from the start (written to the trace log).
    std::vector<std::string> traceEvents;
    std::chrono::seconds bootLimit{240};
};

class GuestMachine {
public:
    explicit GuestMachine(GuestMachineOptions options);
    // Powers the guest off (or kills QEMU) and waits for it.
    ~GuestMachine();
    GuestMachine(const GuestMachine&) = delete;
    GuestMachine& operator=(const GuestMachine&) = delete;

    // Starts QEMU and waits for the guest's runner. False with error set when the
    // machine did not come up in time; error then holds the channel's and the
    // kernel's last output and QEMU's log.
    bool Boot(std::string& error);

    // Runs one shell command line in the guest and waits for its end.
    GuestCommandResult Run(const std::string& command,
                           std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Sends a command without waiting; Finish collects it.
    int Start(const std::string& command);
    GuestCommandResult Finish(int id, std::chrono::milliseconds limit);

    // One human-monitor command; returns its output.
    std::string Monitor(const std::string& command);

    // Host-side paths of the UART's and the adapter's lines (pty slaves when QEMU
    // made the ptys).
    const std::string& UartHostPath() const { return uartHostPath_; }
    const std::string& AdapterHostPath() const { return adapterHostPath_; }
    std::string TracePath() const;
    std::string QemuLogPath() const;
    // The guest kernel's console.
    std::string KernelLogPath() const;
    // The last bytes the command channel delivered, and the end of the kernel's
    // log, for failure messages.
    std::string ConsoleTail() const;

private:
    bool ReadChannel(std::chrono::steady_clock::time_point deadline);
    bool WaitForQemuLog(const std::string& text, std::chrono::steady_clock::time_point deadline);
    std::string Path(const std::string& suffix) const;

    GuestMachineOptions options_;
    ChildProcess qemu_;
    UniqueFd channel_;
    UniqueFd monitor_;
    std::string channelBuffer_;
    std::string channelSeen_;
    int nextId_ = 1;
    std::string uartHostPath_;
    std::string adapterHostPath_;
    // Held open for the machine's life: QEMU counts a pty with nobody on its far
    // end as unplugged, and then attaches no USB device and drops the guest's bytes.
    std::vector<UniqueFd> keepers_;
};
