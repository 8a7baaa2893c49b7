#include "desktop_session.h"
#include "mainunit.h"
#include "startup.h"

#include <QApplication>
#include <QTranslator>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (const std::string missing = MissingDesktopSession(argc, argv); !missing.empty()) {
        std::fputs(missing.c_str(), stderr);
        return 1;
    }
    QApplication application(argc, argv);
    QTranslator qtTranslation;
    SetUpApplication(qtTranslation);

    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
