/*
 * Plays the instrument's half of a serial link: waits for a request byte, sends header and payload
 * in blocks that each end in a control byte, and goes on only when that byte is echoed.
 * ServeInstrument runs one Session after another on a descriptor, handing bytes read too early to
 * the next. PtyInstrument opens the pty and runs that loop on its own thread, collecting results
 * under a mutex. The waits poll a shared atomic flag, which Stop sets before it joins the thread.
 * Options make a session fall silent or hang up at a chosen point.
 */
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// The link's bytes, written here again rather than taken from the receiver's
// link_rule.h: the simulator is the instrument's side and the tests' independent
// model of the link, so a wrong byte in the receiver fails against it instead of
// being shared by both ends.
constexpr char Request = '1';
constexpr char BlockMarker = '^';
constexpr char EndMarker = '$';

// Every wait is cut into slices of this length so that a stop request is seen
// promptly.
constexpr int PollSliceMs = 20;

// Takes the code as a parameter because ptsname_r hands its error back as the return value.
std::string SystemError(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

std::string ByteText(char byte) {
    // Without the cast a byte such as 0xE9 would be negative where char is signed and print as
    // 0xFFFFFFE9.
    const auto value = static_cast<unsigned char>(byte);
    char text[16];
    if (value >= 0x20 && value < 0x7F)
        std::snprintf(text, sizeof text, "'%c' (0x%02X)", byte, value);
    else
        std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Puts the descriptor into non-blocking mode for one session, so that a write
// into a full pty buffer can not outlast a stop request.
class NonBlockingScope {
public:
    // If F_GETFL fails, flags_ is -1 and both constructor and destructor leave the descriptor as
    // it is.
    explicit NonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK))
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlockingScope() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK))
            fcntl(fd_, F_SETFL, flags_);
    }
    // A copy would restore the old flags early, while the session is still running.
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd_;
    int flags_;
};

enum class ReadStatus { Data, Nothing, HungUp, Failed };

// A pty master whose slave is not open reports POLLHUP and reads fail with EIO;
// both count as a hang-up, which the callers treat according to the phase.
ReadStatus ReadSome(int fd, int timeoutMs, std::string& bytes, std::string& error) {
    // Cleared first so that an outcome without data leaves nothing behind; AwaitRequest would
    // otherwise record the previous chunk again on its next turn.
    bytes.clear();
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0) {
        if (errno == EINTR)
            return ReadStatus::Nothing;
        error = SystemError("poll", errno);
        return ReadStatus::Failed;
    }
    if (ready == 0)
        return ReadStatus::Nothing;
    // POLLIN is tested first, so data queued before a hang-up is still read before the hang-up is
    // reported.
    if (!(entry.revents & POLLIN)) {
        if (entry.revents & POLLNVAL) {
            error = "the line's descriptor is not open";
            return ReadStatus::Failed;
        }
        return ReadStatus::HungUp;
    }
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
        bytes.assign(buffer, static_cast<std::size_t>(count));
        return ReadStatus::Data;
    }
    if (count == 0 || errno == EIO)
        return ReadStatus::HungUp;
    if (errno == EAGAIN || errno == EINTR)
        return ReadStatus::Nothing;
    error = SystemError("read", errno);
    return ReadStatus::Failed;
}

// Sleeps in slices; false if stop was set meanwhile.
bool SleepUnlessStopped(int milliseconds, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Stop is tested before the time, so it wins even over a zero wait. A 50 ms pause sleeps about
    // 20, 20 and 10 ms.
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(PollSliceMs)));
    }
    return false;
}

// One download, from request to last echo. The counters and leftover_ are not reset, so each
// object serves a single Run.
class Session {
public:
    Session(int fd, const SimulatorOptions& options, const std::atomic<bool>& stop)
        : fd_(fd), options_(options), stop_(stop) {}

