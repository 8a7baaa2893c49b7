#include "fIncome.h"

#include "messages.h"
#include "placement.h"
#include "size_text.h"
#include "status_text.h"
#include "title_bar.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace {

// Between the cancel request and the reading of the success flag: a worker that
// had already passed its last look at the cancel flag can finish writing the
// file and report it.
constexpr auto CancelGracePeriod = std::chrono::milliseconds(750);

// The character heights of the heading and the status line in the layout.
constexpr int HeadingPixels = 19;
constexpr int StatusPixels = 15;

// The status line at its longest: a day but a second, and a size of twelve
// digits (written without digit separators, which pmccabe takes for quotes).
QString LongestStatusText() {
    return QString::fromStdString(FormatStatusText(86399.0 / 86400.0, FormatSize(999999999999ULL)));
}

// The marquee of a busy progress bar, drawn here instead of by the style. The
// styles animate it with a timer of their own at the screen's frame rate, and
// Fusion draws its stripes as antialiased lines, which Qt's raster engine
// spreads over a pool of threads: hundreds of wake-ups a second, as long as
// the window is open, for a bar of 20 pixels. This one moves a block to and fro
// at a fixed, modest frame rate and paints with plain rectangles; where the
// block is depends on the time elapsed, not on the frames shown, so that a
// late frame does not slow it down. The bar stays a busy QProgressBar, with its
// role and name, for everything but its painting.
class Marquee : public QObject {
public:
    explicit Marquee(QProgressBar* bar) : QObject(bar), bar_(bar) {
        frames_.setInterval(FrameMs);
        frames_.setTimerType(Qt::CoarseTimer);
        connect(&frames_, &QTimer::timeout, bar_, qOverload<>(&QWidget::update));
        clock_.start();
        bar_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == bar_) {
            switch (event->type()) {
            case QEvent::Show:
                frames_.start();
                break;
            case QEvent::Hide:
                frames_.stop();
                break;
            case QEvent::Paint:
                Paint();
                return true;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // 15 frames a second: enough for a block that takes two seconds to cross
    // the bar. On X11 a frame wakes the program three times (the timer, the
    // server's note that the image has been taken, its delivery to the main
    // thread).
    static constexpr int FrameMs = 66;
    // One way across, in ms.
    static constexpr qint64 CrossingMs = 2000;

    void Paint() {
        QPainter painter(bar_);
        const QPalette& palette = bar_->palette();
        const QRect groove = bar_->rect();
        painter.fillRect(groove, palette.color(QPalette::Mid));
        const QRect inside = groove.adjusted(1, 1, -1, -1);
        painter.fillRect(inside, palette.color(QPalette::Base));
        const int block = std::max(1, inside.width() / 4);
        const int travel = inside.width() - block;
        const qint64 phase = clock_.elapsed() % (2 * CrossingMs);
        const qint64 along = phase < CrossingMs ? phase : 2 * CrossingMs - phase;
        const int x = inside.left() + static_cast<int>(travel * along / CrossingMs);
        painter.fillRect(QRect(x, inside.top(), block, inside.height()),
                         palette.color(QPalette::Highlight));
    }

    QProgressBar* bar_;
    QTimer frames_;
    QElapsedTimer clock_;
};

// The status last handed to assistive tools, and its whole seconds.
constexpr const char* StatusTextProperty = "statusText";
constexpr const char* StatusSecondsProperty = "statusSeconds";

// The status line reaches assistive tools as a status bar whose name is the
// status last handed to them and whose value is its seconds, with one event
// for each change. Orca reads out a change of the focused object, but Qt 6.4
// reports a changed name with an argument that Orca 43 cannot read: there the
// event is a change of the value, on which Orca 43 reads the name. Orca 48
// reads a name it has been told of, and Qt 6.8 tells it: there the event is the
// change of the name (both would have the status read twice). The label's own
// accessible name stays fixed, so that its text, which changes every second,
// sends no event of its own.
constexpr bool QtReportsNameChanges = QT_VERSION >= QT_VERSION_CHECK(6, 8, 0);

class StatusLineAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit StatusLineAccessible(QWidget* label)
        : QAccessibleWidget(label, QAccessible::StatusBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        const QString status = widget()->property(StatusTextProperty).toString();
        if (kind == QAccessible::Name && !status.isEmpty())
            return status;
        return QAccessibleWidget::text(kind);
    }
    QVariant currentValue() const override { return widget()->property(StatusSecondsProperty); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 86400; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface* MakeStatusLineAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("QLabel") && object != nullptr &&
        object->objectName() == QLatin1String("LabelStatus") &&
        qobject_cast<TF_Income*>(object->parent()) != nullptr)
        return new StatusLineAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

TF_Income::TF_Income(QWidget* parent) : QDialog(parent) {
    static const bool roleInstalled = [] {
        QAccessible::installFactory(MakeStatusLineAccessible);
        return true;
    }();
    (void)roleInstalled;
    setupUi(this);

    // The layout's fonts, grown with a user font larger than the layout was
    // drawn for; the layout makes room.
    const double scale = FontScale();
    QFont headingFont = Label1->font();
    headingFont.setBold(true);
    headingFont.setPixelSize(qRound(HeadingPixels * scale));
    Label1->setFont(headingFont);
    QFont statusFont(QStringLiteral("Sans"));
    statusFont.setPixelSize(qRound(StatusPixels * scale));
    LabelStatus->setFont(statusFont);

    // The main keyboard's Return and the keypad's Enter are the same key to the
    // operator.
    // Escape cancels too, as it closes other dialogs, under the same guard.
    Action1->setShortcuts(
        {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_Escape)});
    Action1->setShortcutContext(Qt::WindowShortcut);
    // A held key repeats; only a fresh press is a command.
    Action1->setAutoRepeat(false);
    ProgressBar1->setAccessibleName(QStringLiteral("Ход приёма данных"));
    new Marquee(ProgressBar1);
    // The status line has the window's focus, so that a screen reader follows
    // it and reads out what AnnounceStatus hands it.
    LabelStatus->setFocusPolicy(Qt::TabFocus);
    LabelStatus->setAccessibleName(Label1->text());
    LabelStatus->setProperty(StatusSecondsProperty, 0);
    setFocusProxy(LabelStatus);
    setAccessibleDescription(CancelHelpText());
    setWindowIcon(ProgramIcon());

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    // A coarse timer may fire a little early, and a first tick at 0.96 s would
    // read 00:00:00.
    Timer1->setTimerType(Qt::PreciseTimer);

    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Not resizable, at the size the layout asks for with the longest status
    // the line can show.
    LabelStatus->setText(LongestStatusText());
    setFixedSize(sizeHint());
    LabelStatus->clear();
    PrepareFixedWindow(this);
    CenterOnScreen(this);

    connect(Timer1, &QTimer::timeout, this, GuardHandler(this, &TF_Income::Timer1Timer));
    connect(Action1, &QAction::triggered, this, GuardHandler(this, &TF_Income::Action1Execute));
    Action1->installEventFilter(this);

    FormCreate();
}

TF_Income::~TF_Income() {
    // Destroyed without its close sequence (a failure on the way): the worker
    // must still end before the window goes, and its end must not queue a close.
    closeRequested_ = true;
    if (Worker) {
        Worker->SetCancelled(true);
        Worker.reset();
    }
}

void TF_Income::FormCreate() {
    Result = {};
    Worker = std::make_unique<TComTh>(true);
}

void TF_Income::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shownOnce_)
        return;
    shownOnce_ = true;
    shownTime_.start();
    RunHandler([this] { FormShow(); });
}

