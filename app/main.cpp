#include "fIncome.h"
#include "mainunit.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tlvload"));

    // Every text of the program is Russian; so are Qt's own dialogs and buttons
    // when Qt's translation is installed.
    QTranslator qtTranslation;
    if (qtTranslation.load(QStringLiteral("qtbase_ru"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTranslation);

    RunWorkerCallsOnEventLoop();

    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
