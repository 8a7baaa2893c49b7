// What every run of the program's windows sets up before the first window.
#pragma once

class QTranslator;

// The program's Russian name, as its menu entry gives it: the title of every
// message box, which a screen reader announces with the box.
inline constexpr const char* ProgramDisplayName = "Загрузка данных Тальвена ЗК-7";

// On a Wayland session (WAYLAND_DISPLAY set) the windows go there natively,
// through Qt's wayland platform plugin (Debian: qt6-wayland); where that plugin
// is missing or cannot connect, through X11 (XWayland or an X server named by
// DISPLAY) rather than not at all. A platform chosen with QT_QPA_PLATFORM is
// kept. Call before the QApplication is made.
void ChooseDisplayPlatform();

// Says on standard error when the windows went to X11 on a Wayland session
// because the wayland platform could not be had. Call once the QApplication
// exists.
void ReportDisplayPlatform();

// Names the application, has every window keep the keyboard rule of KeyGuard, installs Qt's own
// Russian translation when it is there (so the standard buttons and the save dialog speak Russian
// like the rest of the program), keeps Qt's per-user settings out of the run (KeepNoUserSettings),
// has the worker's synchronous calls run on the event loop and the end signals
// handled (QuitOnEndSignals). translation must outlive the event loop.
void SetUpApplication(QTranslator& translation);

// SIGTERM, SIGHUP and SIGINT (a logout, the terminal closed, Ctrl+C in it) end
// the program the way the operator would: a download in progress is cancelled,
// its worker ends and lets the port go (line settings restored, lock file
// removed), no new file is put in place and nothing temporary stays behind; then
// every window closes and the event loop returns 0. Message boxes are not shown
// any more from then on: nobody is there to close them. A signal that was
// ignored when the program started (nohup) stays ignored. SIGXFSZ is ignored, so
// that a file-size limit fails the write instead of killing the program. Call
// once, after the QApplication exists.
void QuitOnEndSignals();

// Whether an end signal has come: the program is on its way out.
bool QuitRequested();

// The program keeps nothing between runs, but Qt's own file dialog reads its last
// folder, history, sidebar and view from the user's QtProject.conf when it is
// created and writes them back when it is destroyed. This points the user scope
// of Qt's settings at a place that can neither be read nor created, for root as
// for anyone: below /dev/null. The dialog then starts from its defaults and its
// write fails quietly, so nothing appears in the user's folders; within the run
// the one dialog object keeps its memory. Call before the first window.
void KeepNoUserSettings();

// Has the receive worker's synchronous calls (its message boxes and its
// termination handler) run on Qt's event loop of the calling thread, which
// becomes the main thread: whenever a worker queues a call, the event loop is
// asked to serve it. Call once, after the QApplication exists.
void RunWorkerCallsOnEventLoop();
