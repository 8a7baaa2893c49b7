#include "desktop_session.h"

#include "unique_fd.h"

#include <QLibraryInfo>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The value of a Qt option given as "-name value" or "--name value", or empty.
std::string OptionValue(int argc, char** argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.substr(0, 2) == "--")
            argument.remove_prefix(1);
        if (argument.size() == name.size() + 1 && argument[0] == '-' && argument.substr(1) == name)
            return argv[i + 1];
    }
    return {};
}

enum class Reach { Yes, No, Unknown };

using XcbConnect = void* (*)(const char*, int*);
using XcbHasError = int (*)(void*);
using XcbDisconnect = void (*)(void*);

// An X display, connected to as Qt's xcb plugin connects (libxcb, loaded here so
// that the program needs no X headers; the plugin needs the same library), so
// that a refused authorisation counts as Qt would count it. A connection made
// is handed to the caller through library and connection, to be let go later.
Reach ReachX11(const std::string& display, void*& library, void*& connection) {
    if (display.empty())
        return Reach::No;
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr)
        return Reach::Unknown;
    const auto connect = reinterpret_cast<XcbConnect>(::dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<XcbHasError>(::dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<XcbDisconnect>(::dlsym(xcb, "xcb_disconnect"));
    if (connect == nullptr || hasError == nullptr || disconnect == nullptr) {
        ::dlclose(xcb);
        return Reach::Unknown;
    }
    void* made = connect(display.c_str(), nullptr);
    if (hasError(made) != 0) {
        disconnect(made); // a connection in error is freed so too, as libxcb asks
        ::dlclose(xcb);
        return Reach::No;
    }
    library = xcb;
    connection = made;
    return Reach::Yes;
}

// A Wayland compositor's socket, found as libwayland-client finds it.
Reach ReachWayland(std::string name) {
    if (!Environment("WAYLAND_SOCKET").empty())
        return Reach::Yes; // handed over by the compositor that started us
    if (name[0] != '/') {
        const std::string runtime = Environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return Reach::No;
        name = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        return Reach::No;
    std::memcpy(address.sun_path, name.c_str(), name.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Reach::Unknown;
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
               ? Reach::Yes
               : Reach::No;
}

// Whether Qt's wayland platform plugin is among the platform plugins of
// folders; Unknown when no platform plugin is found there at all.
Reach WaylandPluginPresent(const std::vector<std::string>& folders) {
    bool anyPlugin = false;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.rfind("libqwayland", 0) == 0)
                return Reach::Yes;
            if (name.rfind("libq", 0) == 0)
                anyPlugin = true;
        }
    }
    return anyPlugin ? Reach::No : Reach::Unknown;
}

std::vector<std::string> SplitPlatforms(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        // "xcb:option=value": the plugin's name before its options.
        std::string name = list.substr(start, end - start);
        name = name.substr(0, name.find(':'));
        if (!name.empty())
            names.push_back(name);
        start = end + 1;
    }
    return names;
}

// What the program is told to show its windows on: the platforms named (by
// -platform or QT_QPA_PLATFORM, in Qt's order of trying them; none for Qt's own
// choice), the X display (-display or DISPLAY), the Wayland display, and
// whether Qt's wayland plugin is there to reach it with.
struct SessionRequest {
    std::vector<std::string> platforms;
    std::string display;
    std::string wayland;
    Reach waylandPlugin = Reach::Unknown;
};

SessionRequest ReadRequest(int argc, char** argv, const std::vector<std::string>& pluginFolders) {
    SessionRequest request;
    std::string platforms = OptionValue(argc, argv, "platform");
    if (platforms.empty())
        platforms = Environment("QT_QPA_PLATFORM");
    request.platforms = SplitPlatforms(platforms);
    request.display = OptionValue(argc, argv, "display");
    if (request.display.empty())
        request.display = Environment("DISPLAY");
    request.wayland = Environment("WAYLAND_DISPLAY");
    request.waylandPlugin = WaylandPluginPresent(pluginFolders);
    return request;
}

const char* const NoWaylandPlugin = "нет модуля Qt для Wayland (пакет qt6-wayland)";

std::string XFailure(const std::string& display) {
    return display.empty() ? "не задан DISPLAY"
                           : "не удалось подключиться к дисплею X «" + display + "»";
}

