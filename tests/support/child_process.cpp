/*
 * Starts a program with its streams redirected, or runs a function in a forked copy, and collects
 * what comes back through pipes. ChildProcess prepares descriptors, arguments and environment,
 * then forks; the child rearranges itself and executes the program while the parent keeps the
 * test's pipe ends. Wait, ReadLine and AwaitError share one reader, Pump, which moves bytes from
 * both pipes into output_ and error_, so waiting for one stream also drains the other. RunInChild
 * instead packs a ChildReport into one string, sends it through a single pipe and unpacks it in
 * the parent.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe MakePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        Fail("pipe2");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The descriptor the child gets for one stream (closed in the parent after the
// fork), and the test's end of a pipe.
struct StreamEnds {
    UniqueFd child;
    UniqueFd test;
};

StreamEnds Connect(Stream stream, bool input, const std::string& file) {
    switch (stream) {
    case Stream::Pipe: {
        Pipe pipe = MakePipe();
        return input ? StreamEnds{std::move(pipe.read), std::move(pipe.write)}
                     : StreamEnds{std::move(pipe.write), std::move(pipe.read)};
    }
    case Stream::ClosedPipe: {
        // The test's end closes here, before the fork, so that no process holds it.
        Pipe pipe = MakePipe();
        // For input, the child reads end of file at once, since the writing end closes when this
        // block ends.
        return {input ? std::move(pipe.read) : std::move(pipe.write), {}};
    }
    case Stream::Null:
    case Stream::File: {
        const std::string& path = stream == Stream::Null ? std::string("/dev/null") : file;
        // Output and error may open the same file separately, each with its own offset; O_APPEND
        // puts each write at the current end, so neither stream overwrites the other.
        const int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
        UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
        if (!fd.valid())
            Fail(("open " + path).c_str());
        return {std::move(fd), {}};
    }
    case Stream::Closed:
        break;
    }
    return {};
}

// Writes length, colon, text: "a:b" becomes "3:a:b" and an empty string "0:". The length lets the
// text itself hold colons, line feeds or zero bytes.
void PackString(std::string& packed, const std::string& text) {
    packed += std::to_string(text.size()) + ":" + text;
}

// Takes the next string off packed at at; false when there is none.
bool UnpackString(const std::string& packed, std::size_t& at, std::string& text) {
    const std::size_t colon = packed.find(':', at);
    if (colon == std::string::npos)
        return false;
    const std::size_t length = std::stoul(packed.substr(at, colon - at));
    text = packed.substr(colon + 1, length);
    // With "3:a:b0:" and at 0, the colon is at 1 and the length is 3, so text is "a:b" and at
    // moves to 5, where "0:" begins.
    at = colon + 1 + length;
    return true;
}

// The skip reason; the number of fields, then each name and value; then each
// list's name, length and items.
std::string Pack(const ChildReport& report) {
    std::string packed;
    PackString(packed, report.skip);
    // The fields need a count because the lists follow directly; the lists need none, as they run
    // to the end of the string.
    PackString(packed, std::to_string(report.fields.size()));
    for (const auto& [name, value] : report.fields) {
        PackString(packed, name);
        PackString(packed, value);
    }
    for (const auto& [name, items] : report.lists) {
        PackString(packed, name);
        PackString(packed, std::to_string(items.size()));
        for (const std::string& item : items)
            PackString(packed, item);
    }
    return packed;
}

std::optional<ChildReport> Unpack(const std::string& packed) {
    ChildReport report;
    std::size_t at = 0;
    std::string count;
    if (!UnpackString(packed, at, report.skip) || !UnpackString(packed, at, count))
        return std::nullopt;
    for (std::size_t i = std::stoul(count); i > 0; --i) {
        std::string name;
        std::string value;
        if (!UnpackString(packed, at, name) || !UnpackString(packed, at, value))
            return std::nullopt;
        report.fields[name] = value;
    }
    for (std::string name; UnpackString(packed, at, name);) {
        // The entry is made before its items are read, so a list with no items still arrives as an
        // empty list.
        std::vector<std::string>& items = report.lists[name];
        if (!UnpackString(packed, at, count))
            return std::nullopt;
        for (std::size_t i = std::stoul(count); i > 0; --i) {
            std::string item;
            if (!UnpackString(packed, at, item))
                return std::nullopt;
            items.push_back(item);
        }
    }
    return report;
}

// Exit status 3 stays 3; an end by SIGKILL, signal 9, gives 137.
int StatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const ChildSetup& setup) {
    StreamEnds in = Connect(setup.input, true, setup.file);
    StreamEnds out = Connect(setup.output, false, setup.file);
    StreamEnds err = Connect(setup.error, false, setup.file);

    // Everything the child needs is built before the fork: after it, the child
    // makes only calls that are safe in a copy of a threaded process.
    std::vector<char*> argv;
    // These pointers borrow the callers' strings, which outlive the constructor, so nothing is
    // copied.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Compares names up to and including the "=", so HOME=/tmp replaces HOME=/root but leaves
    // HOMEDIR=/srv alone.
    auto overridden = [&](std::string_view inherited) {
        for (const std::string& variable : setup.environment)
            if (inherited.substr(0, inherited.find('=') + 1) ==
                std::string_view(variable).substr(0, variable.find('=') + 1))
                return true;
        return false;
    };
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (!overridden(*variable))
            environment.push_back(*variable);
    // A PATH given here reaches the program but does not change where it is found: execvpe
    // searches the PATH of the calling process.
    for (const std::string& variable : setup.environment)
        environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0)
        Fail("fork");
    if (pid_ == 0) {
        const int descriptors[3] = {in.child.get(), out.child.get(), err.child.get()};
        for (int target = 0; target < 3; ++target) {
            // Stream::Closed has no descriptor here; the inherited stream stays open until just
            // before the program starts.
            if (descriptors[target] < 0)
                continue;
            // dup2 onto itself would keep the close-on-exec flag.
            const bool ok = descriptors[target] == target
                                ? ::fcntl(target, F_SETFD, 0) == 0
                                : ::dup2(descriptors[target], target) == target;
            // Status 126 marks a failed set-up step and 127 a program that could not be executed;
            // Wait reports both like any exit status. _exit skips exit handlers and the flushing
            // of stdio buffers copied from the parent.
            if (!ok)
                ::_exit(126);
        }
        if (setup.asNobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(NobodyId) != 0 || ::setuid(NobodyId) != 0))
            ::_exit(126);
        // After the change of user: the limit counts the new user's processes.
        if (setup.processLimit >= 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NPROC, &limit);
            // Only the soft limit changes. The hard limit is kept as read, because lowering the
            // soft one below it needs no privilege.
            limit.rlim_cur = static_cast<rlim_t>(setup.processLimit);
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
                ::_exit(126);
        }
        ::setpgid(0, 0);
        // Set after the change of user, which would clear it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come; a changed
        // parent id reveals that case.
        if (::getppid() != parent)
            ::_exit(126);
        const Stream streams[3] = {setup.input, setup.output, setup.error};
        for (int target = 0; target < 3; ++target)
            if (streams[target] == Stream::Closed)
                ::close(target);
        ::execvpe(argv[0], argv.data(), environment.data());
        ::_exit(127);
    }
    // The child's ends close in the parent when in, out and err go out of scope. An open writing
    // end left here would keep Pump from seeing end of file.
    input_ = std::move(in.test);
    outputPipe_ = std::move(out.test);
    errorPipe_ = std::move(err.test);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), input_(std::move(other.input_)),
      outputPipe_(std::move(other.outputPipe_)), errorPipe_(std::move(other.errorPipe_)),
      output_(std::move(other.output_)), error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be ended and reaped before pid_ is overwritten, or nothing
        // could reach it afterwards. The self-assignment test keeps this from killing the child
        // being kept.
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        input_ = std::move(other.input_);
        outputPipe_ = std::move(other.outputPipe_);
        errorPipe_ = std::move(other.errorPipe_);
        output_ = std::move(other.output_);
        error_ = std::move(other.error_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    Kill();
}

// pid_ is positive only while a child is still to be reaped. Until then the kernel does not reuse
// its number, so the signal cannot hit another process; the reset to -1 makes a second call do
// nothing.
void ChildProcess::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Also reaps: the first call after the child's end stores its status in status_ and clears pid_,
// so later calls return false without asking the kernel.
bool ChildProcess::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    status_ = StatusOf(status);
    pid_ = -1;
    return false;
}

// The guard matters beyond an ended child: kill with -1 would signal every process this one may
// signal.
void ChildProcess::Signal(int signal) {
    if (pid_ > 0)
        ::kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Pipes are drained before the end is awaited, since a program blocked on a full pipe could
    // not exit.
    while (Pump(deadline)) {
    }
    // The child is checked before the clock, so one that has ended yields its status even if a
    // descendant held a pipe open until the deadline. After -1 the child is left running, and Wait
    // can be called again.
    while (Running()) {
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void ChildProcess::WriteInput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A write may take only part of the bytes; the rest goes in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the pipe is what tells the child that its input has ended.
    input_.reset();
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (output_.find('\n') == std::string::npos && Pump(deadline)) {
    }
    const std::size_t end = output_.find('\n');
    if (end == std::string::npos)
        return "";
    std::string line = output_.substr(0, end);
    // Lines returned are removed from Output(): "one\ntwo" yields "one" and leaves "two" for a
    // later call. A partial line stays buffered after a timeout, and a line already buffered is
    // returned without reading.
    output_.erase(0, end + 1);
    return line;
}

bool ChildProcess::AwaitError(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Searches everything collected so far and removes nothing, so text that arrived earlier, even
    // during another call, matches at once.
    while (error_.find(text) == std::string::npos)
        if (!Pump(deadline))
            return false;
    return true;
}

// True means that the caller may try again, not that bytes came: an interrupted poll also returns
// true. Callers therefore recheck their own condition after each round.
bool ChildProcess::Pump(Clock::time_point deadline) {
    UniqueFd* pipes[2] = {&outputPipe_, &errorPipe_};
    std::string* sinks[2] = {&output_, &error_};
    pollfd entries[2] = {{outputPipe_.get(), POLLIN, 0}, {errorPipe_.get(), POLLIN, 0}};
    if (!outputPipe_.valid() && !errorPipe_.valid())
        return false;
    // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms instead of counting as time
    // up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    const int ready = ::poll(entries, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        // poll ignores a negative descriptor and leaves its revents at 0, so a pipe already closed
        // is passed over here.
        if (entries[i].revents == 0)
            continue;
        char buffer[4096];
        // A hang-up also sets revents. Bytes still in the pipe are read first, over several rounds
        // if need be, and only a read of 0 or a real error closes it.
        const ssize_t n = ::read(pipes[i]->get(), buffer, sizeof buffer);
        if (n > 0)
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            pipes[i]->reset();
    }
    return true;
}

std::optional<ChildReport> RunInChild(const std::function<ChildReport()>& body) {
    Pipe channel = MakePipe();
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        // With its own copy of the reading end open, the child could block in write forever if the
        // parent were gone.
        channel.read.reset();
        std::string packed;
        try {
            packed = Pack(body());
        } catch (...) {
            ::_exit(3);
        }
        for (std::size_t done = 0; done < packed.size();) {
            const ssize_t n =
                ::write(channel.write.get(), packed.data() + done, packed.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    // Without this, the parent's own writing end would keep the read loop below from reaching end
    // of file.
    channel.write.reset();
    std::string packed;
    char buffer[4096];
    // Reading comes before waitpid: a report larger than the pipe's buffer would block the child
    // in write, and it would never exit.
    for (;;) {
        const ssize_t n = ::read(channel.read.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        packed.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that threw (3), failed to write (4) or died by a signal may have sent part of a
    // report, so what was read is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return Unpack(packed);
}

bool BecomeNobody(const std::string& handOver) {
    if (::geteuid() != 0)
        return true;
    // The order matters: chown and setgroups need root, and setuid comes last because it gives up
    // the right to make the other changes.
    return (handOver.empty() || ::chown(handOver.c_str(), NobodyId, NobodyId) == 0) &&
           ::setgroups(0, nullptr) == 0 && ::setgid(NobodyId) == 0 && ::setuid(NobodyId) == 0;
}

bool BecomeNobodyInGroups(gid_t group, const std::vector<gid_t>& supplementary) {
    // Unlike BecomeNobody, this fails for a user other than root, who could not set the groups
    // asked for.
    return ::geteuid() == 0 && ::setgroups(supplementary.size(), supplementary.data()) == 0 &&
           ::setgid(group) == 0 && ::setuid(NobodyId) == 0;
}

bool UsePrivateMounts() {
    // A new mount namespace can still share mount events with the old one; making the whole tree
    // private keeps later mounts from spreading back.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
