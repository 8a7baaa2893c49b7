/*
 * Opens a pseudo-terminal pair, puts both ends into raw mode and answers download requests on the
 * master end from a separate thread. Start() launches Serve(), which passes the master descriptor
 * to ServeInstrument() and records the sessions it reports. The mutex covers the descriptors, the
 * results and the request count, and the condition wakes waiters when a request has been read or
 * the thread is ending. Sessions use the descriptor without the lock, so the line is closed only
 * by the serving thread itself or while that thread is not running.
 */
#include "pty_instrument.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace {

using Clock = std::chrono::steady_clock;

bool SetRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

} // namespace

PtyInstrument::PtyInstrument() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        openError_ = DescribeSystemError("openpty", errno);
        return;
    }
    master_.reset(master);
    slaveKeeper_.reset(slave);
    // Processes that the tests start must not inherit the line.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The slave starts in cooked mode with echo on: until the program sets its
    // own mode, it would bounce the instrument's bytes back and mangle them.
    if (!SetRaw(master) || !SetRaw(slave)) {
        // The error text is built before CloseLine(), because closing descriptors may overwrite
        // errno.
        openError_ = DescribeSystemError("tcsetattr", errno);
        CloseLine();
        return;
    }
    char name[PATH_MAX];
    // ptsname_r returns the error number itself, so errno is not consulted here.
    const int error = ptsname_r(master, name, sizeof name);
    if (error != 0) {
        openError_ = DescribeSystemError("ptsname", error);
        CloseLine();
        return;
    }
    // Set last: IsOpen() tests this path, so it turns true only when every earlier step has
    // succeeded.
    slavePath_ = name;
}

PtyInstrument::~PtyInstrument() {
    Stop();
    CloseLine();
    if (!linkPath_.empty()) {
        // Only our own link goes; something put there since is left alone.
        char target[PATH_MAX];
        // readlink writes no terminating zero, so the text is cut by the returned length; -1, for
        // a link already gone, skips the removal.
        const ssize_t length = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (length >= 0 && std::string(target, static_cast<std::size_t>(length)) == slavePath_)
            unlink(linkPath_.c_str());
    }
}

int PtyInstrument::MasterFd() const {
    std::lock_guard lock(mutex_);
    return master_.get();
}

bool PtyInstrument::CreateLink(const std::string& linkPath, std::string* error) {
    auto fail = [&](int code, const std::string& text) {
        if (error)
            *error = text;
        // Assigned after the text has been copied, since that copy may itself change errno.
        errno = code;
        return false;
    };
    if (!IsOpen())
        return fail(EBADF, "псевдотерминал не открыт");
    if (!linkPath_.empty())
        return fail(EEXIST, "ссылка уже создана: " + linkPath_);
    struct stat existing {};
    // lstat does not follow links, so even a dangling link counts as something already there.
    if (lstat(linkPath.c_str(), &existing) == 0)
        return fail(EEXIST, linkPath + " уже существует");
    if (symlink(slavePath_.c_str(), linkPath.c_str()) != 0) {
        const int code = errno;
        return fail(code, DescribeSystemError(("symlink " + linkPath).c_str(), code));
    }
    linkPath_ = linkPath;
    return true;
}

bool PtyInstrument::GiveSlaveTo(uid_t user, gid_t group) {
    std::lock_guard lock(mutex_);
    return slaveKeeper_.get() >= 0 && fchown(slaveKeeper_.get(), user, group) == 0;
}

void PtyInstrument::Start(SimulatorOptions options,
                          std::function<void(const SimulatorResult&)> onSession) {
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        results_.clear();
        requestsSeen_ = 0;
    }
    // Both flags are reset after the old thread is joined and before the new one exists; later,
    // the reset could wipe out the new run's own finished_.
    stop_ = false;
    finished_ = false;
    // The count goes up before the caller's hook runs, so AwaitRequests() may return while that
    // hook is still to come.
    options.onRequest = [this, chained = std::move(options.onRequest)] {
        {
            std::lock_guard lock(mutex_);
            ++requestsSeen_;
        }
        finishedChanged_.NotifyAll();
        if (chained)
            chained();
    };
    thread_ = std::thread(&PtyInstrument::Serve, this, std::move(options), std::move(onSession));
}

