#include "startup.h"

#include "key_guard.h"
#include "tthread.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSettings>
#include <QSocketNotifier>
#include <QTranslator>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// The signal handler only writes a byte here; the event loop reads it and does
// the rest in ordinary code.
int endSignalPipe[2] = {-1, -1};
std::atomic<bool> quitRequested{false};
// The wayland platform was asked for here, with X11 behind it.
bool waylandFirst = false;

void OnEndSignal(int) {
    const int savedErrno = errno;
    const char byte = 'q';
    [[maybe_unused]] const ssize_t ignored = ::write(endSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

void ChooseDisplayPlatform() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    // Qt takes the first of the list that loads and connects.
    qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    waylandFirst = true;
}

void ReportDisplayPlatform() {
    if (waylandFirst && !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        std::fprintf(stderr,
                     "tlvload: Qt's wayland platform is not installed (Debian package qt6-wayland) "
                     "or cannot connect to the Wayland display; the windows go through X11 (%s).\n",
                     qUtf8Printable(QGuiApplication::platformName()));
}

void SetUpApplication(QTranslator& translation) {
    QApplication::setApplicationName(QStringLiteral("tlvload"));
    // The desktop entry the windows belong to. The Russian name is not made the
    // application's display name: Qt on X11 would append it to the title of every
    // window ("ЗК-7 «Тальвена» — …"); the message boxes carry it instead.
    QGuiApplication::setDesktopFileName(QStringLiteral("tlvload"));
    KeyGuard::Install();
    if (translation.load(QStringLiteral("qtbase_ru"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&translation);
    KeepNoUserSettings();
    RunWorkerCallsOnEventLoop();
    QuitOnEndSignals();
}

void QuitOnEndSignals() {
    UnblockEndSignals();
    ::signal(SIGXFSZ, SIG_IGN);
    if (endSignalPipe[0] >= 0 || ::pipe2(endSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // installed already, or left to the signals' default
    auto* notifier =
        new QSocketNotifier(endSignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        while (::read(endSignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        quitRequested = true;
        // Ends every event loop, the modal ones included (the reception window,
        // a message box, the save dialog), and makes any new one return at once.
        // The handlers that ran them go on from there: the reception window's
        // owner destroys it, which cancels its worker and waits for its end.
        QCoreApplication::exit(0);
    });
    CatchEndSignals(OnEndSignal);
}

bool QuitRequested() {
    return quitRequested;
}

void KeepNoUserSettings() {
    // /dev/null is not a directory: every path below it fails with ENOTDIR, and
    // no one can make a folder there.
    const QString nowhere = QStringLiteral("/dev/null/tlvload");
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, nowhere);
}

void RunWorkerCallsOnEventLoop() {
    TThread::SetMainThread(pthread_self());
    TThread::SetWakeMainThread([] {
        // Called on the worker's thread: post the serving to the main thread.
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [] { TThread::CheckSynchronize(0); }, Qt::QueuedConnection);
    });
}
