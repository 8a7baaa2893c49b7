// Linux-only driver calls that need the kernel's own terminal headers. Those headers
// clash with <termios.h>, so they are reached only through these functions.
#pragma once

// Sets input and output rate to exactly rate bit/s (rate > 0), using the standard
// rate code when the rate has one and an arbitrary rate otherwise. Other settings
// are left as they are. Returns 0 or the errno of the failing call.
int SetCustomRate(int fd, int rate);

// Reads the output rate the driver has in force. Returns 0 or an errno.
int ReadRate(int fd, int& rate);

// Asks the driver to hand received bytes on at once instead of batching them.
// Returns 0 or an errno; drivers without the option (ptys among them) refuse it.
int RequestLowLatency(int fd);