void PtyInstrument::Serve(SimulatorOptions options,
                          std::function<void(const SimulatorResult&)> onSession) {
    const int fd = MasterFd();
    // The lock is released before onSession runs, so the callback may call Results(). It must not
    // call Stop() or Wait(), which would make this thread join itself.
    auto record = [&](const SimulatorResult& result) {
        {
            std::lock_guard lock(mutex_);
            if (onSession)
                results_.clear();
            results_.push_back(result);
        }
        if (onSession)
            onSession(result);
    };
    if (fd < 0) {
        SimulatorResult closed;
        // CloseLine() leaves slavePath_ set, so IsOpen() tells a line hung up earlier from one
        // that never opened.
        closed.error = IsOpen() ? "линия уже закрыта" : openError_;
        record(closed);
    } else {
        const SimulatorResult last = ServeInstrument(fd, options, stop_, record);
        if (last.hangUpReached) {
            LingerUntilSlaveHasRead();
            CloseLine();
        }
    }
    {
        // Though finished_ is atomic, it changes under the lock so that a waiter cannot test it,
        // miss the notification and sleep on. A closing after a hang-up point is already done by
        // then.
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.NotifyAll();
}

// Closing the master flushes whatever the slave has not read yet, so the bytes
// written before a hang-up would be lost at random. Give the reader time to take
// them first. The kernel moves written bytes to the slave's queue a little
// later, so an empty queue only counts once it has stayed empty for a while.
void PtyInstrument::LingerUntilSlaveHasRead() {
    constexpr auto Step = std::chrono::milliseconds(5);
    constexpr int QuietStepsNeeded = 10;
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    int quietSteps = 0;
    while (!stop_.load() && Clock::now() < giveUp) {
        int waiting = 0;
        if (ioctl(slaveKeeper_.get(), FIONREAD, &waiting) != 0)
            return;
        // Ten empty checks in a row are needed, about 45 ms with the sleeps between them. Bytes
        // seen after nine empty checks put the count back to 0.
        quietSteps = waiting == 0 ? quietSteps + 1 : 0;
        if (quietSteps >= QuietStepsNeeded)
            return;
        std::this_thread::sleep_for(Step);
    }
}

void PtyInstrument::CloseLine() {
    std::lock_guard lock(mutex_);
    master_.reset();
    slaveKeeper_.reset();
}

bool PtyInstrument::WaitFor(int timeoutMs) {
    {
        std::unique_lock lock(mutex_);
        if (!finishedChanged_.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                                      [this] { return finished_.load(); }))
            return false;
    }
    // thread_ is not covered by the mutex, so the calls that start or join it belong to one
    // controlling thread.
    if (thread_.joinable())
        thread_.join();
    return true;
}

// Does not set stop_, so a looping run must end by other means before this returns.
SimulatorResult PtyInstrument::Wait() {
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    if (results_.empty()) {
        SimulatorResult none;
        none.error = "no session has been run";
        return none;
    }
    return results_.back();
}

// With count 2 this returns once the second request is read, while that session may still be
// running.
bool PtyInstrument::AwaitRequests(std::size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return finishedChanged_.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return requestsSeen_ >= count; });
}

std::vector<SimulatorResult> PtyInstrument::Results() {
    std::lock_guard lock(mutex_);
    return results_;
}

void PtyInstrument::Stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void PtyInstrument::HangUp() {
    // The thread must be gone first: closing earlier would leave a session using a descriptor
    // number that the system may hand out again.
    Stop();
    CloseLine();
}
