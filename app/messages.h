// Message boxes and placement shared by the program's windows.
#pragma once

#include <QString>

#include <exception>

class QWidget;

// The plain message: the text and one OK button, modal, over the active window,
// with the application's name as caption. Returns once the box is closed.
void ShowMessage(const QString& text);

// The same with the warning icon.
void ShowWarning(const QString& text);

// Moves a top-level window that has not been shown yet to the centre of its screen.
void CenterOnScreen(QWidget* window);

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
template <typename Window> auto Guarded(Window* window, void (Window::*handler)()) {
    return [window, handler] { RunHandler([&] { (window->*handler)(); }); };
}
