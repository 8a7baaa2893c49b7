// Message boxes shared by the program's windows, and the program's icon.
#pragma once

#include <QIcon>
#include <QString>

#include <exception>

class QWidget;

// The plain message: the text and one OK button, modal, with the application's
// name as caption, over the program's top window: the modal window on top (the
// reception window during a download), else the active window, else the main
// window. A window manager may have minimised that window (and its owners with
// it): it is shown again first, so that the box never stands alone. Returns once
// the box is closed.
void ShowMessage(const QString& text);

// The same with the warning icon.
void ShowWarning(const QString& text);

// The program's icon: the installed theme's, else the one built in.
QIcon ProgramIcon();

// Reports a failure that has escaped a window handler in an error box, so that
// it neither unwinds through Qt's event dispatch nor goes unnoticed; the window
// stays usable afterwards.
void ReportFailure(std::exception_ptr failure);

// Runs a window handler, reporting whatever it throws through ReportFailure.
template <typename Handler> void RunHandler(Handler&& handler) noexcept {
    try {
        handler();
    } catch (...) {
        ReportFailure(std::current_exception());
    }
}

// A window's handler as a slot for connect(): every handler that Qt calls back
// goes through RunHandler.
template <typename Window> auto GuardHandler(Window* window, void (Window::*handler)()) {
    return [window, handler] { RunHandler([&] { (window->*handler)(); }); };
}
