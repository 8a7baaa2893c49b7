// The instrument on a pseudo-terminal: the pty, its path and link, and the thread
// that serves the link sessions on it.
#pragma once

#include "link_session.h"
#include "monotonic_condition.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An instrument on a pseudo-terminal. The program under test opens SlavePath();
// the instrument serves on the master from its own thread.
//
// It keeps a slave descriptor of its own open all its life, so that the master
// never sees a hang-up just because the program has not opened the slave yet or
// has closed it between downloads; nothing reads from that descriptor.
class PtyInstrument {
public:
    // Opens the pty; check IsOpen() and OpenError().
    PtyInstrument();
    // Stops the session thread, joins it, closes the pty and removes the link.
    ~PtyInstrument();
    PtyInstrument(const PtyInstrument&) = delete;
    PtyInstrument& operator=(const PtyInstrument&) = delete;

    bool IsOpen() const { return !slavePath_.empty(); }
    const std::string& OpenError() const { return openError_; }
    const std::string& SlavePath() const { return slavePath_; }
    // -1 once the line has been hung up.
    int MasterFd() const;

    // Makes a symbolic link at linkPath pointing at the slave, removed again by
    // the destructor. Refuses to replace anything that already exists there.
    // On failure errno tells why (EEXIST for something already there).
    bool CreateLink(const std::string& linkPath, std::string* error = nullptr);
    // Makes the slave that user's and group's, so that the user's programs may
    // open it although root made it; false with errno when that failed.
    bool GiveSlaveTo(uid_t user, gid_t group);
    const std::string& LinkPath() const { return linkPath_; }

    // Serves on its own thread: one session, or with options.loop until Stop().
    // onSession runs on that thread after each session (see ServeInstrument);
    // its owner then keeps what it needs, and Results() holds only the last
    // session, so that a loop serving without end needs no more memory for the
    // thousandth download than for the first. A second Start() first waits for
    // the previous run to end.
    void Start(SimulatorOptions options,
               std::function<void(const SimulatorResult&)> onSession = {});

    // True once the serving thread has ended (also before any Start()).
    bool Finished() const { return finished_.load(); }
    // Waits up to timeoutMs for the serving thread to end; true if it has.
    bool WaitFor(int timeoutMs);
    // Joins the serving thread and returns the last session's result.
    SimulatorResult Wait();
    // Every session reported so far (loop mode serves more than one); only the
    // last one when Start() was given onSession.
    std::vector<SimulatorResult> Results();
    // Waits up to timeoutMs until the sessions of this run have read count
    // requests in all; true if they have.
    bool AwaitRequests(std::size_t count, int timeoutMs);

    // Asks the serving thread to stop and joins it.
    void Stop();
    // Stops serving and closes the master (and the slave keeper): the program's
    // end sees a hang-up.
    void HangUp();

private:
    void Serve(SimulatorOptions options, std::function<void(const SimulatorResult&)> onSession);
    void LingerUntilSlaveHasRead();
    void CloseLine();

    mutable std::mutex mutex_; // guards the descriptors and the results
    UniqueFd master_;
    UniqueFd slaveKeeper_;
    std::string slavePath_;
    std::string openError_;
    std::string linkPath_;
    std::vector<SimulatorResult> results_;
    std::size_t requestsSeen_ = 0; // in this run

    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{true};
    MonotonicCondition finishedChanged_; // and requestsSeen_
    std::thread thread_;
};
