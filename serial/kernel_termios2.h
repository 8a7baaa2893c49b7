// The one file that sees the kernel's own terminal headers (termios2, the serial
// driver's structure): Linux-only driver calls for rates, line settings and the
// low-latency option. Those headers clash with <termios.h>, so they are reached
// only through these functions.
#pragma once

// Sets input and output rate to exactly rate bit/s (rate > 0), using the standard
// rate code when the rate has one and an arbitrary rate otherwise. Other settings
// are left as they are. Returns 0 or the errno of the failing call.
int SetCustomRate(int fd, int rate);

// Reads the output rate the driver has in force. Returns 0 or an errno.
int ReadRate(int fd, int& rate);

// The rate the hardware will really run at when rate is set, as far as the driver
// lets us tell; rate itself when it does not. A UART of the 8250 family divides
// its baud_base by a whole number, so it reads back the rate it was given while
// running at baud_base / round(baud_base / rate).
int PredictHardwareRate(int fd, int rate);

// The driver's complete line settings as the kernel keeps them: the flags, the
// control characters and both rates, a rate without a code of its own included.
// Opaque here, so that callers need not see the kernel's headers.
struct LineSettings {
    alignas(8) unsigned char bytes[64] = {};
};

// Returns 0 or an errno.
int ReadLineSettings(int fd, LineSettings& settings);
// Puts settings read before back at once, without waiting for output to drain.
// Returns 0 or an errno.
int WriteLineSettings(int fd, const LineSettings& settings);
bool SameLineSettings(const LineSettings& a, const LineSettings& b);

// Asks the driver to hand received bytes on at once instead of batching them.
// changed tells whether this call switched the option on. Returns 0 or an errno;
// drivers without the option (ptys among them) refuse it.
int RequestLowLatency(int fd, bool& changed);

// Switches the low-latency option off again. Returns 0 or an errno.
int ReleaseLowLatency(int fd);