void TF_Income::FormShow() {
    Worker->Request = Request;
    Worker->OnShowMessage = [](const std::string& text) {
        ShowMessage(QString::fromStdString(text));
    };
    Worker->OnTerminate = [this, worker = Worker.get()] {
        // A failure that escaped the worker's body ends the download as any
        // other does: with a message. The worker, not Worker, which the close
        // sequence may have emptied by now.
        if (const std::exception_ptr failure = worker->FatalException())
            ShowMessage(QString::fromStdString(FormatFailure(failure)));
        WorkerTerminate();
    };
    try {
        Worker->Start();
    } catch (const std::system_error& error) {
        // No thread, no download: the operator is told why, and the window closes
        // as after any failure, leaving the program as it was.
        ShowMessage(QString::fromStdString(FormatStartFailure(error.code())));
        RequestClose();
        return;
    }
    StartTime = ElapsedClock();
    Timer1->start();
}

void TF_Income::Timer1Timer() {
    try {
        if (!Worker)
            return;
        const std::string status =
            FormatStatusText(ElapsedClock() - StartTime, Worker->GetSizeText());
        LabelStatus->setText(QString::fromStdString(status));
        AnnounceStatus(LabelStatus->text());
    } catch (...) {
        // The label keeps its text; the next tick tries again.
    }
}

