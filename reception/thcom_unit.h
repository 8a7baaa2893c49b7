// The receive worker: one download from the instrument into a data file.
#pragma once

#include "defaults.h"
#include "link_rule.h"
#include "receive_buffer.h"
#include "tthread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

class TBlockSerial;
namespace datafile {
class LineList;
}

// The message of a file that cannot be saved: the save text, the path and the
// system's reason, one per line. The save dialog refuses such a file with it too.
std::string FormatSaveFailure(const std::string& fileName, const std::error_code& error);

class TComTh : public TThread {
public:
    explicit TComTh(bool CreateSuspended);
    ~TComTh() override;

    // Set by the owner before Start().
    int Speed = 0;
    std::string PortName;
    std::string FileName;

    std::atomic<bool> Succeeded{false};
    std::atomic<bool> Cancelled{false};
    std::atomic<std::int64_t> ReceivedBytes{0};
    // Read by the main thread only inside the synchronous call that shows it.
    std::string MessageText;

    // Shows a message to the operator; runs on the main thread and returns once
    // the operator has dismissed it. Set by the owner before Start().
    std::function<void(const std::string&)> OnShowMessage;

    // The wait for data, 5000 ms on the instrument's link; tests may shorten it.
    int WaitTimeoutMs = ReceiveTimeoutMs;
    // Where the port's lock file goes while the download holds the port; tests
    // point this at a temporary directory.
    std::string LockDirectory = DefaultLockDirectory;

    // May wait for the moment it takes the worker to put a written file in place,
    // so that Succeeded, read afterwards, is final whenever a file appears.
    void SetCancelled(bool value);
    std::string GetSizeText() const;

    // Maps a parity code to the letter the serial layer takes: 0 N, 1 O, 2 E,
    // 3 M, 4 S; anything else N.
    static char ParityChar(std::int32_t code);

protected:
    void Execute() override;

private:
    void OpenPort();
    void ClosePort();
    void ShowMessageText();
    void ShowSaveFailure(const std::system_error& error);
    // Frees what the download holds, then tells the operator memory ran out.
    void ShowOutOfMemory(ReceiveBuffer& receiveBuffer, datafile::LineList& lines);

    // Why the receive loop ended.
    enum class LoopEnd { EndMarker, Silence, Cancelled, LinkLost };
    LoopEnd ReceiveLoop(ReceiveBuffer& buffer, bool& nothingReceived);

    std::unique_ptr<TBlockSerial> Serial;
    // Orders a cancel against the replacement of the file (see SetCancelled).
    std::mutex commitMutex_;
};
