#include "port_discovery.h"

#include "port_discovery_internal.h"

#include "blockserial.h"
#include "unique_dir.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// How long a port that another probe holds is tried again.
constexpr int ProbeWaitMs = 1000;

struct ProbeResult {
    PortJudgement openRefusal; // when the open failed
    int openError = 0;
    int sendError = 0;
};

// Opens the port under its lock file, sets it up and hands it one zero byte; only
// a port that takes the byte counts as usable. The probe object is released on every
// way out, so no port stays open and no lock file stays behind.
ProbeResult ProbePort(const std::string& path, const std::string& lockDirectory) {
    TBlockSerial probe;
    probe.LinuxLock = true;
    probe.LockDirectory = lockDirectory;
    probe.Open(path);
    ProbeResult result;
    result.openError = probe.LastError();
    if (result.openError != 0)
        result.openRefusal = probe.LastFailure().judgement;
    // Configure and send run even when the open failed: the send then reports the
    // port as not connected, and only the send's outcome decides.
    probe.Configure(460800, 8, 'N', 0, false, true);
    probe.SendString(std::string(1, '\0'));
    result.sendError = probe.LastError();
    probe.Close();
    return result;
}

// Whether the port was refused because somebody holds it in a way that another
// probe does for a moment: under its flock, or under a lock file of a running
// process. A lock file without a process id counts too: another probe may have
// made it and not yet written its id, or removed it a moment ago.
bool HeldForAMoment(const ProbeResult& result) {
    const PortJudgement& refusal = result.openRefusal;
    switch (result.openError == 0 ? PortVerdict::Listed : refusal.verdict) {
    case PortVerdict::Busy:
        return refusal.error == EWOULDBLOCK;
    case PortVerdict::LockedByProcess:
        return true;
    case PortVerdict::StaleLock:
        return refusal.staleLock.state == LockOwnerState::NoProcessId;
    default:
        return false;
    }
}

PortCandidate Judge(const std::string& path, const ProbeResult& result,
                    const std::string& lockDirectory) {
    PortCandidate candidate;
    if (result.sendError == 0)
        candidate.verdict = PortVerdict::Listed;
    else if (result.openError != 0)
        static_cast<PortJudgement&>(candidate) = result.openRefusal;
    else
        static_cast<PortJudgement&>(candidate) =
            JudgePortError(result.sendError, path, lockDirectory);
    candidate.path = path;
    return candidate;
}

std::string JoinListedPorts(const PortSurvey& survey) {
    std::string result;
    for (const PortCandidate& candidate : survey.candidates) {
        if (candidate.verdict != PortVerdict::Listed)
            continue;
        if (!result.empty())
            result += '\n';
        result += candidate.path;
    }
    return result;
}

} // namespace

PortSurvey SurveySerialPorts(const std::string& deviceDirectory, const std::string& lockDirectory) {
    PortSurvey survey;
    UniqueDir directory(::opendir(deviceDirectory.c_str()));
    if (!directory) {
        survey.directoryError = errno;
        return survey;
    }

    // Directory order on purpose: it is the order the ports are offered in.
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (!IsPortCandidateName(name))
            continue;
        survey.candidates.push_back(SurveyOnePort(deviceDirectory, name, lockDirectory));
        errno = 0;
    }
    if (errno != 0)
        survey.directoryError = errno;
    return survey;
}

PortCandidate SurveyOnePort(const std::string& deviceDirectory, const std::string& name,
                            const std::string& lockDirectory) {
    const std::string path = deviceDirectory + "/" + name;
    // stat follows links; a link to a device that has gone is passed over.
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        PortCandidate unseen;
        static_cast<PortJudgement&>(unseen) = JudgePortError(errno, path, lockDirectory);
        unseen.path = path;
        return unseen;
    }
    ProbeResult result = ProbePort(path, lockDirectory);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProbeWaitMs);
    while (result.sendError != 0 && HeldForAMoment(result) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = ProbePort(path, lockDirectory);
    }
    return Judge(path, result, lockDirectory);
}

bool IsPortCandidateName(const std::string& name) {
    // Serial drivers name their nodes ttyS*, ttyUSB*, ttyACM*, ttyAMA*...; virtual
    // consoles (tty0), BSD ptys (ttys0) and the like carry no upper-case S or A.
    return name.starts_with("tty") &&
           (name.find('S') != std::string::npos || name.find('A') != std::string::npos ||
            name.find("USB") != std::string::npos);
}

DeviceFolderWatch::DeviceFolderWatch(const std::string& deviceDirectory)
    : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!watch_.valid()) {
        error_ = errno;
        return;
    }
    // IN_ATTRIB: a node the user could not open a moment ago may be given to the
    // user's group now. IN_ONLYDIR: a path that is no folder is refused at once.
    constexpr std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (::inotify_add_watch(watch_.get(), deviceDirectory.c_str(), events) < 0) {
        error_ = errno;
        watch_.reset();
    }
}

std::vector<DeviceFolderWatch::Change> DeviceFolderWatch::ReadChanges(bool& overflowed) {
    overflowed = false;
    std::vector<Change> changes;
    if (!watch_.valid())
        return changes;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t count = ::read(watch_.get(), buffer, sizeof buffer);
        if (count <= 0)
            break; // EAGAIN: nothing more pending
        for (ssize_t offset = 0; offset < count;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* const name = buffer + offset + sizeof event;
            offset += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                overflowed = true;
                continue;
            }
            // The folder itself went or was moved: nothing more will come.
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 || event.len == 0)
                continue;
            const std::string entry(name, ::strnlen(name, event.len));
            if (!IsPortCandidateName(entry))
                continue;
            changes.push_back({entry, (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0});
        }
    }
    return changes;
}

std::string ListSerialPorts(const std::string& deviceDirectory, const std::string& lockDirectory) {
    return JoinListedPorts(SurveySerialPorts(deviceDirectory, lockDirectory));
}
