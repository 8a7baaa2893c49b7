/*
 * Sets up Qt, then runs the main window's event loop, whose result becomes the exit code.
 */
#include "mainunit.h"
#include "startup.h"

#include <QApplication>
#include <QTranslator>

int main(int argc, char* argv[]) {
    // Must precede QApplication, whose constructor loads the platform plugin.
    ChooseDisplayPlatform();
    QApplication application(argc, argv);
    ReportDisplayPlatform();
    QTranslator qtTranslation;
    SetUpApplication(qtTranslation);

    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
