// The receive worker: one download from the instrument into a data file.
#pragma once

#include "download.h"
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

    // Port, file, speed, lock folder and wait; set by the owner before Start().
    // The worker's PortName, FileName and Speed are Request's.
    DownloadRequest Request;

    std::atomic<bool> Succeeded{false};
    std::atomic<bool> Cancelled{false};
    std::atomic<std::int64_t> ReceivedBytes{0};
    // Read by the main thread only inside the synchronous call that shows it.
    std::string MessageText;

    // Shows a message to the operator; runs on the main thread and returns once
    // the operator has dismissed it. Set by the owner before Start().
    std::function<void(const std::string&)> OnShowMessage;

    // May wait for the moment it takes the worker to put a written file in place,
    // so that Succeeded, read afterwards, is final whenever a file appears.
    void SetCancelled(bool value);
    std::string GetSizeText() const;
    // What the download came to. Its Succeeded is final once SetCancelled(true)
    // has returned; its NotKeptText is only filled in when Succeeded is true.
    DownloadResult Result() const;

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
    void ShowSaveFailure(const std::system_error& error);
    // Frees what the download holds, then tells the operator memory ran out.
    void ShowOutOfMemory(ReceiveBuffer& receiveBuffer, datafile::LineList& lines);

    // How a download ended once the instrument had been asked for its data.
    enum class DownloadEnd {
        // Data came; their check and the save are still to come.
        DataReceived,
        // The file is in place.
        Saved,
        // The operator's cancel came before the file was put in place.
        Cancelled,
        // Silence from the request on.
        NothingReceived,
        // The port hung up: what came is a fragment of unknown length.
        LinkLost,
        // The data failed their check, or only control bytes came.
        SpeedMismatch,
        OutOfMemory,
        // Something else was thrown; failure holds it.
        Failed,
        // Writing or replacing the file failed; failure holds the system_error,
        // whose own type may say what became of the old file.
        SaveFailed,
    };
    struct DownloadOutcome {
        DownloadEnd end = DownloadEnd::DataReceived;
        // The cancel was noticed after a chunk, which was still stored and
        // echoed: told before whatever else the download ended with.
        bool cancelled = false;
        bool endMarkerSeen = false;
        std::exception_ptr failure = {};
    };

    // The steps of a download, in the order Execute takes them. The first two
    // return false once they have told the operator why the download ends; the
    // rest carry the outcome on, and TellOutcome tells it.
    bool OpenAndConfigure();
    bool CheckTarget(ReceiveBuffer& receiveBuffer, datafile::LineList& lines);
    DownloadOutcome RequestAndReceive(ReceiveBuffer& receiveBuffer);
    // How the reception ended: DataReceived once data came and the end marker,
    // a silence or the cancel (noted in outcome, with the end marker) ended it.
    DownloadEnd ReceiveLoop(ReceiveBuffer& buffer, DownloadOutcome& outcome);
    // Leaves outcome.end at DataReceived when the data passed their check.
    void CheckData(DownloadOutcome& outcome, ReceiveBuffer& receiveBuffer,
                   datafile::LineList& lines);
    // Writes the file and puts it in place unless a cancel has come by then.
    void Commit(DownloadOutcome& outcome, datafile::LineList& lines);
    void TellOutcome(const DownloadOutcome& outcome, ReceiveBuffer& receiveBuffer,
                     datafile::LineList& lines);

    std::unique_ptr<TBlockSerial> Serial;
    // Orders a cancel against the replacement of the file (see SetCancelled).
    std::mutex commitMutex_;
    // The parts of Result() that Succeeded does not say. The end marker is set
    // before Succeeded; notKeptText_ is written before Succeeded is set and read
    // only once it reads true.
    std::atomic<bool> endMarkerSeen_{false};
    std::string notKeptText_;
};