    // input: bytes already read for this session by the one before it.
    SimulatorResult Run(std::string input) {
        // Restores the descriptor's mode on every return below.
        NonBlockingScope nonBlocking(fd_);
        if (!AwaitRequest(std::move(input)))
            return result_;
        result_.requestSeen = true;
        // Zero hangs up after the request with nothing sent, and takes precedence over
        // neverAnswer; a negative value turns the hang-up off.
        if (options_.hangUpAfterBytes == 0)
            return HangUpNow();
        if (options_.neverAnswer)
            return KeepSilent();

        // The header is the first byte of the stream and counts towards the first block, so an
        // empty payload still gives one block.
        std::string stream(1, static_cast<char>(options_.header));
        stream += options_.payload;
        // A block size of 0 is taken as 1, which keeps the division below defined.
        const std::size_t blockSize = std::max<std::size_t>(options_.blockSize, 1);
        // Rounds up: 10 payload bytes plus the header are 11, and with blocks of 4 that gives (11
        // + 3) / 4 = 3 blocks of 4, 4 and 3 bytes.
        const std::size_t blockCount = (stream.size() + blockSize - 1) / blockSize;

        for (std::size_t block = 0; block < blockCount; ++block) {
            // With 0 the session falls silent before the first block, with 2 once two blocks have
            // been echoed; a negative value turns this off.
            if (options_.silentAfterBlocks >= 0 &&
                block >= static_cast<std::size_t>(options_.silentAfterBlocks))
                return KeepSilent();
            if (block > 0 && options_.delayMs > 0 && !SleepUnlessStopped(options_.delayMs, stop_))
                return Stopped("during the pause before block " + std::to_string(block + 1));
            // Checked after the pause, so bytes that came in during it are caught too.
            if (!NothingStrayArrived(block))
                return result_;

            const bool last = block + 1 == blockCount;
            const char control = last && !options_.noEndMarker ? EndMarker : BlockMarker;
            std::string frame = stream.substr(block * blockSize, blockSize);
            frame.push_back(control);

            std::size_t length = frame.size();
            bool hangUpAfterWrite = false;
            if (options_.hangUpAfterBytes >= 0) {
                // The limit counts control bytes as well. With frames of 5 bytes and a limit of 7,
                // the first frame goes out whole and the second is cut to 2 bytes. The subtraction
                // can not wrap, because the session ends at the first frame that reaches the
                // limit.
                const auto remaining =
                    static_cast<unsigned long long>(options_.hangUpAfterBytes) - result_.bytesSent;
                if (remaining <= length) {
                    length = static_cast<std::size_t>(remaining);
                    hangUpAfterWrite = true;
                }
            }
            if (!WriteAll(frame.data(), length))
                return result_;
            // A frame cut short by the hang-up does not count as a block; one that ends exactly at
            // the limit does, though its echo is not awaited.
            if (length == frame.size())
                ++result_.blocksSent;
            if (hangUpAfterWrite)
                return HangUpNow();
            // The echo time starts once the whole frame has been written, so waiting on a full
            // buffer is not charged to the receiver.
            if (!AwaitEcho(control, block, last, Clock::now()))
                return result_;
        }
        result_.ok = true;
        return result_;
    }

    // Tells ServeInstrument that the descriptor is of no further use. A wrong or missing echo
    // leaves it false, so loop mode can go on to the next request.
    bool LineFailed() const { return lineFailed_; }
    // Bytes read that belong to the next session.
    std::string TakeLeftover() { return std::move(leftover_); }

private:
    // Has no timeout: only a request, a stop or a failed line ends it. The bytes passed in are
    // searched before anything is read, so a request carried over from the last session is
    // answered at once.
    bool AwaitRequest(std::string bytes) {
        std::string error;
        for (;;) {
            const auto request = bytes.find(Request);
            if (request != std::string::npos) {
                // For "x1y" the request is the '1', and "xy" is recorded as unexpected without
                // failing the session.
                result_.unexpectedBytes += bytes.substr(0, request);
                result_.unexpectedBytes += bytes.substr(request + 1);
                return true;
            }
            result_.unexpectedBytes += bytes;
            if (stop_.load()) {
                Stopped("while waiting for the request");
                return false;
            }
            switch (ReadSome(fd_, PollSliceMs, bytes, error)) {
            case ReadStatus::Nothing:
                continue;
            // poll returns at once on a hung-up line, so the sleep is what keeps this loop from
            // spinning.
            case ReadStatus::HungUp:
                // Nobody has the other end open yet (a pty without a keeper).
                std::this_thread::sleep_for(std::chrono::milliseconds(PollSliceMs));
                continue;
            case ReadStatus::Failed:
                return FailLine(error);
            case ReadStatus::Data:
                break;
            }
        }
    }