std::string WaylandFailure(const std::string& socket) {
    return "не удалось подключиться к дисплею Wayland «" + socket + "»";
}

// Qt's own choice: Wayland when the session names a compositor, else X. False,
// with the reasons in failures, when neither can be reached.
bool ReachQtsOwnChoice(const SessionRequest& request, void*& xLibrary, void*& xConnection,
                       std::vector<std::string>& failures) {
    if (!request.wayland.empty() && request.waylandPlugin != Reach::No &&
        ReachWayland(request.wayland) != Reach::No)
        return true;
    if (ReachX11(request.display, xLibrary, xConnection) != Reach::No)
        return true;
    if (request.display.empty() && request.wayland.empty()) {
        failures.push_back("не задан ни DISPLAY, ни WAYLAND_DISPLAY");
        return false;
    }
    if (!request.display.empty())
        failures.push_back(XFailure(request.display));
    if (!request.wayland.empty())
        failures.push_back(request.waylandPlugin == Reach::No ? NoWaylandPlugin
                                                              : WaylandFailure(request.wayland));
    return false;
}

// One platform of those named, with the reason it may fail added to failures.
Reach ReachPlatform(const std::string& name, const SessionRequest& request, void*& xLibrary,
                    void*& xConnection, std::vector<std::string>& failures) {
    if (name == "xcb") {
        failures.push_back(XFailure(request.display));
        return ReachX11(request.display, xLibrary, xConnection);
    }
    if (name.rfind("wayland", 0) == 0) {
        if (request.waylandPlugin == Reach::No) {
            failures.push_back(NoWaylandPlugin);
            return Reach::No;
        }
        // Without WAYLAND_DISPLAY the plugin tries the usual "wayland-0".
        const std::string socket = request.wayland.empty() ? "wayland-0" : request.wayland;
        failures.push_back(WaylandFailure(socket));
        return ReachWayland(socket);
    }
    // offscreen, minimal, eglfs, vnc...: Qt's own business.
    return Reach::Unknown;
}

// The platforms named, tried in their order as Qt tries them: false, with the
// reasons in failures, when none of them can be reached.
bool ReachNamedPlatforms(const SessionRequest& request, void*& xLibrary, void*& xConnection,
                         std::vector<std::string>& failures) {
    for (const std::string& name : request.platforms)
        if (ReachPlatform(name, request, xLibrary, xConnection, failures) != Reach::No)
            return true;
    return false;
}

std::string DescribeMissing(const std::vector<std::string>& failures) {
    std::string why;
    for (const std::string& failure : failures)
        why += (why.empty() ? "" : ", ") + failure;
    return "tlvload: для окна программы нужен графический сеанс (рабочий стол): " + why +
           ".\nБез рабочего стола данные загружает команда tlvload-cli (man tlvload-cli).\n";
}

} // namespace

std::vector<std::string> DesktopSessionCheck::PlatformPluginFolders() {
    std::vector<std::string> folders;
    if (const std::string own = Environment("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.empty())
        folders.push_back(own);
    const std::string paths = Environment("QT_PLUGIN_PATH");
    for (std::size_t start = 0; start < paths.size();) {
        const std::size_t end = std::min(paths.find(':', start), paths.size());
        if (end > start)
            folders.push_back(paths.substr(start, end - start) + "/platforms");
        start = end + 1;
    }
    folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms");
    return folders;
}

DesktopSessionCheck::DesktopSessionCheck(int argc, char** argv,
                                         const std::vector<std::string>& pluginFolders) {
    const SessionRequest request = ReadRequest(argc, argv, pluginFolders);
    std::vector<std::string> failures;
    const bool reached = request.platforms.empty()
                             ? ReachQtsOwnChoice(request, xcbLibrary_, xConnection_, failures)
                             : ReachNamedPlatforms(request, xcbLibrary_, xConnection_, failures);
    if (!reached)
        missing_ = DescribeMissing(failures);
}

DesktopSessionCheck::~DesktopSessionCheck() {
    Release();
}

void DesktopSessionCheck::Release() {
    if (xConnection_ != nullptr)
        reinterpret_cast<XcbDisconnect>(::dlsym(xcbLibrary_, "xcb_disconnect"))(xConnection_);
    if (xcbLibrary_ != nullptr)
        ::dlclose(xcbLibrary_);
    xConnection_ = xcbLibrary_ = nullptr;
}
