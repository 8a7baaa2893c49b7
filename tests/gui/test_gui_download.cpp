// Downloads through the real windows from a simulated instrument on a
// pseudo-terminal, found by discovery in a temporary device directory.
#include "fIncome.h"
#include "gui_testing.h"
#include "mainunit.h"
#include "operator_messages.h"
#include "row_name.h"
#include "simulator.h"
#include "startup.h"
#include "system_error_text.h"
#include "thcom_unit_internal.h"
#include "wait_until.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

std::vector<std::string> Kinds(const ModalAnswerer& answerer) {
    std::vector<std::string> kinds;
    for (const auto& seen : answerer.Log())
        kinds.push_back(seen.kind);
    return kinds;
}

// The ways an operator asks the reception window to close.
enum class CloseRequest { ReturnKey, KeypadEnter, EscapeKey, WindowManagerClose };

void Send(TF_Income& form, CloseRequest request) {
    // Window shortcuts answer only in the active window.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    switch (request) {
    case CloseRequest::ReturnKey:
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        break;
    case CloseRequest::KeypadEnter:
        QTest::keyClick(form.windowHandle(), Qt::Key_Enter, Qt::KeypadModifier);
        break;
    case CloseRequest::EscapeKey:
        QTest::keyClick(form.windowHandle(), Qt::Key_Escape);
        break;
    case CloseRequest::WindowManagerClose: {
        // What the platform delivers when the window manager asks to close.
        QCloseEvent event;
        QCoreApplication::sendEvent(form.windowHandle(), &event);
        break;
    }
    }
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(instrument.IsOpen()) << instrument.OpenError();
        std::string error;
        ASSERT_TRUE(instrument.CreateLink(portPath, &error)) << error;
    }

    TempDirectory devices, locks, files;
    const std::string portPath = devices / "ttyUSB0";
    PtyInstrument instrument;
    ModalAnswerer answerer;

    // What the main window hands a reception window, for the test's port.
    void Fill(TF_Income& form, const std::string& fileName) {
        form.Request.PortName = portPath;
        form.Request.LockDirectory = locks.Path();
        form.Request.Speed = 115200;
        form.Request.FileName = files / fileName;
    }
};

TEST_F(Download, CompleteDownloadWritesTheFileAndNamesItsFullPath) {
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    ASSERT_EQ(form.CBComs->count(), 1);
    EXPECT_EQ(form.CBComs->currentText(), Text(portPath));
    // As if discovery had listed the port with blanks around it.
    form.CBComs->setItemText(0, Text(" " + portPath + "\t"));
    form.CBComs->setItemData(0, QByteArray::fromStdString(" " + portPath + "\t"));
    form.CBSpeeds->setCurrentText("57600");

    SimulatorOptions options;
    options.header = 7;
    options.payload = "\r\n  12.5\r\n  \xC0\xE1\x98\r\n\r\n";
    options.blockSize = 4;
    instrument.Start(options);

    std::filesystem::create_directory(files / "a.b");
    const std::string fileName = files / "a.b/data.tlv";
    // Typed without the extension: the dialog adds it.
    answerer.SaveAs = Text(files / "a.b/data");
    form.ButtonLoad->click();

    const SimulatorResult result = instrument.Wait();
    EXPECT_TRUE(result.ok) << DescribeResult(result);
    EXPECT_EQ(ReadFile(fileName), "12.5\n  \xC0\xE1?\n");

    ASSERT_EQ(Kinds(answerer),
              (std::vector<std::string>{"save-dialog", "message", "reception", "message"}));
    const auto& log = answerer.Log();
    EXPECT_EQ(log[0].title, Text("Сохранение файла"));
    EXPECT_EQ(log[1].text, Text(ReminderText));
    EXPECT_EQ(log[1].icon, QMessageBox::Warning);
    EXPECT_EQ(log[1].title, Text(ProgramDisplayName));
    EXPECT_EQ(log[2].title, Text("Приём данных - data.tlv"));
    EXPECT_EQ(log[2].text, Text(portPath));
    EXPECT_EQ(log[2].speed, 57600);
    EXPECT_EQ(log[3].text, Text(SavedText(fileName)));
    EXPECT_EQ(log[3].icon, QMessageBox::NoIcon);
    EXPECT_EQ(answerer.ReceptionsFinished(), 1);
    EXPECT_EQ(answerer.ReceptionsFinishedWithWorker(), 0);

    // The reception window is gone, and the save dialog keeps the folder for
    // the next download.
    EXPECT_TRUE(form.findChildren<TF_Income*>().isEmpty());
    EXPECT_EQ(form.SaveDialog1->directory().absolutePath(), Text(files / "a.b"));
    EXPECT_EQ(form.CBSpeeds->currentText(), "57600");
}

