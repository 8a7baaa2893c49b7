// Child processes for tests, in two forms: a program started with its standard
// streams where the test wants them (ChildProcess), and a function run in a
// forked copy of the test that brings its result back (RunInChild). Both own
// their descriptors; a child still running when its owner goes is killed and
// reaped, so that no test leaves a process behind.
#pragma once

#include "unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The user "nobody", for whom file permissions count.
constexpr uid_t NobodyId = 65534;

// Where a child's standard stream goes.
enum class Stream {
    Pipe,       // to or from the test: WriteInput, ReadLine, Output, Error
    ClosedPipe, // a pipe whose other end nobody holds: a write fails with EPIPE
    Null,       // /dev/null
    File,       // ChildSetup::file: read, or appended to (made when missing)
    Closed,     // no descriptor at all when the program starts
};

struct ChildSetup {
    Stream input = Stream::Null;
    Stream output = Stream::Pipe;
    Stream error = Stream::Pipe;
    // For Stream::File; output and error may share it, as a log.
    std::string file;
    // Root becomes the user nobody first.
    bool asNobody = false;
    // The most processes and threads the (new) user may have; -1: no change.
    long processLimit = -1;
    // NAME=value, each in place of an inherited variable of that name.
    std::vector<std::string> environment;

    // Nothing on standard input; output and error appended to one log file.
    static ChildSetup Logged(const std::string& logPath) {
        ChildSetup setup;
        setup.output = setup.error = Stream::File;
        setup.file = logPath;
        return setup;
    }
};

// A program run as a child process, found on PATH when its name has no slash.
// It runs in a process group of its own, away from a terminal's signals, and is
// killed when the thread that started it ends.
class ChildProcess {
public:
    ChildProcess() = default;
    // Throws std::system_error when the pipes, files or the process cannot be made.
    explicit ChildProcess(const std::vector<std::string>& arguments, const ChildSetup& setup = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int signal);

    // Waits for the end, collecting piped output meanwhile. Returns the exit
    // status, 128 + the signal that ended it, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Writes to standard input (a pipe) and closes it.
    void WriteInput(std::string_view bytes);
    // Standard output up to the first line feed, without it; empty when no whole
    // line came in time.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads until standard error holds text; false when it did not come in time.
    bool AwaitError(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

    // What has been collected so far from piped standard output and error.
    const std::string& Output() const { return output_; }
    const std::string& Error() const { return error_; }

private:
    // Reads what the pipes hold; false once both are at their end or time is up.
    bool Pump(std::chrono::steady_clock::time_point deadline);
    void Kill();

    pid_t pid_ = -1;
    int status_ = -1;
    UniqueFd input_;
    UniqueFd outputPipe_;
    UniqueFd errorPipe_;
    std::string output_;
    std::string error_;
};

// What a forked child (RunInChild) brings back to the test.
struct ChildReport {
    // Why the child could not do its work here (no root, no such locale), or
    // why it failed before it could; empty when it did its work.
    std::string skip;
    // What it found, by name.
    std::map<std::string, std::string> fields;
    // What it found in order (messages, events, files), by name.
    std::map<std::string, std::vector<std::string>> lists;

    static ChildReport With(std::map<std::string, std::string> fields,
                            std::map<std::string, std::vector<std::string>> lists = {}) {
        ChildReport report;
        report.fields = std::move(fields);
        report.lists = std::move(lists);
        return report;
    }
    static ChildReport Skipped(std::string why) {
        ChildReport report;
        report.skip = std::move(why);
        return report;
    }
    // The field of that name; empty when the child set none.
    std::string Field(const std::string& name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
    // The list of that name; empty when the child set none.
    std::vector<std::string> List(const std::string& name) const {
        const auto found = lists.find(name);
        return found == lists.end() ? std::vector<std::string>() : found->second;
    }
};

// Runs body in a forked copy of this process and returns its report; nothing
// when the child did not end normally (it crashed or threw). For what must stay
// out of the test process: resource limits, another identity, mounts of its
// own, a locale. Fork only while this process runs no other thread.
std::optional<ChildReport> RunInChild(const std::function<ChildReport()>& body);

// For the body of RunInChild. Root becomes the user nobody (any other user stays
// as it is); handOver, a path such as a pty's slave, is given to nobody first so
// that it can still be opened. False when that failed.
bool BecomeNobody(const std::string& handOver = {});
// Root becomes the user nobody with group as its effective group and exactly
// the supplementary groups given (nobody's own entry in the group database
// stays as it is: nogroup). False when that failed or the process is not root.
bool BecomeNobodyInGroups(gid_t group, const std::vector<gid_t>& supplementary);
// Gives the process mounts of its own, gone with it. False when it cannot.
bool UsePrivateMounts();