    // The echo must be the control byte alone; the receiver sends at most one
    // byte per chunk it read, so anything more is a fault on its side. Only
    // after the last echo may the next download's request follow at once.
    bool AwaitEcho(char control, std::size_t block, bool last, Clock::time_point written) {
        const auto deadline = written + std::chrono::milliseconds(options_.echoTimeoutMs);
        const std::string blockName = "block " + std::to_string(block + 1);
        std::string bytes;
        std::string error;
        for (;;) {
            if (stop_.load()) {
                Stopped("while waiting for the echo of " + blockName);
                return false;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                result_.error = "no echo within " + std::to_string(options_.echoTimeoutMs) +
                                " ms after " + blockName;
                return false;
            }
            // The cast rounds down, so with 0.4 ms left it gives 0; adding 1 makes poll wait
            // instead of spinning until the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            switch (ReadSome(fd_, static_cast<int>(std::min<long long>(left, PollSliceMs)), bytes,
                             error)) {
            case ReadStatus::Nothing:
                continue;
            case ReadStatus::HungUp:
                result_.error = "the line was hung up while waiting for the echo of " + blockName;
                lineFailed_ = true;
                return false;
            case ReadStatus::Failed:
                return FailLine(error);
            case ReadStatus::Data:
                break;
            }
            const auto turnaround = Clock::now() - written;
            // ReadStatus::Data guarantees at least one byte, so bytes[0] exists.
            if (bytes[0] != control) {
                result_.error = "wrong echo after " + blockName + ": " + ByteText(bytes[0]) +
                                " instead of " + ByteText(control);
                result_.unexpectedBytes += bytes;
                return false;
            }
            ++result_.echoesReceived;
            result_.echoTurnaroundUs.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(turnaround).count());
            // If "$1" arrives in one read after the last block, '$' is the echo and "1" is kept as
            // the next session's request. Without loop no session would take it, so it counts as
            // an error below.
            if (bytes.size() > 1 && last && options_.loop) {
                leftover_ = bytes.substr(1);
                return true;
            }
            if (bytes.size() > 1) {
                result_.unexpectedBytes += bytes.substr(1);
                result_.error = std::to_string(bytes.size() - 1) +
                                " unexpected byte(s) after the echo of " + blockName;
                return false;
            }
            return true;
        }
    }

    // Catches bytes that trail an echo in a later read, before they could be
    // taken for the next block's echo.
    bool NothingStrayArrived(std::size_t block) {
        // Nothing has been echoed yet, and bytes that came along with the request are already
        // recorded.
        if (block == 0)
            return true;
        std::string bytes;
        std::string error;
        // A timeout of 0 only looks at what has already arrived.
        switch (ReadSome(fd_, 0, bytes, error)) {
        case ReadStatus::Data:
            result_.unexpectedBytes += bytes;
            // block counts from 0, so its value is also the number, counted from 1, of the block
            // before it, whose echo the bytes followed.
            result_.error = std::to_string(bytes.size()) +
                            " unexpected byte(s) after the echo of " + "block " +
                            std::to_string(block);
            return false;
        case ReadStatus::Failed:
            return FailLine(error);
        case ReadStatus::HungUp: // the echo wait that follows reports it
        case ReadStatus::Nothing:
            return true;
        }
        return true;
    }

    // Silence lasts until stop. In loop mode a new request ends it, since the
    // receiver has given up and starts the next download.
    SimulatorResult KeepSilent() {
        result_.wentSilent = true;
        std::string bytes;
        std::string error;
        for (;;) {
            // Unlike a stop in the other phases this counts as success, since the silence was
            // asked for.
            if (stop_.load()) {
                result_.stopped = true;
                result_.ok = true;
                return result_;
            }
            switch (ReadSome(fd_, PollSliceMs, bytes, error)) {
            case ReadStatus::Nothing:
                continue;
            case ReadStatus::HungUp:
                std::this_thread::sleep_for(std::chrono::milliseconds(PollSliceMs));
                continue;
            case ReadStatus::Failed:
                FailLine(error);
                return result_;
            case ReadStatus::Data:
                break;
            }
            const auto request = options_.loop ? bytes.find(Request) : std::string::npos;
            if (request == std::string::npos) {
                result_.unexpectedBytes += bytes;
                continue;
            }
            result_.unexpectedBytes += bytes.substr(0, request);
            // The request byte itself is kept, so that the next session's AwaitRequest finds it:
            // "x1" leaves "1" here and records "x" as unexpected.
            leftover_ = bytes.substr(request);
            result_.nextRequestSeen = true;
            result_.ok = true;
            return result_;
        }
    }

    // Handles partial writes. bytesSent grows with each accepted piece, so it is exact even when
    // the write is stopped or fails midway; the hang-up limit relies on that.
    bool WriteAll(const char* data, std::size_t size) {
        while (size > 0) {
            if (stop_.load()) {
                Stopped("while sending block " + std::to_string(result_.blocksSent + 1));
                return false;
            }
            const ssize_t written = write(fd_, data, size);
            if (written > 0) {
                result_.bytesSent += static_cast<std::size_t>(written);
                data += written;
                size -= static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            // The buffer is full: wait one slice at most for room, then test stop and try again.
            // The result of poll is not needed, as the next write tells.
            if (written < 0 && errno == EAGAIN) {
                pollfd entry{fd_, POLLOUT, 0};
                poll(&entry, 1, PollSliceMs);
                continue;
            }
            return FailLine(SystemError("write", errno));
        }
        return true;
    }

    // Only marks the result. The descriptor belongs to the caller, and PtyInstrument::Serve does
    // the closing.
    SimulatorResult HangUpNow() {
        result_.hangUpReached = true;
        result_.ok = true;
        return result_;
    }

    SimulatorResult Stopped(const std::string& when) {
        result_.stopped = true;
        result_.error = "stopped " + when;
        return result_;
    }

    // Returns false so that the bool methods can report the failure and leave in one statement.
    bool FailLine(const std::string& error) {
        result_.error = error;
        lineFailed_ = true;
        return false;
    }

    const int fd_;
    // Held by reference, as is stop_, so both must outlive the session.
    const SimulatorOptions& options_;
    const std::atomic<bool>& stop_;
    SimulatorResult result_;
    bool lineFailed_ = false;
    std::string leftover_;
};

