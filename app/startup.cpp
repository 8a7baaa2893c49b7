#include "startup.h"

#include "fIncome.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSettings>
#include <QTranslator>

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
