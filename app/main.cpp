#include "desktop_session.h"
#include "mainunit.h"
#include "startup.h"

#include <QApplication>
#include <QTranslator>

#include <cstdio>

int main(int argc, char* argv[]) {
    DesktopSessionCheck session(argc, argv);
    if (!session.Missing().empty()) {
        std::fputs(session.Missing().c_str(), stderr);
        return 1;
    }
    QApplication application(argc, argv);
    session.Release();
    QTranslator qtTranslation;
    SetUpApplication(qtTranslation);

    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