// Starts from the current settings, so what cfmakeraw does not touch is kept. On failure errno is
// left for the caller to report.
bool SetRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

} // namespace

// Three blocks carrying 11 bytes read "3 blocks, 14 bytes sent, 3 echoes: ok", the extra 3 being
// control bytes. Unexpected bytes are listed even for a good session, and an error takes
// precedence over the other endings.
std::string DescribeResult(const SimulatorResult& result) {
    std::string text = std::to_string(result.blocksSent) + " blocks, " +
                       std::to_string(result.bytesSent) + " bytes sent, " +
                       std::to_string(result.echoesReceived) + " echoes";
    if (!result.unexpectedBytes.empty())
        text += ", " + std::to_string(result.unexpectedBytes.size()) + " unexpected bytes";
    if (!result.ok)
        return text + ": error: " + result.error;
    if (result.hangUpReached)
        return text + ": hung up";
    if (result.wentSilent)
        return text + (result.nextRequestSeen ? ": went silent until a new request"
                                              : ": went silent until stopped");
    return text + ": ok";
}

// Leftover bytes are dropped with the Session, so downloads that follow one another closely need
// ServeInstrument.
SimulatorResult RunInstrumentSession(int fd, const SimulatorOptions& options,
                                     const std::atomic<bool>& stop) {
    return Session(fd, options, stop).Run({});
}