// Sets the wait for data of every reception window before it is shown, and so
// before its worker starts: a download that ends in silence ends sooner.
class ShorterWait : public QObject {
public:
    explicit ShorterWait(int timeoutMs) : timeoutMs_(timeoutMs) { qApp->installEventFilter(this); }
    ~ShorterWait() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* reception = qobject_cast<TF_Income*>(watched))
                reception->Request.WaitTimeoutMs = timeoutMs_;
        return false;
    }

private:
    int timeoutMs_;
};

// Data that end in silence, with no end marker, still make a saved file (the
// instrument may simply have fallen silent at the end), but the success box says
// that the instrument never marked the end.
TEST_F(Download, DataWithoutTheEndMarkerAreSavedWithAWarningLine) {
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    SimulatorOptions options;
    options.payload = "1;2\r\n3;4\r\n";
    options.blockSize = 4;
    options.noEndMarker = true;
    instrument.Start(options);
    const std::string fileName = files / "silent.tlv";
    answerer.SaveAs = Text(fileName);
    ShorterWait shorter(300);

    form.ButtonLoad->click();

    EXPECT_EQ(ReadFile(fileName), "1;2\n3;4\n");
    ASSERT_EQ(Kinds(answerer),
              (std::vector<std::string>{"save-dialog", "message", "reception", "message"}));
    EXPECT_EQ(answerer.Log()[3].text, Text(SavedText(fileName) + "\n" + NoEndMarkerText));
}

// Has every reception window's worker refuse, on its own thread and from the
// moment it writes the file, to set extended attributes (EPERM), as a file
// system or a security policy may: the worker cannot give the new file what
// the old one had. The filter goes with the worker's thread.
class AttributesRefusedToWorkers : public QObject {
public:
    AttributesRefusedToWorkers() { qApp->installEventFilter(this); }
    ~AttributesRefusedToWorkers() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* reception = qobject_cast<TF_Income*>(watched); reception && reception->Worker)
                WorkerProbe::Inject(*reception->Worker, [](WorkerProbe::Step step) {
                    if (step == WorkerProbe::Step::Commit && !RefuseAttributesOnThisThread())
                        throw std::runtime_error("the seccomp filter cannot be installed");
                });
        return false;
    }

private:
    static bool RefuseAttributesOnThisThread() {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsetxattr, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setxattr, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lsetxattr, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
        // Without SECCOMP_FILTER_FLAG_TSYNC both hold for the calling thread only.
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }
};

// A replaced file that lacks some of what the old one had is saved all the same,
// and the success box names what it lacks on a line of its own.
TEST_F(Download, ReplacedFileThatLacksAnAttributeIsSavedWithANoticeLine) {
    const std::string fileName = files / "kept.tlv";
    WriteFile(fileName, "old content\n");
    if (::setxattr(fileName.c_str(), "user.calibration", "2026-11", 7, 0) != 0)
        GTEST_SKIP() << "the file system takes no user attributes: " << SystemErrorText(errno);
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    SimulatorOptions options;
    options.payload = "1;2\r\n3;4\r\n";
    instrument.Start(options);
    answerer.SaveAs = Text(fileName);
    AttributesRefusedToWorkers refused;

    form.ButtonLoad->click();

    EXPECT_EQ(ReadFile(fileName), "1;2\n3;4\n");
    // The question: whether to replace the file.
    ASSERT_EQ(Kinds(answerer), (std::vector<std::string>{"save-dialog", "question", "message",
                                                         "reception", "message"}));
    EXPECT_EQ(answerer.Log()[4].text, Text(SavedText(fileName) + "\n" +
                                           NotKeptText("расширенные атрибуты (user.calibration)")));
}

// A failure that escapes the worker's body is read by the window and shown, as
// the worker shows its own: no download ends without a word.
TEST_F(Download, FailureThatEscapesTheWorkerIsShown) {
    SimulatorOptions options;
    options.payload = "1;2\r\n";
    instrument.Start(options);
    TF_Income form;
    Fill(form, "never.tlv");
    WorkerProbe::Inject(*form.Worker, [](WorkerProbe::Step step) {
        if (step == WorkerProbe::Step::Commit)
            throw std::logic_error("escaped");
    });
    form.exec();

    EXPECT_EQ(answerer.MessageTexts(), QStringList{Text(FailureText("escaped"))});
    EXPECT_FALSE(form.Result.Succeeded);
    EXPECT_FALSE(FileExists(form.Request.FileName));
}

