#include "other_users.h"

#include "child_process.h"

#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

// The capabilities the tests use to be another user (linux/capability.h).
constexpr int CapChown = 0;
constexpr int CapFowner = 3;
constexpr int CapSetgid = 6;
constexpr int CapSetuid = 7;

// The whole of a /proc file, or "" when it cannot be read.
std::string ProcFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether an id of this namespace is in a uid_map or gid_map: lines of
// "first-inside first-outside count". A map that cannot be read (no user
// namespaces in this kernel) maps everything.
bool Mapped(const char* mapPath, std::uint64_t id) {
    std::ifstream map(mapPath);
    if (!map)
        return true;
    std::uint64_t inside = 0;
    std::uint64_t outside = 0;
    std::uint64_t count = 0;
    while (map >> inside >> outside >> count)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

// The effective capability set, from /proc/self/status.
std::uint64_t EffectiveCapabilities() {
    std::istringstream status(ProcFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// The map as one line, for a reason: "0 1000 1".
std::string MapText(const char* mapPath) {
    std::string text = ProcFile(mapPath);
    for (char& c : text)
        if (c == '\n')
            c = ';';
    while (!text.empty() && (text.back() == ';' || text.back() == ' '))
        text.pop_back();
    std::string squeezed;
    for (char c : text)
        if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' '))
            squeezed += c;
    return squeezed;
}

} // namespace

std::string CannotActAsOtherUsers() {
    if (::geteuid() != 0)
        return "needs root, to lay out files of the user nobody and to become that user";
    if (!Mapped("/proc/self/uid_map", NobodyId))
        return "the user nobody (uid 65534) is not mapped into this user namespace (uid_map: " +
               MapText("/proc/self/uid_map") + "): root here cannot become another user";
    if (!Mapped("/proc/self/gid_map", NobodyId))
        return "the group of nobody (gid 65534) is not mapped into this user namespace "
               "(gid_map: " +
               MapText("/proc/self/gid_map") + ")";
    if (const group* dialout = ::getgrnam("dialout");
        dialout != nullptr && !Mapped("/proc/self/gid_map", dialout->gr_gid))
        return "the group dialout is not mapped into this user namespace (gid_map: " +
               MapText("/proc/self/gid_map") + ")";
    const std::uint64_t capabilities = EffectiveCapabilities();
    for (const auto& [capability, name] : {std::pair{CapChown, "CAP_CHOWN"},
                                           {CapFowner, "CAP_FOWNER"},
                                           {CapSetuid, "CAP_SETUID"},
                                           {CapSetgid, "CAP_SETGID"}})
        if ((capabilities >> capability & 1) == 0)
            return std::string("root here lacks ") + name + ", to act as another user";
    return "";
}

std::string CannotLeaveRoot() {
    if (::geteuid() != 0)
        return "";
    const std::string why = CannotActAsOtherUsers();
    return why.empty() ? "" : "root opens and writes anything, and cannot run it as nobody: " + why;
}

std::string CannotMakeDeviceNodes() {
    if (::geteuid() != 0)
        return "needs root, to make a device node";
    // The initial user namespace maps every id to itself.
    if (MapText("/proc/self/uid_map") != "0 0 4294967295" &&
        ::access("/proc/self/uid_map", R_OK) == 0)
        return "root of a user namespace (uid_map: " + MapText("/proc/self/uid_map") +
               ") makes no device nodes";
    return "";
}
