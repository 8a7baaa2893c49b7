// Whether the windows have a desktop to appear on, asked before Qt is.
#pragma once

#include <string>
#include <vector>

// Made before the QApplication. Qt without a display to connect to aborts with
// a message that speaks of reinstalling; Missing() says instead, in the
// program's words, that a desktop session is needed and that tlvload-cli
// downloads without one (lines ended by a line feed). It is empty when the
// platform Qt is going to use can be reached or is one that needs no display
// (offscreen and the others chosen with -platform or QT_QPA_PLATFORM), or when
// this cannot be told here: Qt then decides.
//
// An X display that was reached stays connected until Release(), to be called
// once Qt has its own connection: an X server with no other client (a bare
// Xvfb) starts over when its last client leaves, and refuses connections
// meanwhile, Qt's among them.
//
// Wayland counts as reachable only with Qt's wayland platform plugin among the
// plugins in pluginFolders (Debian: qt6-wayland): without it Qt goes on to X.
class DesktopSessionCheck {
public:
    DesktopSessionCheck(int argc, char** argv,
                        const std::vector<std::string>& pluginFolders = PlatformPluginFolders());
    ~DesktopSessionCheck();
    DesktopSessionCheck(const DesktopSessionCheck&) = delete;
    DesktopSessionCheck& operator=(const DesktopSessionCheck&) = delete;

    const std::string& Missing() const { return missing_; }
    void Release();

    // The folders Qt loads its platform plugins from: QT_QPA_PLATFORM_PLUGIN_PATH,
    // the platforms/ of each QT_PLUGIN_PATH entry and of Qt's own plugin folder.
    static std::vector<std::string> PlatformPluginFolders();

private:
    std::string missing_;
    void* xcbLibrary_ = nullptr;
    void* xConnection_ = nullptr;
};