void TF_Income::AnnounceStatus(const QString& status) {
    const int seconds = qRound((ElapsedClock() - StartTime) * 86400.0);
    // Not on the first tick: the window's caption and the cancel help are read
    // then.
    if (announcedSeconds_ < 0) {
        announcedSeconds_ = seconds;
        return;
    }
    if (seconds - announcedSeconds_ < StatusSpeechSeconds)
        return;
    announcedSeconds_ = seconds;
    LabelStatus->setProperty(StatusTextProperty, status);
    LabelStatus->setProperty(StatusSecondsProperty, seconds);
    if (QtReportsNameChanges) {
        QAccessibleEvent change(LabelStatus, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&change);
    } else {
        QAccessibleValueChangeEvent change(LabelStatus, seconds);
        QAccessible::updateAccessibility(&change);
    }
}

bool TF_Income::eventFilter(QObject* watched, QEvent* event) {
    // The key reaches Action1 as a shortcut event; one that does not count is
    // taken here, before the action triggers.
    if (watched == Action1 && event->type() == QEvent::Shortcut && !EnterMeansCancel())
        return true;
    return QDialog::eventFilter(watched, event);
}

QString TF_Income::CancelHelpText() {
    return QStringLiteral("Чтобы отменить приём, нажмите Enter или Esc или закройте окно.");
}

bool TF_Income::EnterMeansCancel() const {
    // Enter on the reminder box, pressed twice in quick succession, would
    // otherwise cancel the download it has just started. The key's auto-repeat
    // never gets here (KeyGuard, Action1's autoRepeat off).
    return isActiveWindow() && shownTime_.isValid() && shownTime_.elapsed() >= EnterGuardMs;
}

void TF_Income::Action1Execute() {
    RequestClose();
}

void TF_Income::WorkerTerminate() {
    RequestClose();
}

void TF_Income::RequestClose() {
    if (closeRequested_)
        return;
    closeRequested_ = true;
    // The termination handler runs inside the worker's synchronous call, and the
    // close sequence waits for that worker to end: closing right here would have
    // each wait for the other. The event loop runs the close once this returns.
    QMetaObject::invokeMethod(
        this,
        [this] {
            RunHandler([this] { FormClose(); });
            done(QDialog::Rejected);
        },
        Qt::QueuedConnection);
}

void TF_Income::FormClose() {
    if (!Worker)
        return;
    Worker->SetCancelled(true);
    // A plain sleep: neither events nor the worker's calls are served meanwhile.
    std::this_thread::sleep_for(CancelGracePeriod);
    Result = Worker->Result();
    Timer1->stop();
    // The destructor serves the worker's pending calls (its cancel message, its
    // termination handler) while it waits for the thread to end.
    Worker.reset();
}

void TF_Income::closeEvent(QCloseEvent* event) {
    event->ignore();
    RequestClose();
}

void TF_Income::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
