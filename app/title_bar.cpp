#include "title_bar.h"

#include "startup.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// The bar across the top of a frameless window: its title, bold, and a close
// button; dragged, it moves the window (the compositor does the moving).
class TitleBar : public QWidget {
public:
    explicit TitleBar(QWidget* window) : QWidget(window), window_(window) {
        setObjectName(QStringLiteral("ownTitleBar"));
        title_ = new QLabel(this);
        QFont bold = title_->font();
        bold.setBold(true);
        title_->setFont(bold);
        title_->setAlignment(Qt::AlignCenter);
        close_ = new QToolButton(this);
        close_->setObjectName(QStringLiteral("ownTitleBarClose"));
        close_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton, nullptr, window));
        close_->setAutoRaise(true);
        // Not in the Tab order: the keys stay where the window has them.
        close_->setFocusPolicy(Qt::NoFocus);
        close_->setToolTip(QStringLiteral("Закрыть"));
        close_->setAccessibleName(QStringLiteral("Закрыть"));
        connect(close_, &QToolButton::clicked, window, &QWidget::close);
        auto* layout = new QHBoxLayout(this);
        const int margin = title_->fontMetrics().height() / 3;
        layout->setContentsMargins(margin, margin / 2, margin / 2, margin / 2);
        // The button's room on the left too, so that the title sits in the middle.
        layout->addSpacing(close_->sizeHint().width());
        layout->addWidget(title_, 1);
        layout->addWidget(close_);
        Retitle();
    }

    void Retitle() { title_->setText(window_->windowTitle()); }

    // The window's width at which the whole title shows.
    int WidthNeeded() const {
        const QMargins margins = layout()->contentsMargins();
        return title_->fontMetrics().horizontalAdvance(title_->text()) +
               2 * close_->sizeHint().width() + margins.left() + margins.right() +
               4 * layout()->spacing() + title_->fontMetrics().height();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor base = palette().color(QPalette::Window);
        painter.fillRect(rect(), base.darker(window_->isActiveWindow() ? 112 : 104));
        painter.setPen(base.darker(140));
        painter.drawLine(rect().bottomLeft(), rect().bottomRight());
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && window_->windowHandle() != nullptr)
            window_->windowHandle()->startSystemMove();
        event->accept();
    }

    // A double click on a title bar maximises elsewhere; here it does nothing.
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }

private:
    QWidget* window_;
    QLabel* title_;
    QToolButton* close_;
};

// Keeps a fixed-size window at its size on native Wayland, and its own title
// bar (if it has one) across its top with the window's title.
class FixedWindowKeeper : public QObject {
public:
    FixedWindowKeeper(QWidget* window, TitleBar* bar)
        : QObject(window), window_(window), bar_(bar) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_)
            return false;
        // Fixed anew (a window that lays itself out again, for a new font or
        // a longer port name): let it grow again.
        if (window_->isVisible() && !growPending_ &&
            window_->maximumSize() != QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) {
            growPending_ = true;
            QTimer::singleShot(0, this, [this] { LetGrow(); });
        }
        switch (event->type()) {
        case QEvent::Resize:
            if (bar_ != nullptr)
                bar_->setGeometry(0, 0, window_->width(), bar_->height());
            break;
        case QEvent::WindowTitleChange:
            if (bar_ != nullptr)
                bar_->Retitle();
            break;
        case QEvent::WindowStateChange:
            QTimer::singleShot(0, this, [this] { BackToNormal(); });
            break;
        case QEvent::ActivationChange:
            if (bar_ != nullptr)
                bar_->update();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // With a maximum size, Qt would keep that size against the compositor's
    // maximised state: it keeps a minimum only, and its own size is kept here.
    void LetGrow() {
        growPending_ = false;
        QSize size = window_->size();
        if (bar_ != nullptr)
            size.setWidth(std::max(size.width(), bar_->WidthNeeded()));
        if (!normalSize_.isValid() || window_->windowState() == Qt::WindowNoState)
            normalSize_ = size;
        window_->setMinimumSize(normalSize_);
        window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        if (window_->windowState() == Qt::WindowNoState && window_->size() != normalSize_)
            window_->resize(normalSize_);
    }

    // Until the compositor has answered the request to be normal, the window
    // stays at the size of the state it was given: it must not change its size
    // on its own meanwhile. The widget would go back to its normal size at once
    // (QWidget::setWindowState does), so the request goes to its native window.
    void BackToNormal() {
        const Qt::WindowStates state = window_->windowState();
        if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
            if (QWindow* native = window_->windowHandle())
                native->setWindowStates(state & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
        } else if (state == Qt::WindowNoState && normalSize_.isValid() &&
                   window_->size() != normalSize_)
            window_->resize(normalSize_);
    }

    QWidget* window_;
    TitleBar* bar_;
    QSize normalSize_;
    bool growPending_ = false;
};

// Set on a dialog that RunModal runs: it may be hidden and shown again.
constexpr char ShowAgainAllowed[] = "tlvShowAgainAllowed";
// Set on such a dialog when it is hidden to be shown again at once.
constexpr char ShownAgain[] = "tlvShownAgain";

