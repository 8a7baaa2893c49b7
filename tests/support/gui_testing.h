// Helpers for driving the real windows offscreen.
#pragma once

#include "file_contents.h"
#include "temp_directory.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QFileDialog;
class TF_Income;
class TMainForm;

bool FileExists(const std::string& path);

// A UTF-8 text as the windows show it.
inline QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}
inline QString Text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Shows the main window on the ports of deviceDirectory, with Qt's own save
// dialog (the one a test can fill in), and waits until its first discovery has
// filled the port list.
void ShowMainWindow(TMainForm& form, const std::string& deviceDirectory,
                    const std::string& lockDirectory);

// Answers the modal windows of a test as an operator would: it looks at the
// top modal window every 20 ms, records each one once, and answers message boxes
// and the save dialog. Answers are given from a queued call, so that a box that
// opens inside another one's answer is still seen.
class ModalAnswerer : public QObject {
public:
    struct Seen {
        std::string kind; // "message", "question", "save-dialog", "reception"
        QString title;
        // A box's text; the save dialog's folder; the reception window's port.
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The reception window's speed.
        std::int32_t speed = 0;
    };

    ModalAnswerer();
    ~ModalAnswerer() override;
    ModalAnswerer(const ModalAnswerer&) = delete;
    ModalAnswerer& operator=(const ModalAnswerer&) = delete;

    // What the save dialog is answered with; empty: the dialog is cancelled.
    QString SaveAs;
    // Runs after every look that finds a reception window the top modal window.
    std::function<void(TF_Income&)> OnReception;
    // Runs when a message box is first seen, before it is answered.
    std::function<void(QMessageBox&)> OnMessage;

    const std::vector<Seen>& Log() const { return log_; }
    // How often reception windows have finished their modal run, all together.
    int ReceptionsFinished() const { return receptionsFinished_; }
    // How many of them ended their modal run with their worker still there,
    // that is without a completed close sequence.
    int ReceptionsFinishedWithWorker() const { return receptionsFinishedWithWorker_; }
    std::vector<Seen> OfKind(const std::string& kind) const;
    QStringList MessageTexts() const;

protected:
    // Reception windows are met when they are shown: one whose download is over
    // at once may close before the next look.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Look();
    void MeetReception(TF_Income& reception);
    // True the first time a window is met; a destroyed window's address may come
    // back for a new box, which then counts as new.
    bool FirstMeeting(QWidget* window);
    void Answer(QWidget* window);

    QTimer timer_;
    std::vector<QPointer<QWidget>> seen_;
    std::vector<Seen> log_;
    int receptionsFinished_ = 0;
    int receptionsFinishedWithWorker_ = 0;
    bool receptionCallQueued_ = false;
};
