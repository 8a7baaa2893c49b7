// The reception window: runs and supervises one download.
#pragma once

#include "download.h"
#include "status_text.h"
#include "thcom_unit.h"
#include "ui_fIncome.h"

#include <QDialog>
#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTimer;

// The controls are public members, named as in the layout (Label1, LabelStatus,
// ProgressBar1, Action1), and Timer1.
class TF_Income : public QDialog, public Ui_TF_Income {
    Q_OBJECT

public:
    explicit TF_Income(QWidget* parent = nullptr);
    ~TF_Income() override;

    // Port, file, speed, lock folder and wait of the download; the window's
    // PortName, FileName and Speed. Set by the main window before the window
    // is shown, and handed to the worker whole.
    DownloadRequest Request;
    // How long the window must have been shown before Enter or Escape cancels.
    static constexpr int EnterGuardMs = 500;
    // How often a screen reader is handed the status line: seldom enough for
    // each reading to be heard to its end before the next one interrupts it.
    static constexpr int StatusSpeechSeconds = 5;

    // What the download came to, copied from the worker when the window closes:
    // the window's Succeeded, false until then.
    DownloadResult Result;

    // Null before FormCreate and after the close sequence.
    std::unique_ptr<TComTh> Worker;
    // The clock of the elapsed time, in days: monotonic, so that a step of the
    // wall clock (NTP, daylight saving time) never shows; tests may set another.
    std::function<double()> ElapsedClock = MonotonicDays;
    // ElapsedClock's reading at the worker's start.
    double StartTime = 0;

    QTimer* Timer1;

    void FormCreate();
    void FormShow();
    void Timer1Timer();
    void Action1Execute();
    void WorkerTerminate();
    void FormClose();

    // How to cancel, for the window's accessible description and the manual.
    static QString CancelHelpText();

protected:
    void showEvent(QShowEvent* event) override;
    // A close request from the window manager (its close button, Alt+F4) is a
    // cancel as well, at once.
    void closeEvent(QCloseEvent* event) override;
    // Enter and Escape are the window's commands, through Action1: Escape never
    // rejects the dialog past the close sequence.
    void keyPressEvent(QKeyEvent* event) override;
    // Enter and Escape count only in the active window, once it has been shown
    // for EnterGuardMs, and never as the key's auto-repeat.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RequestClose();
    // Hands the status to assistive tools, every StatusSpeechSeconds at most.
    void AnnounceStatus(const QString& status);
    // Whether the Enter that triggered Action1 is the operator's cancel: not the
    // key that confirmed the reminder a moment ago, and not its auto-repeat.
    bool EnterMeansCancel() const;

    bool shownOnce_ = false;
    QElapsedTimer shownTime_;
    bool closeRequested_ = false;
    // The elapsed seconds at the status last handed to assistive tools; -1
    // before the first tick.
    int announcedSeconds_ = -1;
};
