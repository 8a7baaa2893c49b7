#include "startup.h"

#include "fIncome.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

void SetUpApplication(QTranslator& translation) {
    QApplication::setApplicationName(QStringLiteral("tlvload"));
    if (translation.load(QStringLiteral("qtbase_ru"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&translation);
    RunWorkerCallsOnEventLoop();
}
