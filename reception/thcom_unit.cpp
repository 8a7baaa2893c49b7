#include "thcom_unit.h"

#include "blockserial.h"
#include "datafile.h"
#include "operator_texts.h"
#include "size_text.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace {

// The parity code that ParityChar turns into 'N': the instrument's frame has no
// parity bit.
constexpr std::int32_t ParityCodeNone = 0;

// How long the last echo may take to leave the port before close discards
// what is still queued: ten byte-times at the line's rate (a byte is ten bits
// on the wire), and never less than 100 ms. A USB port counts the echo as
// queued until the device has taken it, a matter of a few 1 ms frames that a
// loaded machine stretches, and on newer kernels the flush at close cancels a
// transfer still in flight. The drain ends as soon as the queue is empty, so
// the floor costs only a device that has stopped taking data.
int EchoDrainTimeMs(int rate) {
    constexpr int FloorMs = 100;
    if (rate <= 0)
        return FloorMs;
    return std::max(FloorMs, 10 * 10 * 1000 / rate + 1);
}

// What the receive loop readies in the buffer after each chunk: several times
// the most that one read of a serial port or pty returns.
constexpr std::size_t ChunkRoom = 64 * 1024;

} // namespace

TComTh::TComTh(bool CreateSuspended) : TThread(CreateSuspended) {
    Cancelled = false;
    Succeeded = false;
    ReceivedBytes = 0;
    FinishConstruction();
}

TComTh::~TComTh() {
    WaitForFinish();
    ClosePort();
}

void TComTh::SetCancelled(bool value) {
    // Taken so that a cancel either comes before the file is replaced, and
    // prevents it, or waits until the replacement and Succeeded are both done:
    // an owner that reads Succeeded after this call never misses a file that
    // appears later.
    std::lock_guard lock(commitMutex_);
    if (Cancelled.load() != value)
        Cancelled = value;
}

std::string TComTh::GetSizeText() const {
    return FormatSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ReceivedBytes.load())));
}

DownloadResult TComTh::Result() const {
    DownloadResult result;
    result.Succeeded = Succeeded;
    result.EndMarkerSeen = endMarkerSeen_;
    if (result.Succeeded)
        result.NotKeptText = notKeptText_;
    return result;
}

char TComTh::ParityChar(std::int32_t code) {
    switch (code) {
    case 1:
        return 'O';
    case 2:
        return 'E';
    case 3:
        return 'M';
    case 4:
        return 'S';
    default:
        return 'N';
    }
}

void TComTh::OpenPort() {
    Serial = std::make_unique<TBlockSerial>();
    // A download holds its port: the lock file tells other programs, the flock
    // that the serial layer takes refuses a second download and another
    // instance's probe, and the exclusive mode keeps out programs that look at
    // neither. A lock file left behind must not block the operator, though: one
    // that is already there is left alone.
    Serial->LinuxLock = true;
    Serial->IgnoreForeignLock = true;
    Serial->LockDirectory = Request.LockDirectory;
    Serial->Exclusive = true;
    // An instrument that stops taking its echoes must not hold the worker for
    // longer than a silent one would; a cancel is then seen after the send.
    Serial->SendTimeoutMs = Request.WaitTimeoutMs;
}

void TComTh::ClosePort() {
    if (!Serial)
        return;
    if (Serial->IsOpen()) {
        // The instrument waits for its last control byte to come back; give the
        // echo time to leave before close throws away unsent output.
        Serial->DrainOutput(EchoDrainTimeMs(Serial->Rate()));
        Serial->Close();
    }
    Serial.reset();
}

void TComTh::ShowMessageText() {
    Synchronize([this] {
        if (OnShowMessage)
            OnShowMessage(MessageText);
    });
}

void TComTh::Tell(const std::string& text) {
    MessageText = text;
    ShowMessageText();
}

void TComTh::Execute() {
    ReceiveBuffer receiveBuffer;
    datafile::LineList lines;
    struct PortCloser {
        TComTh* worker;
        ~PortCloser() { worker->ClosePort(); }
    } portCloser{this};

    if (!OpenAndConfigure())
        return; // the port closer releases the port
    if (!CheckTarget(receiveBuffer, lines))
        return;
    DownloadOutcome outcome = RequestAndReceive(receiveBuffer);
    endMarkerSeen_ = outcome.endMarkerSeen;
    // Checked even after a cancel: a wrong speed is still told, after the cancel box.
    if (outcome.end == DownloadEnd::DataReceived)
        CheckData(outcome, receiveBuffer, lines);
    if (outcome.end == DownloadEnd::DataReceived && (outcome.cancelled || Cancelled)) {
        outcome.cancelled = true;
        outcome.end = DownloadEnd::Cancelled;
    }
    if (outcome.end == DownloadEnd::DataReceived)
        Commit(outcome, lines);
    TellOutcome(outcome, receiveBuffer, lines);
}

