#include "port_discovery.h"

#include "blockserial.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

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

// Opens the port under its lock file, sets it up and hands it one zero byte; only
// a port that takes the byte counts as usable. The probe object is released on every
// way out, so no port stays open and no lock file stays behind.
bool ProbePort(const std::string& path, const std::string& lockDirectory) {
    TBlockSerial probe;
    probe.LinuxLock = true;
    probe.LockDirectory = lockDirectory;
    probe.Open(path);
    // Configure and send run even when the open failed: the send then reports the
    // port as not connected, and only the send's outcome decides.
    probe.Configure(460800, 8, 'N', 0, false, true);
    probe.SendString(std::string(1, '\0'));
    const bool usable = probe.LastError() == 0;
    probe.Close();
    return usable;
}

} // namespace

std::string ListSerialPorts(const std::string& deviceDirectory, const std::string& lockDirectory) {
    std::string result;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(deviceDirectory.c_str()));
    if (!directory)
        return result;

    // Directory order on purpose: it is the order the ports are offered in.
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (!name.starts_with("tty") || !IsCandidate(name))
            continue;
        const std::string path = deviceDirectory + "/" + name;
        // stat follows links; a link to a device that has gone is passed over.
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0)
            continue;
        if (!ProbePort(path, lockDirectory))
            continue;
        if (!result.empty())
            result += '\n';
        result += path;
    }
    return result;
}