// Brings the program's modal window (the reception window, a box, the save
// dialog) back when the compositor has given the keyboard to a window it
// blocks. A compositor may hide a window whatever its title bar offers (mutter:
// Super+H; sway: its scratchpad), and it then gives the keyboard to the window
// below, the main window, where Qt drops every key while the modal window is
// open: Enter and Escape would reach nothing, and a box over the hidden window
// would be hidden with it. The program cannot tell that its window is hidden
// (Wayland has no such state), only that a window the modal one blocks has the
// keyboard.
//
// First the modal window (with the windows it stands on) is asked to be
// activated: a compositor that honours the request shows it again. mutter does
// so only with the serial of the operator's last key or click in the window
// with the keyboard, which the keyboard's arrival does not give, and sway not
// for a window in its scratchpad. So a dialog that RunModal runs and that is
// still blocked out a moment later is hidden and shown again: a new window to
// the compositor, which shows it and gives it the keyboard. Another modal
// window (one whose exec() is not RunModal's) is asked again twice a second,
// and the operator's first key or click in the blocked window brings it back
// where the compositor honours the request.
class ModalWindowReturner : public QObject {
public:
    static void Install() {
        static ModalWindowReturner* installed = nullptr;
        if (installed == nullptr)
            installed = new ModalWindowReturner();
    }

private:
    static constexpr int RetryMs = 500;
    // How long a compositor may take to answer the activation request.
    static constexpr int ShowAgainAfterMs = 300;

    ModalWindowReturner() : QObject(QCoreApplication::instance()) {
        retry_.setInterval(RetryMs);
        connect(&retry_, &QTimer::timeout, this, [this] { BringBack(); });
        showAgain_.setSingleShot(true);
        showAgain_.setInterval(ShowAgainAfterMs);
        connect(&showAgain_, &QTimer::timeout, this, [] { ShowAgain(); });
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
            if (focus != nullptr)
                // Once Qt has settled which window is modal (a box that has just
                // closed hands the keyboard on before it is gone).
                QTimer::singleShot(0, this, [this] { BringBack(); });
        });
    }

    // The windows to activate, the lowest first: the modal window and those it
    // stands on, down to the one with the keyboard. Empty when no window that
    // the modal one stands on has the keyboard: the modal window's own (its
    // menus, a box over it, the popup of its name completion) are not blocked.
    static QList<QWidget*> WindowsToBringBack() {
        QWindow* const focus = QGuiApplication::focusWindow();
        QWidget* const modal = QApplication::activeModalWidget();
        if (focus == nullptr || modal == nullptr || !modal->isVisible() || QuitRequested())
            return {};
        QList<QWidget*> windows;
        for (QWidget* window = modal; window != nullptr;
             window = window->parentWidget() != nullptr ? window->parentWidget()->window()
                                                        : nullptr) {
            if (window->windowHandle() == focus)
                return windows;
            windows.prepend(window);
        }
        return {};
    }

    void BringBack() {
        const QList<QWidget*> windows = WindowsToBringBack();
        if (windows.isEmpty()) {
            retry_.stop();
            showAgain_.stop();
            return;
        }
        for (QWidget* window : windows)
            window->activateWindow();
        if (windows.last()->property(ShowAgainAllowed).toBool()) {
            if (!showAgain_.isActive())
                showAgain_.start();
        } else if (!retry_.isActive())
            retry_.start();
    }

    // Hidden and shown again in one go: no event is served in between, so
    // nothing reaches the window it blocked meanwhile. Hiding ends the dialog's
    // exec(); RunModal runs it again.
    static void ShowAgain() {
        const QList<QWidget*> windows = WindowsToBringBack();
        if (windows.isEmpty())
            return;
        auto* const dialog = qobject_cast<QDialog*>(windows.last());
        if (dialog == nullptr || !dialog->property(ShowAgainAllowed).toBool())
            return;
        dialog->setProperty(ShownAgain, true);
        dialog->hide();
        dialog->show();
    }

    QTimer retry_;
    QTimer showAgain_;
};

} // namespace

bool OnWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool QtDrawsTitleBars() {
    if (!OnWayland() || qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION"))
        return false;
    // Qt's own decoration is part of the window: its frame margins.
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowHandle() != nullptr &&
            !(window->windowFlags() & Qt::FramelessWindowHint))
            return !window->windowHandle()->frameMargins().isNull();
    return true;
}

void PrepareFixedWindow(QWidget* window) {
    if (!OnWayland())
        return;
    ModalWindowReturner::Install();
    TitleBar* bar = nullptr;
    if (QtDrawsTitleBars()) {
        window->setWindowFlag(Qt::FramelessWindowHint, true);
        bar = new TitleBar(window);
        bar->setFixedHeight(bar->sizeHint().height());
        const QMargins margins = window->contentsMargins();
        window->setContentsMargins(margins.left(), margins.top() + bar->height(), margins.right(),
                                   margins.bottom());
        // A window whose size is fixed already grows by the bar.
        if (window->minimumSize() == window->maximumSize())
            window->setFixedSize(std::max(window->width(), bar->WidthNeeded()),
                                 window->height() + bar->height());
        bar->setGeometry(0, 0, window->width(), bar->height());
    }
    new FixedWindowKeeper(window, bar);
}

void AnswerMaximiseRequests(QWidget* window) {
    if (!OnWayland())
        return;
    ModalWindowReturner::Install();
    new FixedWindowKeeper(window, nullptr);
}

void LetActivationSettle(QWidget* window) {
    if (!OnWayland())
        return;
    // The request for a token and the activation with it: a round trip to a
    // compositor on the same machine takes well under this.
    constexpr int RequestGoneOutMs = 150;
    constexpr int ActiveAtMostMs = 1000;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer activeSince;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (QuitRequested() || clock.elapsed() >= ActiveAtMostMs + RequestGoneOutMs)
            loop.quit();
        else if (window->isActiveWindow() && !activeSince.isValid())
            activeSince.start();
        else if (activeSince.isValid() && activeSince.elapsed() >= RequestGoneOutMs)
            loop.quit();
    });
    poll.start(10);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

int RunModal(QDialog* dialog) {
    dialog->setProperty(ShowAgainAllowed, true);
    for (;;) {
        dialog->setProperty(ShownAgain, false);
        const int result = dialog->exec();
        if (!dialog->property(ShownAgain).toBool() || !dialog->isVisible())
            return result;
    }
}
