// The title bar and the maximise answer of the program's fixed-size windows
// (the reception window, the message boxes) on native Wayland, and the return
// of a modal window that the compositor has hidden.
#pragma once

class QDialog;
class QWidget;

// Whether the windows are on native Wayland (Qt's wayland platform).
bool OnWayland();

// Whether Qt draws the windows' title bars itself: on native Wayland where the
// compositor does not (weston, mutter), unless the decorations are turned off.
// Known from a shown window of the program; before any is shown, assumed on
// Wayland.
bool QtDrawsTitleBars();

// Runs a modal dialog as QDialog::exec() does, and returns its result. On native
// Wayland a compositor may hide the dialog (mutter's Super+H, sway's
// scratchpad) and give the keyboard to the window the dialog blocks, where Qt
// drops every key: the dialog is then hidden and shown again, to the compositor
// a new window, which it shows with the keyboard. That ends one exec(); the
// dialog runs on in the next. A dialog run otherwise is only asked to be
// activated again, which not every compositor honours.
int RunModal(QDialog* dialog);

// Readies a fixed-size window (a dialog) for where it is shown; call before it
// is shown, once its size and title are set. On native Wayland:
// - where Qt would draw the title bar, the window gets one of its own instead,
//   with the whole title and a close button but no minimise or maximise (Qt's
//   draws both whatever the window's flags): a minimised window cannot be
//   brought back there, and a maximised one would break the protocol. The
//   window is as wide as its title needs. The bar moves the window when
//   dragged.
// - a maximise or full-screen request of the compositor (a key binding) is
//   answered with the size asked for, as the protocol demands, and the window
//   then asks to be normal again at its own size. A window that kept its fixed
//   size against a maximised state would be disconnected by the compositor.
// Elsewhere nothing changes: the window manager draws the title bar and
// honours the fixed size.
void PrepareFixedWindow(QWidget* window);

// The maximise and full-screen answer of PrepareFixedWindow alone, for a
// fixed-size window that keeps the title bar it has (the main window): a
// compositor's maximise key, or the maximise button of Qt's own title bar,
// gets the size asked for, and the window asks to be normal again at its own
// size. Elsewhere nothing changes.
void AnswerMaximiseRequests(QWidget* window);

// On native Wayland, when a window of the program has just closed over this
// one (a message box, the save dialog) and another is about to open: waits
// until the compositor has given this window the keyboard back and Qt's request
// to activate it has gone out, at most about a second. Qt asks the compositor to
// activate a window whenever it takes the focus; answered after the next window
// is up, that request marks this window as wanting attention (sway: urgent) for
// as long as the next one stays. The keys pressed meanwhile wait for the next
// window. Elsewhere it returns at once.
void LetActivationSettle(QWidget* window);
