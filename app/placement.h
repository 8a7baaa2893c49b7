// Where the program's windows appear on the screen, and how the operator gets
// one back.
#pragma once

class QWidget;

// Moves a top-level window that has not been shown yet to the centre of its
// screen, frame included. The frame is the window manager's and is known only
// once the window is on the screen: until then the frame of another window of
// the program stands in for it, and the window is centred again, once, when its
// own frame turns out different.
void CenterOnScreen(QWidget* window);

// Shrinks a top-level window, frame included, to the free area of its screen
// where it is larger (a large font, a small screen), and moves it inside.
void FitIntoScreen(QWidget* window);

// Gives the operator a top-level window back: not minimised, raised, active,
// and with the keyboard focus on focus (when given and still there).
void ReturnToWindow(QWidget* window, QWidget* focus);

// The windows are laid out for text of up to 16 pixels. With a larger user font
// (the application's font) they grow by its pixel size over 16; at that size
// or below this is 1 and the layout's sizes hold.
double FontScale();
