// Whether the windows have a desktop to appear on, asked before Qt is.
#pragma once

#include <string>

// Run before the QApplication is made. Qt without a display to connect to
// aborts with a message that speaks of reinstalling; this says instead, in the
// program's words, that a desktop session is needed and that tlvload-cli
// downloads without one. Returns that message (lines ended by a line feed), or
// the empty text when the platform Qt is going to use can be reached or is one
// that needs no display (offscreen and the others chosen with -platform or
// QT_QPA_PLATFORM), or when this cannot be told here: Qt then decides.
std::string MissingDesktopSession(int argc, char** argv);
