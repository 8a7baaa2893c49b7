// Blocking serial port on the POSIX terminal interface.
//
// Every operation records a last error code (0 on success) and a description;
// none throws. Codes are the system's errno values, or the two of our own below;
// descriptions are the system's texts. What a failure found out beyond its code
// (who holds the port, who may use it, the rate it would run at) is kept in
// LastFailure, for the operator's words above this layer.
#pragma once

#include "defaults.h"
#include "kernel_termios2.h"
#include "lock_file.h"
#include "port_verdict.h"
#include "unique_fd.h"

#include <cstddef>
#include <string>

// The facts of the last failure that the operator can act on.
struct SerialFailure {
    enum class Step {
        None,           // success, or a failure that only its code describes
        Open,           // the port was not there, not ours to use, or held
        ImpossibleRate, // Configure: a rate that the port cannot make
    };
    Step step = Step::None;
    std::string devicePath;  // Open: the path given
    PortJudgement judgement; // Open: why the port was refused, and who holds it or
                             // may use it
    int rate = 0;            // ImpossibleRate: the rate asked for,
    int runningRate = 0;     // and the one the port would really run at
};

class TBlockSerial {
public:
    static constexpr int ErrorAlreadyOwned = 9991; // "Port owned by other process"
    static constexpr int ErrorNotConnected = 9994; // "Instance not yet connected"

    TBlockSerial();
    ~TBlockSerial(); // closes the port if open
    TBlockSerial(const TBlockSerial&) = delete;
    TBlockSerial& operator=(const TBlockSerial&) = delete;

    // Lock-file handling around Open: on by default.
    bool LinuxLock = true;
    // Where lock files "LCK..<name>" live, named after the device node behind any
    // link; tests point this at a temporary directory.
    std::string LockDirectory = DefaultLockDirectory;
    // With LinuxLock: a lock file that is already there does not stop Open unless
    // its process still runs (then EBUSY; a zombie and this process's own id from
    // an earlier life do not count, see lock_file.h); it is left alone, and the
    // port is used without a lock file of ours.
    bool IgnoreForeignLock = false;
    // Keeps every other open of the port out while this object has it open
    // (TIOCEXCL); root is not kept out.
    bool Exclusive = false;

    // Opens the device for reading and writing without making it our controlling
    // terminal and without waiting for carrier, and takes an exclusive flock on
    // it: a port that another TBlockSerial has open is refused with EWOULDBLOCK,
    // untouched. Leaves the descriptor in blocking mode with DTR and RTS raised and
    // both queues flushed. The line settings and the driver's low-latency option
    // found here are put back by Close.
    void Open(const std::string& devicePath);

    // Raw 8-bit line settings. parity is one of 'N', 'O', 'E', 'M', 'S'; stopBits
    // is 0 (one), 1 (one and a half, taken as two) or 2 (two). Any positive rate is
    // applied exactly; a rate that the driver refuses or changes is an error
    // (EINVAL), and so is one that the port's UART would make more than 2 % off,
    // as far as the driver lets us tell (EINVAL with LastFailure naming both rates).
    // The other settings stay applied in either case.
    void Configure(int baudRate, int dataBits, char parity, int stopBits, bool softwareFlow,
                   bool hardwareFlow);

    // Longest time SendString waits for the line to take its bytes; negative: no
    // limit. A device that stops taking data (a USB adapter whose far end has
    // stalled, a pty nobody reads) would otherwise hold the caller for good.
    int SendTimeoutMs = -1;

    // Writes the bytes; returns how many were written. Running out of
    // SendTimeoutMs records ETIMEDOUT. The first send with a limit leaves the
    // descriptor in non-blocking mode until Close; Read still waits for data.
    std::size_t SendString(const std::string& data);

    // True once data can be read; false on time-out, on error, and when the other
    // end has hung up.
    bool WaitForData(int timeoutMs);

    // Bytes ready to be read now; 0 on error.
    int WaitingBytes();

    // Reads up to length bytes; returns how many were read.
    int Read(void* buffer, int length);

    // Waits at most maxWaitMs for output already written to leave the port.
    // Returns true when the output queue was empty in time.
    bool DrainOutput(int maxWaitMs);

    bool IsOpen() const { return fd_.valid(); }

    // Discards queued input and output (so close never waits for a drain), puts
    // back the line settings and the low-latency option that Open found if this
    // object changed them, lowers RTS and DTR, closes the device and deletes the
    // lock file that Open made. Never waits longer than CloseLimitMs for the
    // driver, whatever the device does.
    void Close();
    static constexpr int CloseLimitMs = 200;

    int LastError() const { return lastError_; }
    const std::string& LastErrorDescription() const { return lastErrorDescription_; }
    // Overwritten by every operation, like the code.
    const SerialFailure& LastFailure() const { return lastFailure_; }

    int Handle() const { return fd_.get(); }
    int Rate() const { return rate_; }

private:
    void SetError(int code);
    // The error of a failed open, with what stands between the operator and the port.
    void SetOpenError(int code, const std::string& devicePath);
    // Called after every call that succeeds, several times per received
    // chunk: with no error recorded there is nothing to clear (a code of 0
    // always goes with "OK" and no failure), and the description is not
    // assigned again.
    void ClearError() {
        if (lastError_ != 0)
            SetError(0);
    }
    // False when a lock file keeps us from the port; the error is recorded then.
    bool TakeLockFile(const std::string& devicePath);
    // Makes a freshly opened port ours: its flock, blocking mode, the exclusive
    // mark, what Open found, DTR and RTS, empty queues. 0 or the errno.
    int TakeOver(int fd);
    // The raw line settings with the frame's control flags; 0 or the errno.
    int WriteRawSettings(unsigned int control, bool softwareFlow);
    // Sets the rate and records whether the port really makes it.
    void ApplyRate(int baudRate);
    void PutBackWhatOpenFound(int fd);
    void SetNonBlocking(int fd);

    UniqueFd fd_;
    int rate_ = 0;
    int lastError_ = 0;
    std::string lastErrorDescription_ = "OK";
    SerialFailure lastFailure_;
    PortLockFile lockFile_;
    // Linux keeps a port's settings after the last close: what Open found there,
    // and whether this object has changed it since.
    LineSettings foundSettings_;
    bool settingsFound_ = false;
    bool settingsWritten_ = false;
    bool lowLatencySet_ = false;
    bool exclusiveSet_ = false;
    // Set once a limited send has switched the descriptor to non-blocking mode.
    bool nonBlocking_ = false;
};