TEST_F(Download, EnterAndTheWorkersEndTogetherCloseOnce) {
    SimulatorOptions options;
    options.payload = "1;2;3\r\n";
    // Two blocks with a pause between: the window is up for a while before the
    // worker ends.
    options.blockSize = 4;
    options.delayMs = 300;
    instrument.Start(options);

    TF_Income form;
    Fill(form, "both.tlv");
    bool pressed = false;
    answerer.OnReception = [&](TF_Income& reception) {
        if (pressed)
            return;
        pressed = true;
        // Hold the main thread until the worker has written its file and queued
        // its termination handler, then press Enter: both requests are pending
        // when the event loop goes on. On a success the handler is the only call
        // the worker queues, and the wake-up that the program posts for it tells
        // that it is queued.
        const auto queued = std::make_shared<std::atomic<bool>>(false);
        TThread::SetWakeMainThread([queued] {
            QMetaObject::invokeMethod(
                qApp, [] { TThread::CheckSynchronize(0); }, Qt::QueuedConnection);
            *queued = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return queued->load(); })) << "the worker never ended";
        RunWorkerCallsOnEventLoop();
        EXPECT_TRUE(FileExists(form.Request.FileName));
        reception.Action1->trigger();
    };
    form.exec();
    // A second close request would have queued a second close sequence: time
    // is what is tested, as nothing marks a sequence that must not come.
    QTest::qWait(100);

    ASSERT_TRUE(pressed);
    EXPECT_EQ(answerer.ReceptionsFinished(), 1);
    EXPECT_EQ(answerer.ReceptionsFinishedWithWorker(), 0);
    EXPECT_TRUE(form.Result.Succeeded);
    EXPECT_EQ(form.Worker, nullptr);
    EXPECT_EQ(ReadFile(form.Request.FileName), "1;2;3\n");
    EXPECT_TRUE(answerer.MessageTexts().isEmpty());
}

struct CancelRow {
    const char* name;
    CloseRequest request;
};

PRINT_ROW_BY_NAME(CancelRow)

class Cancel : public Download, public ::testing::WithParamInterface<CancelRow> {};

TEST_P(Cancel, StopsTheDownloadLeavingTheOldFile) {
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));

    SimulatorOptions options;
    options.payload = std::string(400, 'x');
    options.blockSize = 10;
    options.delayMs = 50;
    instrument.Start(options);

    const std::string fileName = files / "old.tlv";
    WriteFile(fileName, "old content\n");
    answerer.SaveAs = Text(fileName);

    bool requested = false;
    QElapsedTimer sinceShown;
    answerer.OnReception = [&](TF_Income& reception) {
        if (!sinceShown.isValid())
            sinceShown.start();
        // Enter counts once the window has been up for half a second.
        if (requested || reception.Worker == nullptr || reception.Worker->ReceivedBytes < 10 ||
            sinceShown.elapsed() < 600)
            return;
        requested = true;
        Send(reception, GetParam().request);
    };
    // The cancel message comes while the close sequence waits for the worker:
    // asking again then must not start a second one.
    answerer.OnMessage = [&](QMessageBox& box) {
        if (box.text() != Text(CancelText))
            return;
        auto* reception = form.findChild<TF_Income*>();
        ASSERT_NE(reception, nullptr);
        reception->Action1->trigger();
        reception->close();
    };
    form.ButtonLoad->click();
    // Time for a second close sequence, which must not come, to show.
    QTest::qWait(100);

    EXPECT_TRUE(requested);
    ASSERT_EQ(Kinds(answerer), (std::vector<std::string>{"save-dialog", "question", "message",
                                                         "reception", "message"}));
    EXPECT_EQ(answerer.MessageTexts(), QStringList({Text(ReminderText), Text(CancelText)}));
    EXPECT_EQ(answerer.ReceptionsFinished(), 1);
    EXPECT_EQ(answerer.ReceptionsFinishedWithWorker(), 0);
    EXPECT_EQ(ReadFile(fileName), "old content\n");
    EXPECT_TRUE(form.findChildren<TF_Income*>().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Requests, Cancel,
                         ::testing::Values(CancelRow{"ReturnKey", CloseRequest::ReturnKey},
                                           CancelRow{"KeypadEnter", CloseRequest::KeypadEnter},
                                           CancelRow{"EscapeKey", CloseRequest::EscapeKey},
                                           CancelRow{"WindowManagerClose",
                                                     CloseRequest::WindowManagerClose}),
                         RowName());

