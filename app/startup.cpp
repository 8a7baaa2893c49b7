#include "startup.h"

#include "tthread.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSettings>
#include <QTranslator>

#include <pthread.h>

void SetUpApplication(QTranslator& translation) {
    QApplication::setApplicationName(QStringLiteral("tlvload"));
    if (translation.load(QStringLiteral("qtbase_ru"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&translation);
    KeepNoUserSettings();
    RunWorkerCallsOnEventLoop();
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
