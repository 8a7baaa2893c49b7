// main() of the GUI tests: one QApplication for the whole run, set up as the
// program's, the worker's synchronous calls served by its event loop.
#include "startup.h"

#include <QApplication>
#include <QTranslator>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // CTest sets the platform; listing the tests at build time has no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Set up as the program is: the save dialogs of the tests leave nothing in
    // the tester's home either.
    QTranslator qtTranslation;
    SetUpApplication(qtTranslation);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
