// What every run of the program's windows sets up before the first window.
#pragma once

class QTranslator;

// Names the application, installs Qt's own Russian translation when it is there
// (so the standard buttons and the save dialog speak Russian like the rest of the
// program), and has the worker's synchronous calls run on the event loop.
// translation must outlive the event loop.
void SetUpApplication(QTranslator& translation);
