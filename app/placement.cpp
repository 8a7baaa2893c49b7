#include "placement.h"

#include <QApplication>
#include <QEvent>
#include <QFontInfo>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

// The frame that the window manager has put around a shown top-level window;
// empty when it has none (yet).
QMargins MeasureFrame(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
}

bool HasFrame(const QWidget* window) {
    return !MeasureFrame(window).isNull();
}

// The frame to expect for a window not on the screen yet: that of another
// window of the program that has one.
QMargins GuessFrame(const QWidget* window) {
    if (window->isVisible() && HasFrame(window))
        return MeasureFrame(window);
    for (const QWidget* other : QApplication::topLevelWidgets())
        if (other != window && other->isVisible() && HasFrame(other))
            return MeasureFrame(other);
    return {};
}

// Where the frame's top left corner goes for the window to sit in the middle
// of its screen's free area.
QPoint FindCenteredPosition(const QWidget* window, const QMargins& frame) {
    const QRect available = window->screen()->availableGeometry();
    const QSize outer = window->size().grownBy(frame);
    return available.topLeft() + QPoint((available.width() - outer.width()) / 2,
                                        (available.height() - outer.height()) / 2);
}

// Centres its window once more when the window manager's frame is first known
// and differs from the one expected; then it goes.
class FrameWatcher : public QObject {
public:
    FrameWatcher(QWidget* window, const QMargins& expected)
        : QObject(window), window_(window), expected_(expected) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_)
            return false;
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::WindowActivate:
            if (window_->isVisible() && HasFrame(window_)) {
                if (MeasureFrame(window_) != expected_)
                    window_->move(FindCenteredPosition(window_, MeasureFrame(window_)));
                deleteLater();
                window_->removeEventFilter(this);
            }
            break;
        case QEvent::Hide:
            // Shown once and gone without a frame: no window manager.
            deleteLater();
            window_->removeEventFilter(this);
            break;
        default:
            break;
        }
        return false;
    }

private:
    QWidget* window_;
    QMargins expected_;
};

} // namespace

void CenterOnScreen(QWidget* window) {
    if (window->screen() == nullptr)
        return;
    const QMargins frame = GuessFrame(window);
    // Before the window is shown, a move places the frame's corner.
    window->move(FindCenteredPosition(window, frame));
    new FrameWatcher(window, frame);
}

void FitIntoScreen(QWidget* window) {
    if (window->screen() == nullptr)
        return;
    const QRect available = window->screen()->availableGeometry();
    // Before any window of the program has a frame, room for a common one.
    QMargins frame = GuessFrame(window);
    if (frame.isNull())
        frame = QMargins(8, 32, 8, 8);
    const QSize room = available.size().shrunkBy(frame);
    const QSize fitted = window->size().boundedTo(room);
    if (fitted != window->size())
        window->resize(fitted);
    // The frame's corner inside the free area, the window as a whole in view.
    QRect outer(window->pos(), fitted.grownBy(frame));
    if (!available.contains(outer)) {
        outer.moveRight(std::min(outer.right(), available.right()));
        outer.moveBottom(std::min(outer.bottom(), available.bottom()));
        outer.moveLeft(std::max(outer.left(), available.left()));
        outer.moveTop(std::max(outer.top(), available.top()));
        window->move(outer.topLeft());
    }
}

void ReturnToWindow(QWidget* window, QWidget* focus) {
    if (window->isMinimized())
        window->showNormal();
    window->raise();
    window->activateWindow();
    if (focus != nullptr && focus->window() == window && focus->isVisible() && focus->isEnabled())
        focus->setFocus(Qt::ActiveWindowFocusReason);
}

double FontScale() {
    const int pixels = QFontInfo(QApplication::font()).pixelSize();
    return std::max(1.0, pixels / 16.0);
}
