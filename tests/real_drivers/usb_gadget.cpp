// usb_gadget: presents a USB serial adapter chip to the guest's own kernel, so
// that the chip's real driver (ch341, cp210x, pl2303) binds to it, and bridges
// the adapter's data to a pseudo-terminal where tlvsim can play the instrument.
//
//   usb_gadget CHIP UDC STATE_DIR      CHIP: ch340 cp2102 pl2303ta pl2303g
//
// The device is a configfs gadget with one FunctionFS function: its descriptors
// carry the chip's identity and endpoints, and ep0 answers the vendor and class
// requests the driver sends as the chip would. Every request is written to
// STATE_DIR/CHIP.log; the ones that set the rate, the line or the modem lines
// also as a decoded line ("rate 115384", "line 8N1", "lines dtr=1 rts=1"), the
// rate being the one the chip would run at. STATE_DIR/CHIP.pty names the
// terminal, STATE_DIR/CHIP.ready appears once the gadget is bound to UDC.
//
// SIGUSR1 makes the device stop reading what the host sends (as a device whose
// buffer is full), SIGUSR2 lets it read again; SIGTERM unbinds it and ends.
//
// Built static: the guest has no C library of its own for it.
#include "system_error_text.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

enum class Chip { Ch340, Cp2102, Pl2303Ta, Pl2303G };

struct ChipIdentity {
    const char* name;
    Chip chip;
    uint16_t vendor;
    uint16_t product;
    uint16_t release; // bcdDevice
    bool interruptEndpoint;
    uint16_t fullSpeedBulk; // the real chip's bulk packet size
    uint16_t interruptSize;
};

constexpr ChipIdentity chips[] = {
    {"ch340", Chip::Ch340, 0x1a86, 0x7523, 0x0264, true, 32, 8},
    {"cp2102", Chip::Cp2102, 0x10c4, 0xea60, 0x0100, false, 64, 0},
    // bcdDevice 0x300 with a working HX status read is a TA to the driver.
    {"pl2303ta", Chip::Pl2303Ta, 0x067b, 0x2303, 0x0300, true, 64, 10},
    // bcdDevice 0x105 is a G-series (HXN) chip.
    {"pl2303g", Chip::Pl2303G, 0x067b, 0x23a3, 0x0105, true, 64, 10},
};

const ChipIdentity* identity = nullptr;
std::string logPath;
std::mutex logMutex;

// write(2) in one piece per line, so that lines of several threads never mix
// and a reader sees whole lines.
void Log(const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length <= 0)
        return;
    std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 2);
    line[size++] = '\n';
    std::lock_guard<std::mutex> lock(logMutex);
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line, size);
        ::close(fd);
    }
}

[[noreturn]] void Fail(const char* what) {
    Log("fatal: %s: %s", what, SystemErrorText(errno).c_str());
    std::fprintf(stderr, "usb_gadget: %s: %s\n", what, SystemErrorText(errno).c_str());
    std::exit(1);
}

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return done;
}

void MustWrite(const std::string& path, const std::string& text) {
    if (!WriteText(path, text))
        Fail(path.c_str());
}

void MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Fail(path.c_str());
}

