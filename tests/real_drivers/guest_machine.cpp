/*
 * Starts a QEMU virtual machine with a UART and a USB serial adapter, and runs commands in its
 * guest over a socket. Boot launches QEMU, learns the host terminals from its log, connects the
 * command channel and the monitor, and waits for the guest to announce itself; Start, Finish and
 * Run need that to have succeeded. Bytes from the guest gather in channelBuffer_, from which
 * Finish cuts one command's framed answer, while channelSeen_ keeps recent traffic for error
 * reports. Waiting is bounded by deadlines on the steady clock.
 */
#include "guest_machine.h"
#include "system_error_text.h"

#include "file_contents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rounds up, so that 0.4 ms left gives 1 and poll still sleeps instead of spinning. A passed
// deadline gives 0, because poll takes a negative timeout as "wait forever".
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Connects to a unix socket that QEMU is about to create.
UniqueFd ConnectUnix(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, since strcpy also writes the terminating zero.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::strcpy(address.sun_path, path.c_str());
    // A refused or missing socket just means another try 20 ms later, with a fresh descriptor each
    // time. When the deadline passes the caller gets an invalid descriptor, not an exception.
    while (Clock::now() < deadline) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// A stream socket may take only part of the bytes, so this repeats from where the last send
// stopped. With MSG_NOSIGNAL a closed peer shows up as an exception here and not as a SIGPIPE that
// would end the process.
void SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("send: ") + SystemErrorText(errno));
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

GuestMachine::GuestMachine(GuestMachineOptions options) : options_(std::move(options)) {}

// Asks QEMU to quit first and kills it only if the wait comes back negative. Monitor throws if its
// send fails, for instance when QEMU is already gone, and that must not leave a destructor.
GuestMachine::~GuestMachine() {
    if (monitor_.valid()) {
        try {
            Monitor("quit");
        } catch (const std::exception&) {
        }
    }
    if (qemu_.Wait(5s) < 0) {
        qemu_.Signal(SIGKILL);
        qemu_.Wait(5s);
    }
}

// With work directory "/tmp/w" and name "a", the suffix "-qemu.log" gives "/tmp/w/a-qemu.log".
// Machines that share a directory therefore need different names.
std::string GuestMachine::Path(const std::string& suffix) const {
    return options_.workDirectory + "/" + options_.name + suffix;
}

std::string GuestMachine::TracePath() const {
    return Path("-trace.log");
}

std::string GuestMachine::QemuLogPath() const {
    return Path("-qemu.log");
}

std::string GuestMachine::KernelLogPath() const {
    return Path("-kernel.log");
}

std::string GuestMachine::ConsoleTail() const {
    constexpr std::size_t keep = 3000;
    const auto tail = [](const std::string& text) {
        return text.size() <= keep ? text : text.substr(text.size() - keep);
    };
    return tail(channelSeen_) + "\n--- kernel:\n" + tail(ReadFile(KernelLogPath()));
}

