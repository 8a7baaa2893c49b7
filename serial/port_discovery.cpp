#include "port_discovery.h"

#include "blockserial.h"
#include "port_trouble.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Serial drivers name their nodes ttyS*, ttyUSB*, ttyACM*, ttyAMA*...; virtual
// consoles (tty0), BSD ptys (ttys0) and the like carry no upper-case S or A.
bool IsCandidate(const std::string& name) {
    return name.find('S') != std::string::npos || name.find('A') != std::string::npos ||
           name.find("USB") != std::string::npos;
}

struct ProbeResult {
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
bool HeldForAMoment(const ProbeResult& result, const std::string& path,
                    const std::string& lockDirectory) {
    if (result.openError == EWOULDBLOCK)
        return true;
    if (result.openError != TBlockSerial::ErrorAlreadyOwned)
        return false;
    const int owner = ReadPortLockOwner(path, lockDirectory);
    return owner == 0 || ProcessIsAlive(owner);
}

PortCandidate Judge(const std::string& path, const struct stat& node, const ProbeResult& result,
                    const std::string& lockDirectory) {
    PortCandidate candidate;
    candidate.path = path;
    if (result.sendError == 0) {
        candidate.verdict = PortVerdict::Listed;
        return candidate;
    }
    const int error = result.openError != 0 ? result.openError : result.sendError;
    candidate.error = error;
    const auto holder = [&] {
        const PortHolder found = FindPortHolder(path, lockDirectory);
        candidate.pid = found.pid;
        candidate.processName = found.name;
    };
    if (error == TBlockSerial::ErrorAlreadyOwned) {
        const int owner = ReadPortLockOwner(path, lockDirectory);
        candidate.verdict =
            ProcessIsAlive(owner) ? PortVerdict::LockedByProcess : PortVerdict::StaleLock;
        if (candidate.verdict == PortVerdict::LockedByProcess)
            holder();
        else
            candidate.pid = owner;
        return candidate;
    }
    if (!S_ISCHR(node.st_mode) || error == ENOTTY || error == EISDIR) {
        candidate.verdict = PortVerdict::NotSerialDevice;
        return candidate;
    }
    switch (error) {
    case EIO:
    case ENODEV:
    case ENXIO:
        candidate.verdict = PortVerdict::NoHardware;
        break;
    case EACCES:
    case EPERM:
        candidate.verdict = PortVerdict::NoAccess;
        candidate.group = NodeGroupName(path);
        break;
    case EBUSY:
    case EWOULDBLOCK:
        candidate.verdict = PortVerdict::Busy;
        holder();
        break;
    case ENOENT:
        candidate.verdict = PortVerdict::Vanished;
        break;
    default:
        candidate.verdict = PortVerdict::ProbeFailed;
        break;
    }
    return candidate;
}

std::string SystemText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::string HolderText(const PortCandidate& candidate) {
    if (candidate.pid <= 0)
        return {};
    return " PID " + std::to_string(candidate.pid) +
           (candidate.processName.empty() ? std::string() : " (" + candidate.processName + ")");
}

} // namespace

PortSurvey SurveySerialPorts(const std::string& deviceDirectory, const std::string& lockDirectory) {
    PortSurvey survey;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(deviceDirectory.c_str()));
    if (!directory) {
        survey.directoryError = errno;
        return survey;
    }

    // Directory order on purpose: it is the order the ports are offered in.
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (!name.starts_with("tty") || !IsCandidate(name))
            continue;
        const std::string path = deviceDirectory + "/" + name;
        // stat follows links; a link to a device that has gone is passed over.
        struct stat node {};
        if (::stat(path.c_str(), &node) != 0) {
            PortCandidate vanished;
            vanished.path = path;
            vanished.verdict = PortVerdict::Vanished;
            vanished.error = errno;
            survey.candidates.push_back(std::move(vanished));
            continue;
        }
        ProbeResult result = ProbePort(path, lockDirectory);
        const auto giveUp =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ProbeWaitMs);
        while (result.sendError != 0 && HeldForAMoment(result, path, lockDirectory) &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            result = ProbePort(path, lockDirectory);
        }
        survey.candidates.push_back(Judge(path, node, result, lockDirectory));
        errno = 0;
    }
    if (errno != 0)
        survey.directoryError = errno;
    return survey;
}

std::string ListSerialPorts(const std::string& deviceDirectory, const std::string& lockDirectory) {
    return JoinListedPorts(SurveySerialPorts(deviceDirectory, lockDirectory));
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

std::string DescribeVerdict(const PortCandidate& candidate) {
    const std::string& port = candidate.path;
    switch (candidate.verdict) {
    case PortVerdict::Listed:
        return port + ": в списке";
    case PortVerdict::Vanished:
        return port + ": ссылка ведёт на узел, которого нет";
    case PortVerdict::NotSerialDevice:
        return port + ": не последовательный порт";
    case PortVerdict::NoHardware:
        return port +
               ": за узлом нет порта (нет UART или адаптера): " + SystemText(candidate.error);
    case PortVerdict::NoAccess:
        return port + ": нет доступа: " +
               (candidate.group.empty() ? std::string("у пользователя нет прав на узел")
                                        : "узел принадлежит группе «" + candidate.group +
                                              "», пользователь в неё не входит");
    case PortVerdict::LockedByProcess:
        return port + ": занят, файл блокировки держит" + HolderText(candidate);
    case PortVerdict::StaleLock:
        return port + ": старый файл блокировки" +
               (candidate.pid > 0 ? " (PID " + std::to_string(candidate.pid) + " не работает)"
                                  : std::string(" (без номера процесса)")) +
               ", оставлен как есть: удалите его, если порт свободен";
    case PortVerdict::Busy:
        return port + ": занят другой программой" + HolderText(candidate);
    case PortVerdict::ProbeFailed:
        return port + ": проверка не удалась: " + SystemText(candidate.error);
    }
    return port;
}
