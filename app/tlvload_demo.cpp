// tlvload-demo DEVICE_DIRECTORY LOCK_DIRECTORY [FILE]
//
// The program's real windows, set up like tlvload's but listing the ports of
// DEVICE_DIRECTORY and taking their lock files in LOCK_DIRECTORY. Without FILE
// it is the program itself on those directories, for an operator (or a test
// at the keyboard) to drive. With FILE it walks through one download into FILE
// by itself: at each step it
// prints "STAGE <name> <x> <y> <width> <height>" (the screen area of its
// windows) and waits for a line on standard input before it goes on, so that a
// script can take a screenshot of every step. Stages: main, save-dialog,
// reminder, reception, success; then it prints "DONE" and ends.
#include "fIncome.h"
#include "mainunit.h"
#include "startup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Every visible window of the program, with a margin.
QRect MeasureWindowsArea() {
    QRect area;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            area = area.united(window->frameGeometry());
    return area.adjusted(-12, -12, 12, 12);
}

class Walkthrough {
public:
    Walkthrough(TMainForm& form, QString fileName) : form_(form), fileName_(std::move(fileName)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] { Step(); });
        poll_.start(50);
        input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &poll_);
        QObject::connect(input_, &QSocketNotifier::activated, [this] { ReadLine(); });
    }

private:
    void Announce(const char* stage, std::function<void()> next) {
        const QRect area = MeasureWindowsArea();
        std::printf("STAGE %s %d %d %d %d\n", stage, area.x(), area.y(), area.width(),
                    area.height());
        std::fflush(stdout);
        next_ = std::move(next);
    }

    void ReadLine() {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            // The script has gone: end rather than wait for ever.
            input_->setEnabled(false);
            QApplication::exit(1);
            return;
        }
        if (!next_)
            return;
        auto next = std::move(next_);
        next_ = nullptr;
        ++stage_;
        // Queued: the step may open a modal window, whose loop must not run
        // inside this notifier.
        QMetaObject::invokeMethod(&poll_, next, Qt::QueuedConnection);
    }

    void Step() {
        if (next_)
            return; // waiting for the script
        QWidget* modal = QApplication::activeModalWidget();
        switch (stage_) {
        case 0:
            if (form_.isVisible() && form_.CBComs->count() > 0)
                Announce("main", [this] { form_.ButtonLoad->click(); });
            break;
        case 1:
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                const QFileInfo file(fileName_);
                dialog->setDirectory(file.absolutePath());
                if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(file.fileName());
                Announce("save-dialog", [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            }
            break;
        case 2:
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                Announce("reminder", [box] { box->button(QMessageBox::Ok)->click(); });
            break;
        case 3:
            if (auto* reception = qobject_cast<TF_Income*>(modal)) {
                if (!reception->LabelStatus->text().startsWith(QStringLiteral("00:00:02")))
                    break;
                Announce("reception", [] {});
            }
            break;
        case 4:
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                Announce("success", [box] { box->button(QMessageBox::Ok)->click(); });
            break;
        default:
            if (modal == nullptr) {
                std::printf("DONE\n");
                std::fflush(stdout);
                QApplication::quit();
            }
            break;
        }
    }

    TMainForm& form_;
    const QString fileName_;
    QTimer poll_;
    QSocketNotifier* input_;
    std::function<void()> next_;
    int stage_ = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    ChooseDisplayPlatform();
    QApplication application(argc, argv);
    ReportDisplayPlatform();
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: tlvload-demo DEVICE_DIRECTORY LOCK_DIRECTORY [FILE]\n");
        return 2;
    }
    QTranslator qtTranslation;
    SetUpApplication(qtTranslation);

    TMainForm MainForm;
    MainForm.DeviceDirectory = argv[1];
    MainForm.Request.LockDirectory = argv[2];
    MainForm.show();
    if (argc == 3)
        return application.exec();

    Walkthrough walkthrough(MainForm, QString::fromLocal8Bit(argv[3]));
    return application.exec();
}