std::string Hex(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// --- descriptors -------------------------------------------------------------

struct Endpoints {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio endpoint[3];
} __attribute__((packed));

struct Descriptors {
    usb_functionfs_descs_head_v2 header;
    uint32_t fullSpeedCount;
    uint32_t highSpeedCount;
    Endpoints fullSpeed;
    Endpoints highSpeed;
} __attribute__((packed));

// The endpoint files are numbered in descriptor order: ep1 bulk in, ep2 bulk out,
// ep3 interrupt in where the chip has one.
Endpoints MakeEndpoints(bool highSpeed) {
    Endpoints e{};
    const uint8_t count = identity->interruptEndpoint ? 3 : 2;
    e.interface.bLength = USB_DT_INTERFACE_SIZE;
    e.interface.bDescriptorType = USB_DT_INTERFACE;
    e.interface.bNumEndpoints = count;
    e.interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    e.interface.iInterface = 1;
    const uint16_t bulk = highSpeed ? 512 : identity->fullSpeedBulk;
    const uint8_t addresses[3] = {1 | USB_DIR_IN, 2 | USB_DIR_OUT, 3 | USB_DIR_IN};
    for (int i = 0; i < count; ++i) {
        usb_endpoint_descriptor_no_audio& d = e.endpoint[i];
        d.bLength = USB_DT_ENDPOINT_SIZE;
        d.bDescriptorType = USB_DT_ENDPOINT;
        d.bEndpointAddress = addresses[i];
        if (i < 2) {
            d.bmAttributes = USB_ENDPOINT_XFER_BULK;
            d.wMaxPacketSize = bulk;
        } else {
            d.bmAttributes = USB_ENDPOINT_XFER_INT;
            d.wMaxPacketSize = identity->interruptSize;
            d.bInterval = highSpeed ? 4 : 1;
        }
    }
    return e;
}

void WriteDescriptors(int ep0) {
    Descriptors d{};
    const uint32_t count = identity->interruptEndpoint ? 4 : 3;
    const std::size_t endpointsSize =
        sizeof(usb_interface_descriptor) + (count - 1) * sizeof(usb_endpoint_descriptor_no_audio);
    d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    // Without ALL_CTRL_RECIP the function sees only requests addressed to its
    // interface; the drivers address most of theirs to the device.
    d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP;
    d.fullSpeedCount = count;
    d.highSpeedCount = count;
    d.fullSpeed = MakeEndpoints(false);
    d.highSpeed = MakeEndpoints(true);
    // Packed back to back as the counts say: the unused third endpoint goes.
    unsigned char buffer[sizeof d];
    std::size_t size = sizeof d.header + 8;
    std::memcpy(buffer, &d, size);
    std::memcpy(buffer + size, &d.fullSpeed, endpointsSize);
    size += endpointsSize;
    std::memcpy(buffer + size, &d.highSpeed, endpointsSize);
    size += endpointsSize;
    usb_functionfs_descs_head_v2 header = d.header;
    header.length = static_cast<uint32_t>(size);
    std::memcpy(buffer, &header, sizeof header);
    if (::write(ep0, buffer, size) != static_cast<ssize_t>(size))
        Fail("writing the descriptors");

    struct {
        usb_functionfs_strings_head header;
        uint16_t language;
        char text[7]; // "Serial" and its NUL, nothing after: the length must match exactly
    } __attribute__((packed)) strings{};
    strings.header.magic = FUNCTIONFS_STRINGS_MAGIC;
    strings.header.length = sizeof strings;
    strings.header.str_count = 1;
    strings.header.lang_count = 1;
    strings.language = 0x0409;
    std::strcpy(strings.text, "Serial");
    if (::write(ep0, &strings, sizeof strings) != static_cast<ssize_t>(sizeof strings))
        Fail("writing the strings");
}

// --- the chip's registers and decoded requests ---------------------------------

struct ChipState {
    unsigned char pl2303Line[7] = {0x80, 0x25, 0, 0, 0, 0, 8}; // 9600 8N1
    unsigned char cp2102Flow[16] = {};
    uint16_t cp2102LineControl = 0x0800; // 8N1
    uint32_t cp2102Rate = 9600;
    unsigned char pl2303gRegister[256] = {};
    bool dtr = false;
    bool rts = false;
} state;

void LogLines() {
    Log("lines dtr=%d rts=%d", state.dtr ? 1 : 0, state.rts ? 1 : 0);
}

// CH340: 48 MHz divided by a prescaler (2^(12 - 3 ps - fact)) and 256 - divisor.
void Ch340Registers(uint16_t registers, uint16_t values) {
    for (int half = 0; half < 2; ++half) {
        const int reg = half ? registers >> 8 : registers & 0xff;
        if (reg == 0x12) {
            const int prescaler = values & 0xff;
            const int divisor = 256 - (values >> 8);
            const int ps = prescaler & 3;
            const int fact = (prescaler >> 2) & 1;
            const long clock = 48000000L / (1L << (12 - 3 * ps - fact));
            if (divisor > 0)
                Log("rate %ld", clock / divisor);
        } else if (reg == 0x18) {
            const int lcr = half ? values >> 8 : values & 0xff;
            const char parity = !(lcr & 0x08)  ? 'N'
                                : (lcr & 0x10) ? ((lcr & 0x20) ? 'S' : 'E')
                                               : ((lcr & 0x20) ? 'M' : 'O');
            Log("line %d%c%d", 5 + (lcr & 3), parity, (lcr & 0x04) ? 2 : 1);
        }
    }
}

long Pl2303Rate(const unsigned char* line) {
    const uint32_t raw =
        line[0] | line[1] << 8 | line[2] << 16 | static_cast<uint32_t>(line[3]) << 24;
    if (!(line[3] & 0x80))
        return raw;
    const long base = 12000000L * 32;
    if (identity->chip == Chip::Pl2303Ta) {
        // The TA's divisor: mantissa bits 0-10, exponent bits 13-15 and 16, a power of two.
        const int mantissa = line[0] | (line[1] & 7) << 8;
        const int exponent = ((line[1] >> 4) & 0x0e) | (line[2] & 1);
        return mantissa ? (base / mantissa) >> exponent : 0;
    }
    const int mantissa = line[0] | (line[1] & 1) << 8;
    const int exponent = (line[1] >> 1) & 7;
    return mantissa ? (base / mantissa) >> (2 * exponent) : 0;
}

void LogPl2303Line() {
    const unsigned char* line = state.pl2303Line;
    static const char parities[] = "NOEMS";
    Log("rate %ld", Pl2303Rate(line));
    Log("line %d%c%s", line[6], line[5] < 5 ? parities[line[5]] : '?',
        line[4] == 0   ? "1"
        : line[4] == 1 ? "1.5"
                       : "2");
}

void LogCp2102Line(uint16_t value) {
    static const char parities[] = "NOEMS";
    const int parity = (value >> 4) & 0xf;
    Log("line %d%c%s", value >> 8, parity < 5 ? parities[parity] : '?',
        (value & 0xf) == 0   ? "1"
        : (value & 0xf) == 1 ? "1.5"
                             : "2");
}

// Answers one control request. For a request with data from the host, data holds
// it; for one to the host, the answer goes into reply (at most length bytes)
// and replyLength. Returns false to stall.
bool Answer(const usb_ctrlrequest& setup, const unsigned char* data, unsigned char* reply,
            std::size_t& replyLength) {
    const uint8_t type = setup.bRequestType;
    const uint8_t request = setup.bRequest;
    const uint16_t value = setup.wValue;
    const uint16_t index = setup.wIndex;
    const uint16_t length = setup.wLength;
    replyLength = length; // zeros unless said otherwise
    std::memset(reply, 0, length);
    switch (identity->chip) {
    case Chip::Ch340:
        if (type == 0xc0 && request == 0x5f) { // chip version
            reply[0] = 0x31;
        } else if (type == 0xc0 && request == 0x95) { // read registers
            if (value == 0x0706) {                    // modem status, inverted: none
                reply[0] = 0xff;
                reply[1] = 0xee;
            }
        } else if (type == 0x40 && request == 0x9a) { // write registers
            Ch340Registers(value, index);
        } else if (type == 0x40 && request == 0xa1) { // init: may carry rate and line
            if (value != 0)
                Ch340Registers(0x1312, index);
        } else if (type == 0x40 && request == 0xa4) { // modem control, inverted
            state.dtr = !(value & 0x20);
            state.rts = !(value & 0x40);
            LogLines();
        }
        return true;
    case Chip::Cp2102:
        if (type == 0xc0 && request == 0xff && value == 0x370b) { // part number
            reply[0] = 0x02;
        } else if (type == 0x41 && request == 0x1e && length >= 4) { // rate
            state.cp2102Rate =
                data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
            Log("rate %u", state.cp2102Rate);
        } else if (type == 0xc1 && request == 0x1d) {
            std::memcpy(reply, &state.cp2102Rate, std::min<std::size_t>(length, 4));
        } else if (type == 0x41 && request == 0x03) {
            state.cp2102LineControl = value;
            LogCp2102Line(value);
        } else if (type == 0xc1 && request == 0x04) {
            std::memcpy(reply, &state.cp2102LineControl, std::min<std::size_t>(length, 2));
        } else if (type == 0x41 && request == 0x13) {
            std::memcpy(state.cp2102Flow, data, std::min<std::size_t>(length, 16));
        } else if (type == 0xc1 && request == 0x14) {
            std::memcpy(reply, state.cp2102Flow, std::min<std::size_t>(length, 16));
        } else if (type == 0x41 && request == 0x07) { // modem lines, with masks
            if (value & 0x100)
                state.dtr = value & 1;
            if (value & 0x200)
                state.rts = value & 2;
            LogLines();
        } else if (type == 0xc1 && request == 0x08 && length >= 1) { // modem status
            reply[0] = (state.dtr ? 1 : 0) | (state.rts ? 2 : 0);
        }
        return true;
    case Chip::Pl2303Ta:
    case Chip::Pl2303G:
        if (type == 0xa1 && request == 0x21) { // get line
            std::memcpy(reply, state.pl2303Line, std::min<std::size_t>(length, 7));
        } else if (type == 0x21 && request == 0x20 && length >= 7) { // set line
            std::memcpy(state.pl2303Line, data, 7);
            LogPl2303Line();
        } else if (type == 0x21 && request == 0x22) { // control lines
            state.dtr = value & 1;
            state.rts = value & 2;
            LogLines();
        } else if (type == 0xc0 && request == 0x81 && length >= 1) { // G: read register
            reply[0] = state.pl2303gRegister[value & 0xff];
        } else if (type == 0x40 && request == 0x80) { // G: write register
            state.pl2303gRegister[value & 0xff] = static_cast<unsigned char>(index);
        }
        // Vendor reads (C0 01) answer one zero byte: the HX status read at 0x8080
        // succeeding is what tells the driver a TA from a G-series chip.
        return true;
    }
    return false;
}

// --- the bridge ---------------------------------------------------------------

std::string functionDirectory;
int master = -1;
std::atomic<int> slave{-1};
std::string slavePath;
std::atomic<bool> connected{false};
std::atomic<bool> stalled{false};
pthread_t outThread;

int OpenEndpoint(int number) {
    const std::string path = functionDirectory + "/ep" + std::to_string(number);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        Fail(path.c_str());
    return fd;
}

int OpenSlave() {
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        Fail(slavePath.c_str());
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

// The instrument's line goes dead when the adapter goes, as a cable pulled from
// a real adapter leaves the instrument talking to nobody: whoever has the
// terminal open gets a hang-up. Our own slave is reopened, since the master
// fails to read while no slave is open.
void HangUpTerminal() {
    const int old = slave.load();
    ::ioctl(old, TIOCVHANGUP);
    slave = OpenSlave();
    ::close(old);
    Log("terminal hung up");
}

// Host to instrument: bulk out into the terminal.
void* CarryOut(void* endpoint) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(endpoint));
    unsigned char buffer[4096];
    for (;;) {
        if (stalled) {
            ::usleep(10000);
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // Disabled (unplugged, unbound) or interrupted by a stall: wait for more.
            if (n < 0 && errno != EINTR)
                ::usleep(10000);
            continue;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(master, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
    }
    return nullptr;
}

// Instrument to host: the terminal into bulk in.
void* CarryIn(void* endpoint) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(endpoint));
    unsigned char buffer[512];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            ::usleep(10000);
            continue;
        }
        // What the host is not there to take is lost, as on a real adapter.
        if (!connected || ::write(fd, buffer, static_cast<std::size_t>(n)) != n)
            Log("dropped %zd bytes", n);
    }
    return nullptr;
}

