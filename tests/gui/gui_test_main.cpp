// main() of the GUI tests: one QApplication for the whole run, with the worker's
// synchronous calls served by its event loop as in the program.
#include "fIncome.h"
#include "startup.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // CTest sets the platform; listing the tests at build time has no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tlvload"));
    RunWorkerCallsOnEventLoop();
    // The save dialogs of the tests leave nothing in the tester's home either.
    KeepNoUserSettings();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