SimulatorResult ServeInstrument(int fd, const SimulatorOptions& options,
                                const std::atomic<bool>& stop,
                                const std::function<void(const SimulatorResult&)>& onSession) {
    SimulatorResult last;
    bool reported = false;
    std::string input;
    for (;;) {
        Session session(fd, options, stop);
        SimulatorResult result = session.Run(std::move(input));
        input = session.TakeLeftover();
        // A session that saw no request is reported only if it is the first. Stopping an idle loop
        // after two downloads therefore leaves two results, and the second stays the last.
        if (result.requestSeen || !reported) {
            if (onSession)
                onSession(result);
            last = std::move(result);
            reported = true;
        }
        // An ordered hang-up ends the loop too, since the caller is expected to close the line
        // next.
        if (!options.loop || stop.load() || last.hangUpReached || session.LineFailed())
            return last;
    }
}

PtyInstrument::PtyInstrument() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        openError_ = SystemError("openpty", errno);
        return;
    }
    // Owned from here on, so the error paths below can release both through CloseLine.
    master_.reset(master);
    slaveKeeper_.reset(slave);
    // Processes that the tests start must not inherit the line.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The slave starts in cooked mode with echo on: until the program sets its
    // own mode, it would bounce the instrument's bytes back and mangle them.
    if (!SetRaw(master) || !SetRaw(slave)) {
        // The text is made before CloseLine, because closing may change errno.
        openError_ = SystemError("tcsetattr", errno);
        CloseLine();
        return;
    }
    char name[PATH_MAX];
    const int error = ptsname_r(master, name, sizeof name);
    if (error != 0) {
        openError_ = SystemError("ptsname", error);
        CloseLine();
        return;
    }
    // Set last, because IsOpen() goes by this path: after any failure above it stays empty.
    slavePath_ = name;
}

PtyInstrument::~PtyInstrument() {
    // The thread must be joined before the line is closed, as it works on the bare descriptor
    // number.
    Stop();
    CloseLine();
    if (!linkPath_.empty()) {
        // Only our own link goes; something put there since is left alone.
        char target[PATH_MAX];
        // readlink writes no terminator, so the string is built from the length it returns.
        const ssize_t length = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (length >= 0 && std::string(target, static_cast<std::size_t>(length)) == slavePath_)
            unlink(linkPath_.c_str());
    }
}

// Locked because Serve may close the line from its own thread. The number is only lent; the caller
// must not close it.
int PtyInstrument::MasterFd() const {
    std::lock_guard lock(mutex_);
    return master_.get();
}

bool PtyInstrument::CreateLink(const std::string& linkPath, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!IsOpen())
        return fail("the pty is not open");
    if (!linkPath_.empty())
        return fail("a link has already been made at " + linkPath_);
    struct stat existing {};
    // lstat does not follow links, so even a dangling link counts as existing. Should something
    // appear after this check, symlink itself fails rather than replace it.
    if (lstat(linkPath.c_str(), &existing) == 0)
        return fail(linkPath + " already exists");
    if (symlink(slavePath_.c_str(), linkPath.c_str()) != 0)
        return fail(SystemError(("symlink " + linkPath).c_str(), errno));
    // Recorded only on success, so the destructor has nothing to remove after a refusal.
    linkPath_ = linkPath;
    return true;
}

void PtyInstrument::Start(const SimulatorOptions& options,
                          std::function<void(const SimulatorResult&)> onSession) {
    // Waits without setting stop_, so a previous run in loop mode must be stopped first or this
    // blocks.
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        results_.clear();
    }
    stop_ = false;
    // Both flags are set before the thread exists; otherwise WaitFor could take the new run for
    // finished, or a late reset could overwrite the thread's own mark.
    finished_ = false;
    thread_ = std::thread(&PtyInstrument::Serve, this, options, std::move(onSession));
}