// ep0: events and control requests, on a thread of its own, so that a request
// never waits behind data (pl2303 gives each one 100 ms).
void* ServeControl(void* endpoint) {
    const int ep0 = static_cast<int>(reinterpret_cast<intptr_t>(endpoint));
    // Ahead of the data and of every program in the guest: an emulated machine on
    // a busy host has little time to spare within those 100 ms.
    sched_param priority{};
    priority.sched_priority = 50;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    usb_functionfs_event events[8];
    for (;;) {
        const ssize_t n = ::read(ep0, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("reading ep0");
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            const usb_functionfs_event& event = events[i];
            switch (event.type) {
            case FUNCTIONFS_ENABLE:
                Log("enabled");
                connected = true;
                break;
            case FUNCTIONFS_DISABLE:
                Log("disabled");
                if (connected.exchange(false))
                    HangUpTerminal();
                break;
            case FUNCTIONFS_BIND:
                Log("bound");
                break;
            case FUNCTIONFS_UNBIND:
                Log("unbound");
                break;
            case FUNCTIONFS_SETUP: {
                const usb_ctrlrequest& setup = event.u.setup;
                unsigned char data[4096] = {};
                unsigned char reply[4096];
                const std::size_t length = std::min<std::size_t>(setup.wLength, sizeof data);
                const bool toHost = setup.bRequestType & USB_DIR_IN;
                if (!toHost) {
                    // The data stage, or the status stage of a request without data.
                    if (::read(ep0, data, length) < 0) {
                        Log("request %02x %02x: data stage failed: %s", setup.bRequestType,
                            setup.bRequest, SystemErrorText(errno).c_str());
                        continue;
                    }
                }
                std::size_t replyLength = 0;
                const bool answered = Answer(setup, data, reply, replyLength);
                // The answer first, the log after: the driver waits for the one.
                if (toHost) {
                    if (!answered)
                        (void)!::read(ep0, nullptr, 0); // stall
                    else if (::write(ep0, reply, std::min(replyLength, length)) < 0)
                        Log("reply failed: %s", SystemErrorText(errno).c_str());
                }
                std::string bytes;
                const unsigned char* shown = toHost ? reply : data;
                for (std::size_t b = 0; b < std::min<std::size_t>(length, 20); ++b) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, " %02x", shown[b]);
                    bytes += hex;
                }
                Log("request %02x %02x value %s index %s length %u:%s", setup.bRequestType,
                    setup.bRequest, Hex(setup.wValue).c_str(), Hex(setup.wIndex).c_str(),
                    setup.wLength, bytes.c_str());
                break;
            }
            default:
                break;
            }
        }
    }
    return nullptr;
}