// Enter pressed twice on the reminder must not cancel the download that the
// first press started: only a fresh press, half a second after the window
// appeared, cancels.
TEST_F(Download, EnterCancelsOnlyWhenPressedAfreshOnceTheWindowIsUp) {
    // About five seconds of data in small blocks: a cancel is seen at once.
    SimulatorOptions options;
    options.payload = std::string(1000, 'x');
    options.blockSize = 10;
    options.delayMs = 50;
    instrument.Start(options);
    TF_Income form;
    Fill(form, "guarded.tlv");

    QElapsedTimer sinceShown;
    enum Stage { Early, AutoRepeat, Fresh, Done } stage = Early;
    qint64 earlyAt = -1, freshAt = -1;
    bool cancelledByEarly = true, cancelledByRepeat = true;
    answerer.OnReception = [&](TF_Income& reception) {
        if (!sinceShown.isValid())
            sinceShown.start();
        if (reception.Worker == nullptr)
            return;
        const qint64 now = sinceShown.elapsed();
        if (stage == Early && now >= 200) {
            reception.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&reception));
            earlyAt = sinceShown.elapsed();
            QTest::keyClick(reception.windowHandle(), Qt::Key_Return);
            stage = AutoRepeat;
        } else if (stage == AutoRepeat && now >= 650) {
            cancelledByEarly = reception.Worker->Cancelled;
            // The key held down: the system repeats its press.
            qt_sendShortcutOverrideEvent(reception.windowHandle(), 0, Qt::Key_Return,
                                         Qt::NoModifier, QStringLiteral("\r"), true);
            stage = Fresh;
        } else if (stage == Fresh && now >= 800) {
            cancelledByRepeat = reception.Worker->Cancelled;
            freshAt = now;
            QTest::keyClick(reception.windowHandle(), Qt::Key_Return);
            stage = Done;
        }
    };
    QElapsedTimer running;
    running.start();
    form.exec();

    ASSERT_EQ(stage, Done);
    ASSERT_LT(earlyAt, TF_Income::EnterGuardMs) << "the machine was too slow for the early press";
    EXPECT_FALSE(cancelledByEarly) << "Enter at " << earlyAt << " ms cancelled";
    EXPECT_FALSE(cancelledByRepeat) << "an auto-repeated Enter cancelled";
    // The fresh press cancelled the download, which had seconds to go.
    EXPECT_LT(running.elapsed(), 4000);
    EXPECT_GE(freshAt, TF_Income::EnterGuardMs);
    EXPECT_EQ(answerer.MessageTexts(), QStringList{Text(CancelText)});
    EXPECT_FALSE(form.Result.Succeeded);
    EXPECT_FALSE(FileExists(form.Request.FileName));
}

struct StatusSample {
    qint64 ms;
    QString text;
    std::string sizeText;
};

TEST_F(Download, SilentInstrumentStatusLineEscapeAndTimeOut) {
    SimulatorOptions options;
    options.neverAnswer = true;
    instrument.Start(options);

    TF_Income form;
    Fill(form, "silent.tlv");
    form.Request.WaitTimeoutMs = 1500;

    QElapsedTimer sinceShown;
    std::vector<StatusSample> samples;
    bool escapeSent = false;
    answerer.OnReception = [&](TF_Income& reception) {
        if (!sinceShown.isValid())
            sinceShown.start();
        if (reception.Worker == nullptr)
            return;
        samples.push_back(
            {sinceShown.elapsed(), reception.LabelStatus->text(), reception.Worker->GetSizeText()});
        if (!escapeSent && sinceShown.elapsed() >= 300) {
            escapeSent = true;
            reception.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&reception));
            QTest::keyClick(reception.windowHandle(), Qt::Key_Escape);
        }
    };
    form.exec();

    // The first tick comes one interval after the show.
    ASSERT_FALSE(samples.empty());
    for (const StatusSample& sample : samples) {
        if (sample.ms < 900) {
            EXPECT_TRUE(sample.text.isEmpty()) << sample.ms << " ms: " << sample.text.toStdString();
        }
    }
    const auto firstTick = std::find_if(samples.begin(), samples.end(),
                                        [](const StatusSample& s) { return !s.text.isEmpty(); });
    ASSERT_NE(firstTick, samples.end());
    EXPECT_EQ(firstTick->text, Text("00:00:01 [" + firstTick->sizeText + "]"));

    // Escape at 300 ms, too early to count (as Enter would be), left the window
    // open until the worker's time-out.
    EXPECT_TRUE(escapeSent);
    EXPECT_GE(samples.back().ms, 1000);
    EXPECT_EQ(answerer.MessageTexts(), QStringList{Text(TimeOutText(1500))});
    EXPECT_EQ(answerer.ReceptionsFinished(), 1);
    EXPECT_EQ(answerer.ReceptionsFinishedWithWorker(), 0);
    EXPECT_FALSE(form.Result.Succeeded);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Worker, nullptr);
    EXPECT_FALSE(FileExists(form.Request.FileName));
}

