// The desktop program asked to start where no desktop is: the check made before
// Qt is, against real sockets (a listening Wayland socket of the test's own, a
// real X server when Xvfb is installed) and the real program.
#include "child_process.h"
#include "desktop_session.h"
#include "row_name.h"
#include "temp_directory.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const SessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                                        "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"};

// The session's variables as a case sets them, the others unset; put back at the end.
class SessionEnvironment {
public:
    explicit SessionEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : SessionVariables) {
            if (const char* old = std::getenv(name))
                saved_[name] = old;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~SessionEnvironment() {
        for (const char* name : SessionVariables) {
            ::unsetenv(name);
            if (const auto old = saved_.find(name); old != saved_.end())
                ::setenv(name, old->second.c_str(), 1);
        }
    }
    SessionEnvironment(const SessionEnvironment&) = delete;
    SessionEnvironment& operator=(const SessionEnvironment&) = delete;

private:
    std::map<std::string, std::string> saved_;
};

// A command line as main() gets it, the program's name first.
class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> arguments) : strings_(std::move(arguments)) {
        strings_.insert(strings_.begin(), "tlvload");
        for (std::string& argument : strings_)
            argv_.push_back(argument.data());
        argv_.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(strings_.size()); }
    char** Values() { return argv_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_;
};

std::string Check(
    std::vector<std::string> arguments,
    const std::vector<std::string>& pluginFolders = DesktopSessionCheck::PlatformPluginFolders()) {
    CommandLine line(std::move(arguments));
    return DesktopSessionCheck(line.Count(), line.Values(), pluginFolders).Missing();
}

// An X display number that no server of this machine answers on.
std::string UnservedDisplay() {
    std::ifstream sockets("/proc/net/unix");
    const std::string all((std::istreambuf_iterator<char>(sockets)),
                          std::istreambuf_iterator<char>());
    for (int number = 64999;; --number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (::access(socket.c_str(), F_OK) != 0 && all.find(socket + "\n") == std::string::npos)
            return ":" + std::to_string(number);
    }
}

struct SessionRow {
    const char* name;
    // "RUNTIME" stands for the test's folder, "UNSERVED" for a display nobody serves.
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    // Empty: the program goes on to Qt; else a piece of the message.
    const char* expected;
    // Qt's wayland platform plugin among the platform plugins.
    bool waylandPlugin = true;
};
PRINT_ROW_BY_NAME(SessionRow)

class DesktopSession : public ::testing::TestWithParam<SessionRow> {};