std::string gadgetDirectory;
std::string udc;

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: usb_gadget ch340|cp2102|pl2303ta|pl2303g UDC STATE_DIR\n", stderr);
        return 2;
    }
    for (const ChipIdentity& chip : chips)
        if (std::strcmp(chip.name, argv[1]) == 0)
            identity = &chip;
    if (!identity) {
        std::fprintf(stderr, "usb_gadget: unknown chip %s\n", argv[1]);
        return 2;
    }
    udc = argv[2];
    const std::string stateDirectory = argv[3];
    const std::string name = identity->name;
    logPath = stateDirectory + "/" + name + ".log";

    // Signals are taken by the main thread alone; the out thread gets SIGURG to
    // leave a pending read when the device is to stop reading.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaddset(&signals, s);
    sigset_t blocked = signals;
    sigaddset(&blocked, SIGURG);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    ::sigaction(SIGURG, &wake, nullptr); // no SA_RESTART: the read returns EINTR

    gadgetDirectory = "/sys/kernel/config/usb_gadget/" + name;
    MakeDirectory(gadgetDirectory);
    MustWrite(gadgetDirectory + "/idVendor", Hex(identity->vendor));
    MustWrite(gadgetDirectory + "/idProduct", Hex(identity->product));
    MustWrite(gadgetDirectory + "/bcdDevice", Hex(identity->release));
    MakeDirectory(gadgetDirectory + "/strings/0x409");
    MustWrite(gadgetDirectory + "/strings/0x409/manufacturer", "tlvload test");
    MustWrite(gadgetDirectory + "/strings/0x409/product", name);
    MakeDirectory(gadgetDirectory + "/configs/c.1");
    MustWrite(gadgetDirectory + "/configs/c.1/MaxPower", "100");
    MakeDirectory(gadgetDirectory + "/functions/ffs." + name);
    if (::symlink((gadgetDirectory + "/functions/ffs." + name).c_str(),
                  (gadgetDirectory + "/configs/c.1/ffs." + name).c_str()) != 0 &&
        errno != EEXIST)
        Fail("linking the function");

    functionDirectory = stateDirectory + "/ffs-" + name;
    MakeDirectory(functionDirectory);
    if (::mount(name.c_str(), functionDirectory.c_str(), "functionfs", 0, nullptr) != 0)
        Fail("mounting functionfs");
    const int ep0 = ::open((functionDirectory + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0)
        Fail("opening ep0");
    WriteDescriptors(ep0);
    const int in = OpenEndpoint(1);
    const int out = OpenEndpoint(2);

    char path[64];
    int slaveFd = -1;
    if (::openpty(&master, &slaveFd, path, nullptr, nullptr) != 0)
        Fail("openpty");
    slavePath = path;
    ::close(slaveFd);
    slave = OpenSlave();
    MustWrite(stateDirectory + "/" + name + ".pty", slavePath + "\n");

    pthread_t control;
    pthread_t inThread;
    pthread_create(&control, nullptr, ServeControl, reinterpret_cast<void*>(intptr_t{ep0}));
    pthread_create(&inThread, nullptr, CarryIn, reinterpret_cast<void*>(intptr_t{in}));
    // Only the out thread takes SIGURG.
    pthread_create(
        &outThread, nullptr,
        [](void* endpoint) -> void* {
            sigset_t urgent;
            sigemptyset(&urgent);
            sigaddset(&urgent, SIGURG);
            pthread_sigmask(SIG_UNBLOCK, &urgent, nullptr);
            return CarryOut(endpoint);
        },
        reinterpret_cast<void*>(intptr_t{out}));

    MustWrite(gadgetDirectory + "/UDC", udc);
    MustWrite(stateDirectory + "/" + name + ".ready", udc + "\n");
    Log("presented as %04x:%04x on %s, terminal %s", identity->vendor, identity->product,
        udc.c_str(), slavePath.c_str());

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGUSR1) {
            stalled = true;
            pthread_kill(outThread, SIGURG);
            Log("stopped reading");
        } else if (signal == SIGUSR2) {
            stalled = false;
            Log("reading again");
        } else if (signal == SIGTERM || signal == SIGINT) {
            WriteText(gadgetDirectory + "/UDC", "\n");
            ::unlink((stateDirectory + "/" + name + ".ready").c_str());
            Log("ended");
            return 0;
        }
    }
}
