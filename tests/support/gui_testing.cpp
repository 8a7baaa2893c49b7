#include "gui_testing.h"

#include "fIncome.h"
#include "mainunit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <stdexcept>

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

void ShowMainWindow(TMainForm& form, const std::string& deviceDirectory,
                    const std::string& lockDirectory) {
    form.DeviceDirectory = deviceDirectory;
    form.Request.LockDirectory = lockDirectory;
    form.SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
    // The first discovery clears the list whatever it finds: an entry put there
    // before tells when it has run.
    const QString marker = QStringLiteral("before discovery");
    form.CBComs->addItem(marker);
    form.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.CBComs->findText(marker) < 0; }, 10000));
}

ModalAnswerer::ModalAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start(20);
    qApp->installEventFilter(this);
}

ModalAnswerer::~ModalAnswerer() {
    qApp->removeEventFilter(this);
    timer_.stop();
}

bool ModalAnswerer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show)
        if (auto* reception = qobject_cast<TF_Income*>(watched))
            MeetReception(*reception);
    return false;
}

void ModalAnswerer::MeetReception(TF_Income& reception) {
    if (!FirstMeeting(&reception))
        return;
    log_.push_back({"reception", reception.windowTitle(),
                    QString::fromStdString(reception.Request.PortName), QMessageBox::NoIcon,
                    reception.Request.Speed});
    QObject::connect(&reception, &QDialog::finished, this, [this, window = &reception] {
        ++receptionsFinished_;
        if (window->Worker != nullptr)
            ++receptionsFinishedWithWorker_;
    });
}

std::vector<ModalAnswerer::Seen> ModalAnswerer::OfKind(const std::string& kind) const {
    std::vector<Seen> result;
    for (const Seen& seen : log_)
        if (seen.kind == kind)
            result.push_back(seen);
    return result;
}

QStringList ModalAnswerer::MessageTexts() const {
    QStringList texts;
    for (const Seen& seen : OfKind("message"))
        texts << seen.text;
    return texts;
}

bool ModalAnswerer::FirstMeeting(QWidget* window) {
    for (const QPointer<QWidget>& seen : seen_)
        if (seen == window)
            return false;
    seen_.emplace_back(window);
    return true;
}

void ModalAnswerer::Look() {
    QWidget* top = QApplication::activeModalWidget();
    if (top == nullptr || !top->isVisible())
        return;
    if (auto* reception = qobject_cast<TF_Income*>(top)) {
        MeetReception(*reception);
        // Queued like the answers: what a test does here may run the close
        // sequence, with the worker's message boxes, right away.
        if (OnReception && !receptionCallQueued_) {
            receptionCallQueued_ = true;
            QPointer<TF_Income> window(reception);
            QMetaObject::invokeMethod(
                &timer_,
                [this, window] {
                    receptionCallQueued_ = false;
                    if (window && OnReception)
                        OnReception(*window);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    if (!FirstMeeting(top))
        return;
    // The answer may open a modal window of its own (the save dialog's question
    // whether to replace a file); given from a queued call, the timer keeps
    // looking meanwhile, which it would not do inside its own timeout.
    QPointer<QWidget> window(top);
    QMetaObject::invokeMethod(
        &timer_,
        [this, window] {
            if (window)
                Answer(window);
        },
        Qt::QueuedConnection);
}

void ModalAnswerer::Answer(QWidget* window) {
    if (auto* box = qobject_cast<QMessageBox*>(window)) {
        QAbstractButton* yes = box->button(QMessageBox::Yes);
        log_.push_back({yes != nullptr ? "question" : "message", box->windowTitle(), box->text(),
                        box->icon()});
        if (OnMessage)
            OnMessage(*box);
        if (yes != nullptr)
            yes->click();
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        return;
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(window)) {
        log_.push_back({"save-dialog", dialog->windowTitle(), dialog->directory().absolutePath(),
                        QMessageBox::NoIcon});
        if (SaveAs.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed in, as an operator does: selectFile() leaves alone a name field
        // that has the focus.
        const QFileInfo file(SaveAs);
        dialog->setDirectory(file.absolutePath());
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (nameField == nullptr) {
            ADD_FAILURE() << "the save dialog has no name field";
            dialog->reject();
            return;
        }
        nameField->setText(file.fileName());
        static_cast<QDialog*>(dialog)->accept(); // public there, protected here
        return;
    }
    log_.push_back(
        {"other", window->windowTitle(), window->metaObject()->className(), QMessageBox::NoIcon});
}