// The runtime folder holds "wayland-live", a listening socket, and nothing else.
TEST_P(DesktopSession, StartsOnlyWhereItsPlatformCanBeReached) {
    TempDirectory runtime;
    const std::string live = runtime / "wayland-live";
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, live.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);

    std::map<std::string, std::string> environment;
    for (auto [name, value] : GetParam().environment) {
        if (const auto at = value.find("RUNTIME"); at != std::string::npos)
            value.replace(at, 7, runtime.Path());
        if (value == "UNSERVED")
            value = UnservedDisplay();
        environment[name] = value;
    }
    // The plugin folder holds names only: the check looks for no more.
    TempDirectory plugins;
    std::ofstream(plugins / "libqxcb.so");
    if (GetParam().waylandPlugin)
        std::ofstream(plugins / "libqwayland-generic.so");
    SessionEnvironment session(environment);
    const std::string message = Check(GetParam().arguments, {plugins.Path()});
    if (*GetParam().expected == 0) {
        EXPECT_EQ(message, "");
        return;
    }
    EXPECT_NE(message.find(GetParam().expected), std::string::npos) << message;
    // Whatever the reason, the message says what is needed and what works instead.
    EXPECT_NE(message.find("нужен графический сеанс"), std::string::npos) << message;
    EXPECT_NE(message.find("tlvload-cli"), std::string::npos) << message;
    EXPECT_EQ(message.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DesktopSession,
    ::testing::Values(
        SessionRow{"NothingSet", {}, {}, "не задан ни DISPLAY, ни WAYLAND_DISPLAY"},
        SessionRow{"OffscreenByVariable", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, ""},
        SessionRow{"OffscreenByArgument", {}, {"-platform", "offscreen"}, ""},
        SessionRow{
            "ArgumentBeforeVariable", {{"QT_QPA_PLATFORM", "xcb"}}, {"--platform", "minimal"}, ""},
        SessionRow{"XNamedWithoutDisplay", {{"QT_QPA_PLATFORM", "xcb"}}, {}, "не задан DISPLAY"},
        SessionRow{"XNobodyServes", {{"DISPLAY", "UNSERVED"}}, {}, "дисплею X «:"},
        SessionRow{"WaylandServed",
                   {{"WAYLAND_DISPLAY", "wayland-live"}, {"XDG_RUNTIME_DIR", "RUNTIME"}},
                   {},
                   ""},
        SessionRow{"WaylandByItsPath",
                   {{"WAYLAND_DISPLAY", "RUNTIME/wayland-live"}, {"QT_QPA_PLATFORM", "wayland"}},
                   {},
                   ""},
        SessionRow{"WaylandByAPathNobodyServes",
                   {{"WAYLAND_DISPLAY", "RUNTIME/wayland-gone"}, {"QT_QPA_PLATFORM", "wayland"}},
                   {},
                   "/wayland-gone»"},
        SessionRow{"WaylandNobodyServes",
                   {{"WAYLAND_DISPLAY", "wayland-gone"}, {"XDG_RUNTIME_DIR", "RUNTIME"}},
                   {},
                   "дисплею Wayland «wayland-gone»"},
        SessionRow{"WaylandNamedWithoutItsDefaultSocket",
                   {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", "RUNTIME"}},
                   {},
                   "«wayland-0»"},
        SessionRow{"WaylandServedWithoutQtsPlugin",
                   {{"QT_QPA_PLATFORM", "wayland;xcb"},
                    {"WAYLAND_DISPLAY", "wayland-live"},
                    {"XDG_RUNTIME_DIR", "RUNTIME"}},
                   {},
                   "нет модуля Qt для Wayland (пакет qt6-wayland), не задан DISPLAY",
                   false},
        SessionRow{"ListFallingThroughToOffscreen",
                   {{"QT_QPA_PLATFORM", "wayland;offscreen"}, {"XDG_RUNTIME_DIR", "RUNTIME"}},
                   {},
                   ""},
        SessionRow{"ListWithNoneReachable",
                   {{"QT_QPA_PLATFORM", "wayland:option;xcb"}, {"XDG_RUNTIME_DIR", "RUNTIME"}},
                   {},
                   "«wayland-0», не задан DISPLAY"}),
    RowName());

// A real X server: reached through DISPLAY, and -display overriding it, as Qt's
// xcb plugin takes it.
TEST(DesktopSessionOnX, ReachesARealServerAndHonoursTheDisplayArgument) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    ChildSetup quiet;
    quiet.error = Stream::Null;
    ChildProcess server({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, quiet);
    const std::string number = server.ReadLine(std::chrono::seconds(20));
    ASSERT_FALSE(number.empty()) << "Xvfb printed no display number";
    const std::string display = ":" + number;
    {
        SessionEnvironment session(std::map<std::string, std::string>{{"DISPLAY", display}});
        // Held, as the program holds it until Qt is connected: the bare server
        // would start over when its only client leaves, refusing the checks below
        // for a moment.
        CommandLine none({});
        const DesktopSessionCheck held(none.Count(), none.Values());
        EXPECT_EQ(held.Missing(), "");
        const std::string unserved = UnservedDisplay();
        const std::string message = Check({"-display", unserved});
        EXPECT_NE(message.find("«" + unserved + "»"), std::string::npos) << message;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("DISPLAY");
        EXPECT_EQ(Check({"-display", display}), "");
    }
    server.Signal(SIGTERM);
    server.Wait();
}

// The program itself, started from a console with nothing to show its windows
// on: the message on standard error and exit status 1, not Qt's abort.
TEST(DesktopSessionProgram, WithoutADisplayExitsWithItsMessage) {
    ChildSetup setup;
    setup.environment = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "LANG=C"};
    ChildProcess program({TLVLOAD_PATH}, setup);
    const int status = program.Wait(std::chrono::seconds(20));
    EXPECT_EQ(status, 1) << "134 is Qt's abort";
    EXPECT_EQ(program.Output(), "");
    EXPECT_EQ(program.Error(), "tlvload: для окна программы нужен графический сеанс (рабочий "
                               "стол): не задан ни DISPLAY, ни WAYLAND_DISPLAY.\n"
                               "Без рабочего стола данные загружает команда tlvload-cli "
                               "(man tlvload-cli).\n");
}

} // namespace