bool TComTh::OpenAndConfigure() {
    ClosePort();
    OpenPort();
    Serial->Open(Request.PortName);
    const int openError = Serial->LastError();
    const std::string openErrorText = DescribeSerialError(*Serial);
    Serial->Configure(Request.Speed, 8, ParityChar(ParityCodeNone), 0, false, false);
    if (Serial->LastError() == 0)
        return true;
    // A failed open leaves configure with nothing but a bad descriptor to
    // report; the open's own error tells the operator the real cause.
    Tell(openError != 0 ? FormatPortError(openErrorText, openError)
                        : FormatPortError(DescribeSerialError(*Serial), Serial->LastError()));
    return false;
}

bool TComTh::CheckTarget(ReceiveBuffer& receiveBuffer, datafile::LineList& lines) {
    // A folder that cannot take the file would otherwise cost the operator the
    // whole transfer: find out now, before the instrument is asked for anything.
    try {
        datafile::CheckReplaceable(Request.FileName);
        return true;
    } catch (const std::system_error& error) {
        ShowSaveFailure(error);
    } catch (const std::bad_alloc&) {
        ShowOutOfMemory(receiveBuffer, lines);
    }
    return false;
}

TComTh::DownloadOutcome TComTh::RequestAndReceive(ReceiveBuffer& receiveBuffer) {
    DownloadOutcome outcome;
    try {
        // The first segment's memory is faulted in before the instrument is
        // asked for anything, not while it waits for an echo.
        receiveBuffer.Prepare(ChunkRoom);
        Serial->SendString(std::string(1, RequestByte));
        outcome.end = ReceiveLoop(receiveBuffer, outcome);
    } catch (const std::bad_alloc&) {
        outcome.end = DownloadEnd::OutOfMemory;
    } catch (...) {
        // Whatever the buffer holds after a failure here is not the
        // instrument's data: nothing is written rather than a partial file.
        outcome.end = DownloadEnd::Failed;
        outcome.failure = std::current_exception();
    }
    return outcome;
}

void TComTh::CheckData(DownloadOutcome& outcome, ReceiveBuffer& receiveBuffer,
                       datafile::LineList& lines) {
    try {
        // An empty buffer means only control bytes came, not even the header
        // byte: line noise at another speed, most likely, and nothing that
        // could be the data. An empty file in place of the operator's would be
        // a loss reported as a success.
        if (receiveBuffer.empty() || !datafile::CheckAndConvert(receiveBuffer, lines))
            outcome.end = DownloadEnd::SpeedMismatch;
    } catch (const std::bad_alloc&) {
        outcome.end = DownloadEnd::OutOfMemory;
    } catch (...) {
        // As for a failed reception: the line list is no data to write.
        outcome.end = DownloadEnd::Failed;
        outcome.failure = std::current_exception();
    }
}

void TComTh::Commit(DownloadOutcome& outcome, datafile::LineList& lines) {
    if (StepHook)
        StepHook(Step::Commit);
    try {
        // Writing a large file takes a while, and a cancel may come meanwhile; the
        // file is only put in place if none has come by then.
        datafile::PreparedFile prepared(lines, Request.FileName);
        // Worded before the lock: nothing that may fail comes between the
        // replacement and Succeeded.
        std::string notKeptText = NotKeptNote(prepared.NotKeptOfTheOldFile());
        {
            std::lock_guard lock(commitMutex_);
            if (Cancelled) {
                // Told by TellOutcome, outside the lock, which the main thread
                // may be waiting for in SetCancelled.
                outcome.cancelled = true;
                outcome.end = DownloadEnd::Cancelled;
                return;
            }
            prepared.Replace();
            notKeptText_ = std::move(notKeptText);
            Succeeded = true;
        }
        outcome.end = DownloadEnd::Saved;
        prepared.SyncDirectory();
    } catch (const std::system_error&) {
        outcome.end = DownloadEnd::SaveFailed;
        outcome.failure = std::current_exception();
    } catch (const std::bad_alloc&) {
        outcome.end = DownloadEnd::OutOfMemory;
    }
}