// The marquee moves by itself while nothing arrives: it is repainted without
// any input, the block in the bar's highlight colour stands somewhere else
// half a second later, and the bar is still the busy bar it was.
TEST_F(Download, MarqueeMovesWhileTheLineIsSilent) {
    SimulatorOptions options;
    options.neverAnswer = true;
    instrument.Start(options);

    TF_Income form;
    Fill(form, "marquee.tlv");
    form.Request.WaitTimeoutMs = 1500;
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    form.ProgressBar1->installEventFilter(&counter);

    QElapsedTimer sinceShown;
    QImage early, late;
    int paintsAtEarly = 0, paintsAtLate = 0;
    answerer.OnReception = [&](TF_Income& reception) {
        if (!sinceShown.isValid())
            sinceShown.start();
        if (early.isNull() && sinceShown.elapsed() >= 200) {
            paintsAtEarly = counter.paints;
            early = reception.ProgressBar1->grab().toImage();
        } else if (!early.isNull() && late.isNull() && sinceShown.elapsed() >= 700) {
            paintsAtLate = counter.paints;
            late = reception.ProgressBar1->grab().toImage();
        }
    };
    form.exec();

    ASSERT_FALSE(early.isNull());
    ASSERT_FALSE(late.isNull());
    // grab() paints once itself; the others came from the marquee's own frames.
    EXPECT_GE(paintsAtLate - paintsAtEarly - 1, 2);
    EXPECT_NE(early, late) << "the marquee stood still";
    const QRgb highlight = form.ProgressBar1->palette().color(QPalette::Highlight).rgb();
    for (const QImage& frame : {early, late}) {
        int blockPixels = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                blockPixels += frame.pixel(x, y) == highlight;
        EXPECT_GT(blockPixels, frame.width() * frame.height() / 10);
    }
    EXPECT_EQ(form.ProgressBar1->minimum(), 0);
    EXPECT_EQ(form.ProgressBar1->maximum(), 0);
}

// The elapsed time comes from the window's clock, a monotonic one: a step of the
// wall clock (NTP, daylight saving time) never shows. Here the clock is a fake
// that stands still but for one step of two seconds after the start.
TEST_F(Download, ElapsedTimeFollowsTheMonotonicClockOnly) {
    SimulatorOptions options;
    options.neverAnswer = true;
    instrument.Start(options);

    TF_Income form;
    Fill(form, "clock.tlv");
    form.Request.WaitTimeoutMs = 2500;
    EXPECT_NEAR(form.ElapsedClock(), MonotonicDays(), 1.0 / 86400)
        << "the window's clock is not the monotonic clock";
    double fakeSeconds = 5000;
    form.ElapsedClock = [&] { return fakeSeconds / 86400; };
    QStringList shown;
    answerer.OnReception = [&](TF_Income& reception) {
        // The timer runs once the start has been read.
        if (!reception.Timer1->isActive())
            return;
        fakeSeconds = 5002;
        if (!reception.LabelStatus->text().isEmpty())
            shown << reception.LabelStatus->text();
    };
    form.exec();

    ASSERT_FALSE(shown.isEmpty()) << "no status line was seen";
    for (const QString& text : shown)
        EXPECT_TRUE(text.startsWith(QStringLiteral("00:00:02 ["))) << text.toStdString();
}

