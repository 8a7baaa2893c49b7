// The receive worker: one download from the instrument into a data file.
#pragma once

#include "defaults.h"
#include "link_rule.h"
// The download's messages (FormatFailure, FormatSaveFailure, NoEndMarkerNote
// and the rest), for the owners that show them.
#include "operator_texts.h"
#include "receive_buffer.h"
#include "tthread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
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
    // The instrument sent its end marker. Set before Succeeded, so final
    // whenever Succeeded is true.
    std::atomic<bool> EndMarkerSeen{false};
    // What the replaced file did not keep of the old one, as the line that the
    // success message adds (NotKeptNote); empty when it kept everything. Written
    // before Succeeded is set: read it only once Succeeded reads true.
    std::string NotKeptText;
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
    // A probe on the download's steps, which only tests inject (through
    // WorkerProbe in thcom_unit_internal.h); empty in the programs.
    friend class WorkerProbe;
    enum class Step { Receive, Commit };
    std::function<void(Step)> StepHook;

    void OpenPort();
    void ClosePort();
    void ShowMessageText();
    // Has the main thread show text to the operator, and waits until it has.
    void Tell(const std::string& text);
    void TellCancel();
    void ShowSaveFailure(const std::system_error& error);
    // Frees what the download holds, then tells the operator memory ran out.
    void ShowOutOfMemory(ReceiveBuffer& receiveBuffer, datafile::LineList& lines);

    // The steps of a download, in the order Execute takes them. Each but the
    // last returns false once it has told the operator why the download ends.
    bool OpenAndConfigure();
    bool CheckTarget(ReceiveBuffer& receiveBuffer, datafile::LineList& lines);
    // What the request and the reception came to.
    enum class Reception { Data, NothingReceived, LinkLost, OutOfMemory, Failed };
    struct ReceptionOutcome {
        Reception end;
        std::exception_ptr failure = {}; // for Failed: what was thrown
    };
    ReceptionOutcome RequestAndReceive(ReceiveBuffer& receiveBuffer);
    // Tells the operator about a reception that brought no data, then checks
    // and converts the data into lines.
    bool JudgeReception(const ReceptionOutcome& reception, ReceiveBuffer& receiveBuffer,
                        datafile::LineList& lines);
    // Writes the file and puts it in place unless a cancel has come by then.
    void Commit(ReceiveBuffer& receiveBuffer, datafile::LineList& lines);

    // Why the receive loop ended.
    enum class LoopEnd { EndMarker, Silence, Cancelled, LinkLost };
    LoopEnd ReceiveLoop(ReceiveBuffer& buffer, bool& nothingReceived);

    std::unique_ptr<TBlockSerial> Serial;
    // Orders a cancel against the replacement of the file (see SetCancelled).
    std::mutex commitMutex_;
    // The cancel message has been shown in this run (the worker's thread only).
    bool cancelTold_ = false;
};
