// A close that never holds its caller longer than a bound.
#pragma once

#include <chrono>

// Closes fd; returns close()'s errno, or 0. A terminal's close waits for output
// the device has not taken (up to the port's closing_wait, 30 s by default, which
// only root may shorten), and a USB serial device that stops taking data keeps
// its last bytes in flight, where no flush reaches them. That wait sleeps
// interruptibly: a signal sent to this thread once bound has passed ends it, and
// the close then completes as it would have after the wait (the driver kills what
// it still has in flight). The signal has a handler of its own that does nothing;
// it is unblocked in this thread for the close, and no instance of it is left
// pending afterwards. The descriptor is released in every case.
int CloseWithin(int fd, std::chrono::milliseconds bound);
