#include "desktop_session.h"
#include "mainunit.h"
#include "startup.h"

#include <QApplication>
#include <QTranslator>

#include <cstdio>

int main(int argc, char* argv[]) {
    // The check sees the platform list as Qt will, Wayland's fallback included.
    ChooseDisplayPlatform();
    DesktopSessionCheck session(argc, argv);
    if (!session.Missing().empty()) {
        std::fputs(session.Missing().c_str(), stderr);
        return 1;
    }
    QApplication application(argc, argv);
    session.Release();
    ReportDisplayPlatform();
    QTranslator qtTranslation;
    SetUpApplication(qtTranslation);

    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