void PtyInstrument::Serve(SimulatorOptions options,
                          std::function<void(const SimulatorResult&)> onSession) {
    // The number stays valid for the whole run: the line is closed either by this thread or after
    // it has been joined.
    const int fd = MasterFd();
    // Stores the result before the callback, so Results() called from it includes this session.
    // The callback runs outside the lock, which Results() takes itself.
    auto record = [&](const SimulatorResult& result) {
        {
            std::lock_guard lock(mutex_);
            results_.push_back(result);
        }
        if (onSession)
            onSession(result);
    };
    if (fd < 0) {
        SimulatorResult closed;
        // A hang-up leaves slavePath_ set, so IsOpen() tells a closed line from a pty that did not
        // open.
        closed.error = IsOpen() ? "the line has been hung up" : openError_;
        record(closed);
    } else {
        const SimulatorResult last = ServeInstrument(fd, options, stop_, record);
        if (last.hangUpReached) {
            LingerUntilSlaveHasRead();
            CloseLine();
        }
    }
    {
        // The lock matters although finished_ is atomic: without it the change could fall between
        // WaitFor's test and its sleep, and the notification would be missed.
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
}

// Closing the master flushes whatever the slave has not read yet, so the bytes
// written before a hang-up would be lost at random. Give the reader time to take
// them first. The kernel moves written bytes to the slave's queue a little
// later, so an empty queue only counts once it has stayed empty for a while.
void PtyInstrument::LingerUntilSlaveHasRead() {
    // Ten quiet steps of 5 ms are about 50 ms of empty queue, and the whole wait gives up after 2
    // seconds.
    constexpr auto Step = std::chrono::milliseconds(5);
    constexpr int QuietStepsNeeded = 10;
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    int quietSteps = 0;
    while (!stop_.load() && Clock::now() < giveUp) {
        int waiting = 0;
        // The keeper is open on the same slave as the program, so it shows the program's unread
        // input without taking any of it.
        if (ioctl(slaveKeeper_.get(), FIONREAD, &waiting) != 0)
            return;
        // A single non-empty look starts the count again: 0, 0, 7, 0 bytes waiting give 1, 2, 0,
        // 1.
        quietSteps = waiting == 0 ? quietSteps + 1 : 0;
        if (quietSteps >= QuietStepsNeeded)
            return;
        std::this_thread::sleep_for(Step);
    }
}

// Must not run while another thread serves on the master, since the freed number could be given to
// a different file.
void PtyInstrument::CloseLine() {
    std::lock_guard lock(mutex_);
    master_.reset();
    slaveKeeper_.reset();
}

bool PtyInstrument::WaitFor(int timeoutMs) {
    {
        // The predicate covers spurious wake-ups and a run that ended before the call; before any
        // Start() it holds at once. After a timeout the thread is left running and can be waited
        // for again.
        std::unique_lock lock(mutex_);
        if (!finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [this] { return finished_.load(); }))
            return false;
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}

SimulatorResult PtyInstrument::Wait() {
    // Joined before taking the lock, because Serve needs the mutex to record its result and would
    // otherwise deadlock. In loop mode this blocks until the loop ends.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    // Happens only before the first Start(), since every run records at least one result.
    if (results_.empty()) {
        SimulatorResult none;
        none.error = "no session has been run";
        return none;
    }
    return results_.back();
}

// Returns a copy made under the lock, so it can be called while sessions are still being served.
std::vector<SimulatorResult> PtyInstrument::Results() {
    std::lock_guard lock(mutex_);
    return results_;
}

// Not for use inside onSession, where the thread would join itself. The flag stays set until the
// next Start() clears it.
void PtyInstrument::Stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// The pty can not be reopened: a later Start() only records that the line has been hung up.
void PtyInstrument::HangUp() {
    Stop();
    CloseLine();
}