// Rereads the log every 20 ms. The text is looked for before the process is checked, and a QEMU
// that has ended stops the wait early.
bool GuestMachine::WaitForQemuLog(const std::string& text, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        if (ReadFile(QemuLogPath()).find(text) != std::string::npos)
            return true;
        if (!qemu_.Running())
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool GuestMachine::Boot(std::string& error) {
    // One deadline covers the whole boot: the log, both connections and the guest's ready mark
    // share it.
    const auto deadline = Clock::now() + options_.bootLimit;
    // These names repeat from run to run, so leftovers are removed before QEMU starts. An old log
    // could otherwise satisfy the wait for "waiting for connection" at once.
    const std::string channelSocket = Path("-commands.sock");
    const std::string monitorSocket = Path("-monitor.sock");
    ::unlink(channelSocket.c_str());
    ::unlink(monitorSocket.c_str());
    ::unlink(QemuLogPath().c_str());
    ::unlink(TracePath().c_str());
    ::unlink(KernelLogPath().c_str());

    // An empty host terminal asks QEMU for a new pty, as in "pty,id=uart"; a given one is used
    // directly, as in "serial,id=uart,path=/dev/ttyS0".
    auto line = [](const std::string& id, const std::string& hostTerminal) {
        return hostTerminal.empty() ? "pty,id=" + id : "serial,id=" + id + ",path=" + hostTerminal;
    };
    std::vector<std::string> arguments = {
        "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none", "-accel", "tcg",
        "-m", "256", "-no-reboot", "-kernel", options_.workDirectory + "/vmlinuz", "-initrd",
        options_.workDirectory + "/initramfs.cpio.gz", "-append",
        // No serial console: ttyS0, ttyS2 and ttyS3 stay nodes without hardware.
        "console=hvc0 quiet panic=-1",
        // The UART at the second legacy address, so that the guest calls it ttyS1.
        "-chardev", line("uart", options_.uartHostTerminal), "-device",
        "isa-serial,index=1,chardev=uart", "-device", "qemu-xhci,id=xhci", "-chardev",
        line("adapter", options_.adapterHostTerminal), "-device",
        "usb-serial,chardev=adapter,id=usbser0", "-monitor",
        "unix:" + monitorSocket + ",server=on,wait=off", "-D", TracePath(), "-device",
        "virtio-serial-pci",
        // The kernel's console, into a file: a virtio console drops whatever its
        // host side cannot take at once, and a file always takes it.
        "-chardev", "file,id=kernel,path=" + KernelLogPath(), "-device",
        "virtconsole,chardev=kernel",
        // The command channel: a virtio serial port, which QEMU throttles instead.
        // Last: QEMU waits for its client before it starts the guest, by which time
        // the ptys above exist.
        "-chardev", "socket,id=commands,path=" + channelSocket + ",server=on,wait=on", "-device",
        "virtserialport,chardev=commands,name=tlv.commands"};
    for (const std::string& disk : options_.disks) {
        // A comma in the path would start another option.
        if (disk.find(',') != std::string::npos)
            throw std::invalid_argument("a disk image path without commas, please: " + disk);
        arguments.push_back("-drive");
        arguments.push_back("file=" + disk + ",format=raw,if=virtio");
    }
    for (const std::string& event : options_.traceEvents) {
        arguments.push_back("-trace");
        arguments.push_back(event);
    }
    qemu_ = ChildProcess(arguments, ChildSetup::Logged(QemuLogPath()));

    // Collects the logs at the moment of the call and returns false, so that a step can fail with
    // a single return.
    auto failure = [&](const std::string& what) {
        error = what + "\n--- command channel:\n" + ConsoleTail() + "\n--- QEMU:\n" +
                ReadFile(QemuLogPath());
        return false;
    };

    if (!WaitForQemuLog("waiting for connection", deadline))
        return failure("QEMU did not start");
    // One read is enough: the command channel comes last among the devices, so the pty lines
    // precede the text just found.
    const std::string log = ReadFile(QemuLogPath());
    // QEMU names each pty it makes: "char device redirected to /dev/pts/3 (label uart)".
    const std::string said = "char device redirected to ";
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
        const auto pathStart = at + said.size();
        const auto pathEnd = log.find(" (label ", pathStart);
        const auto labelEnd = log.find(')', pathEnd);
        if (pathEnd == std::string::npos || labelEnd == std::string::npos)
            break;
        const std::string path = log.substr(pathStart, pathEnd - pathStart);
        // The 8 is the length of " (label ". For "/dev/pts/3 (label uart)" the path ends before
        // that text and the label is the 4 characters up to the bracket.
        const std::string label = log.substr(pathEnd + 8, labelEnd - pathEnd - 8);
        (label == "uart" ? uartHostPath_ : adapterHostPath_) = path;
        UniqueFd keeper(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        termios settings{};
        if (!keeper.valid() || ::tcgetattr(keeper.get(), &settings) != 0)
            return failure("cannot open " + path + ": " + SystemErrorText(errno));
        // Raw, or the pty would echo the guest's bytes straight back to it.
        ::cfmakeraw(&settings);
        ::tcsetattr(keeper.get(), TCSANOW, &settings);
        // Keeping the terminal open means QEMU's side sees no hangup while no test has it open.
        keepers_.push_back(std::move(keeper));
    }
    // QEMU reports a path only for ptys it makes, so a terminal given in the options is still
    // unset here.
    if (uartHostPath_.empty())
        uartHostPath_ = options_.uartHostTerminal;
    if (adapterHostPath_.empty())
        adapterHostPath_ = options_.adapterHostTerminal;

    // This connection comes first because QEMU holds the guest back until it has it.
    channel_ = ConnectUnix(channelSocket, deadline);
    if (!channel_.valid())
        return failure("cannot connect to the guest's command channel");
    monitor_ = ConnectUnix(monitorSocket, deadline);
    if (!monitor_.valid())
        return failure("cannot connect to QEMU's monitor");
    // Left unread, that prompt would end the next command's answer early and every later answer
    // would lag by one.
    Monitor(""); // the greeting and the first prompt

    while (channelBuffer_.find("@@ready") == std::string::npos) {
        if (!ReadChannel(deadline))
            return failure("the guest did not come up within " +
                           std::to_string(options_.bootLimit.count()) + " s");
    }
    // Drops the boot chatter through the end of the ready line, or the whole buffer if its newline
    // has not arrived yet.
    const auto end = channelBuffer_.find('\n', channelBuffer_.find("@@ready"));
    channelBuffer_.erase(0, end == std::string::npos ? channelBuffer_.size() : end + 1);
    return true;
}

// Timeout, error and a closed channel all return false. After the deadline poll still runs with 0,
// so bytes already waiting are taken.
bool GuestMachine::ReadChannel(Clock::time_point deadline) {
    pollfd request{channel_.get(), POLLIN, 0};
    const int ready = ::poll(&request, 1, MillisecondsLeft(deadline));
    if (ready <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = ::read(channel_.get(), buffer, sizeof buffer);
    if (n <= 0)
        return false;
    channelBuffer_.append(buffer, static_cast<std::size_t>(n));
    channelSeen_.append(buffer, static_cast<std::size_t>(n));
    // Past 1 MiB only the last 512 KiB stay, so the costly cut happens rarely. channelBuffer_ is
    // not trimmed, since Finish needs a command's complete output.
    if (channelSeen_.size() > 1 << 20)
        channelSeen_.erase(0, channelSeen_.size() - (1 << 19));
    return true;
}

// Sends "7 ls" and a newline for id 7 and returns without waiting. A newline inside the command
// would break this one-line framing.
int GuestMachine::Start(const std::string& command) {
    if (command.find('\n') != std::string::npos)
        throw std::invalid_argument("a guest command is one line");
    const int id = nextId_++;
    SendAll(channel_.get(), std::to_string(id) + " " + command + "\n");
    return id;
}

// The limit counts from this call, not from Start. On a timeout the received bytes stay buffered,
// so the same id can be finished later. Success erases everything up to its end line, including
// answers to earlier ids, so finish commands in the order they were started.
GuestCommandResult GuestMachine::Finish(int id, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string begin = "@@begin " + std::to_string(id) + "\n";
    // The closing space keeps id 1 from matching "@@end 12 ".
    const std::string endMark = "@@end " + std::to_string(id) + " ";
    GuestCommandResult result;
    for (;;) {
        const auto endAt = channelBuffer_.find(endMark);
        if (endAt != std::string::npos) {
            const auto lineEnd = channelBuffer_.find('\n', endAt);
            // The end line may arrive in pieces; its status and size are read only once its
            // newline is there.
            if (lineEnd != std::string::npos) {
                const auto beginAt = channelBuffer_.find(begin);
                const auto from = beginAt == std::string::npos ? 0 : beginAt + begin.size();
                result.output = channelBuffer_.substr(from, endAt - from);
                // "@@end ID STATUS SIZE"
                std::size_t sizeAt = 0;
                // For "@@end 7 0 6" stoi reads status 0 and sets sizeAt to 1, leaving " 6" in
                // sent. The answer is intact if the output between the marks is exactly 6 bytes
                // long.
                result.status = std::stoi(channelBuffer_.substr(endAt + endMark.size()), &sizeAt);
                const std::string sent = channelBuffer_.substr(
                    endAt + endMark.size() + sizeAt, lineEnd - endAt - endMark.size() - sizeAt);
                const bool framed = beginAt != std::string::npos && beginAt < endAt;
                result.intact =
                    framed && std::strtoull(sent.c_str(), nullptr, 10) == result.output.size();
                if (!result.intact)
                    result.output = "(the channel from the guest delivered " +
                                    std::to_string(result.output.size()) + " of" + sent +
                                    " bytes of this command's output" +
                                    (framed ? "" : ", and lost its start") + ")\n" + result.output;
                // A damaged answer counts as unfinished even though its end mark came, so a caller
                // cannot mistake partial output for the whole.
                result.finished = result.intact;
                channelBuffer_.erase(0, lineEnd + 1);
                return result;
            }
        }
        if (!ReadChannel(deadline))
            return result;
    }
}

GuestCommandResult GuestMachine::Run(const std::string& command, std::chrono::milliseconds limit) {
    return Finish(Start(command), limit);
}

// Returns the answer with its prompt, or whatever arrived if 30 seconds pass or the connection
// closes, as it does after "quit".
std::string GuestMachine::Monitor(const std::string& command) {
    if (!command.empty())
        SendAll(monitor_.get(), command + "\n");
    // The human monitor ends every answer with its prompt.
    const std::string prompt = "(qemu) ";
    std::string answer;
    const auto deadline = Clock::now() + 30s;
    // The prompt may be split between reads, so the end of the whole answer is compared. The size
    // test comes first because the subtraction would wrap around on a shorter answer.
    while (answer.size() < prompt.size() ||
           answer.compare(answer.size() - prompt.size(), prompt.size(), prompt) != 0) {
        pollfd request{monitor_.get(), POLLIN, 0};
        if (::poll(&request, 1, MillisecondsLeft(deadline)) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(monitor_.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}
