// Whether the windows have a desktop to appear on, asked before Qt is.
#pragma once

#include <string>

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
class DesktopSessionCheck {
public:
    DesktopSessionCheck(int argc, char** argv);
    ~DesktopSessionCheck();
    DesktopSessionCheck(const DesktopSessionCheck&) = delete;
    DesktopSessionCheck& operator=(const DesktopSessionCheck&) = delete;

    const std::string& Missing() const { return missing_; }
    void Release();

private:
    std::string missing_;
    void* xcbLibrary_ = nullptr;
    void* xConnection_ = nullptr;
};
