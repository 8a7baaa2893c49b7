#include "key_guard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace {

// The window that a key event is for: the event's own receiver when it is a
// window, else the window of the widget with the focus.
QWindow* WindowOf(QObject* receiver) {
    if (receiver->isWindowType())
        return static_cast<QWindow*>(receiver);
    if (receiver->isWidgetType())
        return static_cast<QWidget*>(receiver)->window()->windowHandle();
    return nullptr;
}

} // namespace

KeyGuard::KeyGuard(QObject* parent) : QObject(parent) {}

void KeyGuard::Install() {
    static QPointer<KeyGuard> installed;
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || installed)
        return;
    installed = new KeyGuard(application);
    application->installEventFilter(installed);
}

bool KeyGuard::Watches(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Escape:
    case Qt::Key_Select:
    case Qt::Key_F5:
        return true;
    default:
        return false;
    }
}

bool KeyGuard::IsRepeat(const QKeyEvent& key) const {
    if (key.isAutoRepeat())
        return true;
    // X repeats a held key as a release and a press with the same time stamp.
    // Qt tells them apart by looking for the press while it handles the
    // release; when the press is not in yet (a busy machine) both come as fresh.
    // Such a press is known by its time stamp: a real one comes after a real
    // release, milliseconds later.
    if (key.type() == QEvent::KeyRelease || key.timestamp() == 0)
        return false;
    const auto released = releasedAt_.find(key.key());
    return released != releasedAt_.end() && released->second == key.timestamp();
}

bool KeyGuard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!Watches(key->key()))
        return false;

    if (type == QEvent::ShortcutOverride) {
        // Sent to the focus widget before a press may trigger a shortcut (an
        // action's, a button's); a press that triggers one goes no further.
        if (IsRepeat(*key)) {
            // Taken as the widget's own key, which stops the shortcut; the press
            // itself is then dropped below.
            key->accept();
            return true;
        }
        pressedIn_[key->key()] = WindowOf(watched);
        return false;
    }

    // The presses and releases are decided once, where they reach the window,
    // before the window hands them to its widgets.
    if (!watched->isWindowType())
        return false;
    auto* window = static_cast<QWindow*>(watched);
    if (IsRepeat(*key))
        return true;
    if (type == QEvent::KeyRelease && key->timestamp() != 0)
        releasedAt_[key->key()] = key->timestamp();
    if (type == QEvent::KeyPress) {
        pressedIn_[key->key()] = window;
        return false;
    }
    const auto pressed = pressedIn_.find(key->key());
    const bool pressedHere = pressed != pressedIn_.end() && pressed->second == window;
    if (pressed != pressedIn_.end())
        pressedIn_.erase(pressed);
    return !pressedHere;
}