TEST_F(Download, PortThatCannotBeOpenedIsReportedThenTheWindowCloses) {
    TF_Income form;
    form.Request.PortName = devices / "ttyUSB7";
    form.Request.LockDirectory = locks.Path();
    form.Request.Speed = 115200;
    form.Request.FileName = files / "never.tlv";

    QElapsedTimer sinceAnswer;
    answerer.OnMessage = [&](QMessageBox&) { sinceAnswer.start(); };
    qint64 closedAfterMs = -1;
    QObject::connect(&form, &QDialog::finished, [&] { closedAfterMs = sinceAnswer.elapsed(); });
    form.exec();

    ASSERT_EQ(answerer.MessageTexts().size(), 1);
    // The serial layer's description of the error, then its code.
    // The same text as tlvload-cli's, in "%s (%d)".
    EXPECT_EQ(answerer.MessageTexts()[0], Text(PortNotFoundText(devices / "ttyUSB7") + " (2)"));
    // The close sequence's pause comes after the box is dismissed.
    EXPECT_GE(closedAfterMs, 700);
    EXPECT_FALSE(form.Result.Succeeded);
    EXPECT_FALSE(FileExists(form.Request.FileName));
}

// While it lives, this process cannot create threads: the user's process limit
// is lowered to one. Root, whom the limit does not bind, becomes the user nobody
// for the time (keeping root as its saved user, to come back).
class NoNewThreads {
public:
    NoNewThreads() {
        if (::getrlimit(RLIMIT_NPROC, &saved_) != 0)
            return;
        if (::geteuid() == 0) {
            if (::setresuid(65534, 65534, 0) != 0)
                return;
            wasRoot_ = true;
        }
        rlimit limit = saved_;
        limit.rlim_cur = 1;
        active_ = ::setrlimit(RLIMIT_NPROC, &limit) == 0;
    }
    ~NoNewThreads() {
        ::setrlimit(RLIMIT_NPROC, &saved_);
        if (wasRoot_ && ::setresuid(0, 0, 0) != 0)
            std::abort(); // the rest of the tests would run as somebody else
    }
    bool Active() const { return active_; }

private:
    rlimit saved_{};
    bool wasRoot_ = false;
    bool active_ = false;
};

// A worker thread that cannot be created: the system's reason in a box, the
// window closes, nothing is written, and the next download works.
TEST_F(Download, WorkerThreadThatCannotStartIsReportedAndTheNextDownloadWorks) {
    TF_Income failed;
    failed.Request.PortName = portPath;
    failed.Request.LockDirectory = locks.Path();
    failed.Request.Speed = 115200;
    failed.Request.FileName = files / "first.tlv";
    {
        NoNewThreads noThreads;
        if (!noThreads.Active())
            GTEST_SKIP() << "the process limit cannot be lowered here";
        failed.exec();
    }
    EXPECT_EQ(answerer.MessageTexts(),
              QStringList{Text(StartFailureText(SystemErrorText(EAGAIN)))});
    EXPECT_FALSE(failed.Result.Succeeded);
    EXPECT_FALSE(failed.isVisible());
    EXPECT_FALSE(FileExists(failed.Request.FileName));

    SimulatorOptions options;
    options.payload = "12.5\r\n";
    instrument.Start(options);
    TF_Income next;
    next.Request.PortName = portPath;
    next.Request.LockDirectory = locks.Path();
    next.Request.Speed = 115200;
    next.Request.FileName = files / "next.tlv";
    next.exec();
    EXPECT_TRUE(next.Result.Succeeded);
    EXPECT_EQ(ReadFile(next.Request.FileName), "12.5\n");
}

TEST_F(Download, RefreshSelectsTheFirstPortAgain) {
    PtyInstrument second;
    ASSERT_TRUE(second.IsOpen()) << second.OpenError();
    ASSERT_TRUE(second.CreateLink(devices / "ttyUSB1"));

    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    ASSERT_EQ(form.CBComs->count(), 2);
    EXPECT_EQ(form.CBComs->currentIndex(), 0);
    const QStringList listed = {form.CBComs->itemText(0), form.CBComs->itemText(1)};
    EXPECT_TRUE(listed.contains(Text(portPath)));
    EXPECT_TRUE(listed.contains(Text(devices / "ttyUSB1")));

    form.CBComs->setCurrentIndex(1);
    form.ButtonRefresh->click();

    EXPECT_EQ(form.CBComs->currentIndex(), 0);
    EXPECT_EQ((QStringList{form.CBComs->itemText(0), form.CBComs->itemText(1)}), listed);
    // Discovery takes its lock files away again.
    EXPECT_TRUE(std::filesystem::is_empty(locks.Path()));
}

} // namespace
