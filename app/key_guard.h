// The keyboard rule of every window of the program: a key acts only in the
// window where it was pressed afresh.
#pragma once

#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <map>

// Watches the keys that activate something (Return, keypad Enter, Space,
// Escape, F5) for the whole application: the main window, the message boxes,
// the save dialog and the reception window alike.
//  - The key's auto-repeat activates nothing: a held key is one press. A
//    repeat is what Qt marks as one, and also a press that carries the time
//    stamp of the same key's release just before (X's repeats; Qt misses them
//    on a busy machine). A heavy finger on Enter cancels a download once; its
//    repeats do not go on to close the message box, press the focused button,
//    accept the save dialog and the reminder, and start another download.
//  - A release counts only in the window that saw the press: a key that went
//    down before a window (a box, a dialog) was shown does not act in it when
//    it comes up (Space presses a button on its release).
// Other keys (typing a name, Backspace held in the name field) are left alone.
class KeyGuard : public QObject {
public:
    explicit KeyGuard(QObject* parent = nullptr);

    // Installs one guard on the application; a second call does nothing.
    static void Install();

    // Whether the key is one that the guard watches.
    static bool Watches(int key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The key's auto-repeat, as Qt marks it or as its time stamp shows.
    bool IsRepeat(const QKeyEvent& key) const;

    // The time stamp of each watched key's last release.
    std::map<int, quint64> releasedAt_;
    // The window in which each watched key that is down now went down.
    std::map<int, QPointer<QWindow>> pressedIn_;
};