void TComTh::TellOutcome(const DownloadOutcome& outcome, ReceiveBuffer& receiveBuffer,
                         datafile::LineList& lines) {
    if (outcome.end == DownloadEnd::OutOfMemory) {
        // What the download holds goes first, so that the messages and the
        // window that shows them find memory again.
        receiveBuffer.Clear();
        lines.Clear();
    }
    // A cancel that stops the download is told once, and first.
    if (outcome.cancelled)
        Tell(CancelMessage());
    switch (outcome.end) {
    case DownloadEnd::DataReceived: // never the end: Commit moves on from it
    case DownloadEnd::Saved:
    case DownloadEnd::Cancelled:
        return;
    case DownloadEnd::NothingReceived:
        Tell(FormatTimeOutMessage(Request.WaitTimeoutMs));
        return;
    case DownloadEnd::LinkLost:
        // Whatever arrived before is a fragment of unknown length; it has not
        // replaced the operator's file.
        Tell(LinkLostMessage());
        return;
    case DownloadEnd::SpeedMismatch:
        Tell(SpeedMismatchMessage());
        return;
    case DownloadEnd::OutOfMemory:
        Tell(OutOfMemoryMessage());
        return;
    case DownloadEnd::Failed:
        Tell(FormatFailure(outcome.failure));
        return;
    case DownloadEnd::SaveFailed:
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const std::system_error& error) {
            ShowSaveFailure(error);
        }
        return;
    }
}

void TComTh::ShowSaveFailure(const std::system_error& error) {
    Tell(FormatSaveFailure(Request.FileName, error));
}

void TComTh::ShowOutOfMemory(ReceiveBuffer& receiveBuffer, datafile::LineList& lines) {
    // What the download holds goes first, so that the message itself and the
    // window that shows it find memory again.
    receiveBuffer.Clear();
    lines.Clear();
    Tell(OutOfMemoryMessage());
}

TComTh::DownloadEnd TComTh::ReceiveLoop(ReceiveBuffer& buffer, DownloadOutcome& outcome) {
    std::vector<std::uint8_t> chunk;
    bool anyChunk = false;
    for (;;) {
        // Only a time-out is silence. A wait that fails otherwise has seen the port
        // hang up: the adapter was pulled out or the far end closed the line.
        if (!Serial->WaitForData(Request.WaitTimeoutMs)) {
            if (Serial->LastError() != ETIMEDOUT)
                return DownloadEnd::LinkLost;
            return anyChunk ? DownloadEnd::DataReceived : DownloadEnd::NothingReceived;
        }
        anyChunk = true;
        const int waiting = Serial->WaitingBytes();
        // Grown, never shrunk: the bytes are read over, not cleared first.
        if (chunk.size() < static_cast<std::size_t>(std::max(0, waiting)))
            chunk.resize(static_cast<std::size_t>(waiting));
        const int read = waiting > 0 ? Serial->Read(chunk.data(), waiting) : 0;
        // Bytes that were counted but that no read delivers: the line went down
        // under the read.
        const bool linkLost = waiting > 0 && read <= 0 && Serial->LastError() != 0;
        // One scan finds the data, and they go into the buffer in one piece. The
        // instrument waits for the echo from here on: nothing until it goes out
        // costs more than the chunk itself (the buffer grows without moving
        // what it holds, and its room was readied after the last chunk).
        const ChunkParts parts =
            SplitChunk(chunk.data(), static_cast<std::size_t>(std::max(0, read)));
        buffer.Append(chunk.data(), parts.dataSize);
        ReceivedBytes = static_cast<std::int64_t>(buffer.size());
        if (parts.endMarker)
            outcome.endMarkerSeen = true;
        if (StepHook)
            StepHook(Step::Receive);
        if (parts.control != 0)
            Serial->SendString(std::string(1, parts.control));
        if (Cancelled) {
            outcome.cancelled = true;
            return linkLost ? DownloadEnd::LinkLost : DownloadEnd::DataReceived;
        }
        if (linkLost)
            return DownloadEnd::LinkLost;
        if (outcome.endMarkerSeen)
            return DownloadEnd::DataReceived;
        // While the instrument sends on, the room for what comes next is readied.
        buffer.Prepare(ChunkRoom);
    }
}
