#include "link_session.h"
#include "system_error_text.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The link's bytes, written here again rather than taken from the receiver's
// link_rule.h: the simulator is the instrument's side and the tests' independent
// model of the link, so a wrong byte in the receiver fails against it instead of
// being shared by both ends.
constexpr char Request = '1';
constexpr char BlockMarker = '^';
constexpr char EndMarker = '$';
// Port discovery hands every port it tries one zero byte; a pty that a link
// puts into its list receives it while the instrument waits for the request.
constexpr char ProbeByte = '\0';

// Every wait is cut into slices of this length so that a stop request is seen
// promptly.
constexpr int PollSliceMs = 20;

// "1 блок", "2 блока", "5 блоков": the noun's form for count, as Russian has it.
std::string Count(std::size_t count, const char* one, const char* few, const char* many) {
    const std::size_t lastTwo = count % 100;
    const std::size_t last = count % 10;
    const char* form = many;
    if (lastTwo < 11 || lastTwo > 14) {
        if (last == 1)
            form = one;
        else if (last >= 2 && last <= 4)
            form = few;
    }
    return std::to_string(count) + " " + form;
}

std::string StrayBytes(std::size_t count) {
    return Count(count, "лишний байт", "лишних байта", "лишних байт");
}

std::string DescribeByte(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    char text[16];
    if (value >= 0x20 && value < 0x7F)
        std::snprintf(text, sizeof text, "'%c' (0x%02X)", byte, value);
    else
        std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Puts the descriptor into non-blocking mode for one session, so that a write
// into a full pty buffer can not outlast a stop request.
class NonBlockingScope {
public:
    explicit NonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK))
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlockingScope() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK))
            fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd_;
    int flags_;
};

enum class ReadStatus { Data, Nothing, HungUp, Failed };

// A pty master whose slave is not open reports POLLHUP and reads fail with EIO;
// both count as a hang-up, which the callers treat according to the phase.
ReadStatus ReadSome(int fd, int timeoutMs, std::string& bytes, std::string& error) {
    bytes.clear();
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0) {
        if (errno == EINTR)
            return ReadStatus::Nothing;
        error = DescribeSystemError("poll", errno);
        return ReadStatus::Failed;
    }
    if (ready == 0)
        return ReadStatus::Nothing;
    if (!(entry.revents & POLLIN)) {
        if (entry.revents & POLLNVAL) {
            error = "дескриптор линии не открыт";
            return ReadStatus::Failed;
        }
        return ReadStatus::HungUp;
    }
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
        bytes.assign(buffer, static_cast<std::size_t>(count));
        return ReadStatus::Data;
    }
    if (count == 0 || errno == EIO)
        return ReadStatus::HungUp;
    if (errno == EAGAIN || errno == EINTR)
        return ReadStatus::Nothing;
    error = DescribeSystemError("read", errno);
    return ReadStatus::Failed;
}

// Sleeps in slices; false if stop was set meanwhile.
bool SleepUnlessStopped(int milliseconds, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(PollSliceMs)));
    }
    return false;
}

class Session {
public:
    Session(int fd, const SimulatorOptions& options, const std::atomic<bool>& stop)
        : fd_(fd), options_(options), stop_(stop) {}

    // input: bytes already read for this session by the one before it.
    SimulatorResult Run(std::string input) {
        NonBlockingScope nonBlocking(fd_);
        if (!AwaitRequest(std::move(input)))
            return result_;
        NoteRequest();
        if (options_.hangUpAfterBytes == 0)
            return HangUpNow();
        if (options_.neverAnswer)
            return KeepSilent();
        SendStream();
        return result_;
    }

    bool LineFailed() const { return lineFailed_; }

    // The bytes [start, start + length) of the stream into frame.
    void CutBlock(std::size_t start, std::size_t length, std::string& frame) const {
        frame.clear();
        if (length == 0)
            return;
        if (start == 0) {
            frame.push_back(static_cast<char>(options_.header));
            --length;
        } else {
            --start; // the payload's own offset
        }
        frame.append(options_.payload, start, length);
    }
    // Bytes read that belong to the next session.
    std::string TakeLeftover() { return std::move(leftover_); }

private:
    void NoteRequest() {
        result_.requestSeen = true;
        result_.requestAt = Clock::now();
        if (options_.onRequest)
            options_.onRequest();
    }

    // The stream is the header byte and the payload; each block is cut from
    // them as it goes out, so that nothing in proportion to the payload is done
    // between the request and the first byte. ok once every block has gone out
    // and come back as its echo.
    void SendStream() {
        const std::size_t streamSize = 1 + options_.payload.size();
        const std::size_t blockSize = std::max<std::size_t>(options_.blockSize, 1);
        const std::size_t blockCount = (streamSize + blockSize - 1) / blockSize;
        std::string frame;
        for (std::size_t block = 0; block < blockCount; ++block) {
            const std::size_t start = block * blockSize;
            if (!SendBlock(block, block + 1 == blockCount, start,
                           std::min(blockSize, streamSize - start), frame))
                return;
        }
        result_.ok = true;
    }

    // One block and its echo, after the pause and the silence the options ask
    // for; false once the session has ended before the next block.
    bool SendBlock(std::size_t block, bool last, std::size_t start, std::size_t length,
                   std::string& frame) {
        if (options_.silentAfterBlocks >= 0 &&
            block >= static_cast<std::size_t>(options_.silentAfterBlocks)) {
            KeepSilent();
            return false;
        }
        if (block > 0 && options_.delayMs > 0 && !SleepUnlessStopped(options_.delayMs, stop_)) {
            ReportStopped("в паузе перед блоком " + std::to_string(block + 1));
            return false;
        }
        if (!CheckNothingStrayArrived(block))
            return false;

        const char control = last && !options_.noEndMarker ? EndMarker : BlockMarker;
        CutBlock(start, length, frame);
        frame.push_back(control);
        bool hangUpAfterWrite = false;
        const std::size_t written = LengthBeforeHangUp(frame.size(), hangUpAfterWrite);
        if (!WriteAll(frame.data(), written))
            return false;
        if (written == frame.size())
            ++result_.blocksSent;
        if (hangUpAfterWrite) {
            HangUpNow();
            return false;
        }
        return AwaitEcho(control, block, last, Clock::now());
    }

    // How much of a frame of this length goes out before the hang-up point, and
    // whether the line is to be closed after it.
    std::size_t LengthBeforeHangUp(std::size_t length, bool& hangUp) const {
        hangUp = false;
        if (options_.hangUpAfterBytes < 0)
            return length;
        const auto remaining =
            static_cast<unsigned long long>(options_.hangUpAfterBytes) - result_.bytesSent;
        if (remaining > length)
            return length;
        hangUp = true;
        return static_cast<std::size_t>(remaining);
    }

    // What a wait for bytes ended with.
    enum class WaitEnd { Data, Stopped, TimedOut, HungUp, Failed };

    // Waits for the next bytes until deadline, in slices so that a stop is seen
    // promptly. A hang-up ends the wait, or, with waitOutHangUp, is waited out:
    // before a download nobody may have the other end open yet (a pty without a
    // keeper). A failure of the line is recorded before it is returned.
    WaitEnd ReadNext(std::string& bytes, Clock::time_point deadline, bool waitOutHangUp) {
        std::string error;
        for (;;) {
            if (stop_.load())
                return WaitEnd::Stopped;
            int sliceMs = PollSliceMs;
            if (deadline != Clock::time_point::max()) {
                const auto now = Clock::now();
                if (now >= deadline)
                    return WaitEnd::TimedOut;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() +
                    1;
                sliceMs = static_cast<int>(std::min<long long>(left, PollSliceMs));
            }
            switch (ReadSome(fd_, sliceMs, bytes, error)) {
            case ReadStatus::Nothing:
                continue;
            case ReadStatus::HungUp:
                if (!waitOutHangUp)
                    return WaitEnd::HungUp;
                std::this_thread::sleep_for(std::chrono::milliseconds(PollSliceMs));
                continue;
            case ReadStatus::Failed:
                FailLine(error);
                return WaitEnd::Failed;
            case ReadStatus::Data:
                return WaitEnd::Data;
            }
        }
    }

    // Bytes that came while nothing was awaited: the port search's probe bytes
    // apart, since every search of the desktop program sends one.
    void RecordStray(std::string_view bytes) {
        for (const char byte : bytes) {
            if (byte == ProbeByte)
                ++result_.probeBytes;
            else
                result_.unexpectedBytes += byte;
        }
    }

    bool AwaitRequest(std::string bytes) {
        for (;;) {
            const auto request = bytes.find(Request);
            if (request != std::string::npos) {
                RecordStray(std::string_view(bytes).substr(0, request));
                result_.unexpectedBytes += bytes.substr(request + 1);
                return true;
            }
            RecordStray(bytes);
            switch (ReadNext(bytes, Clock::time_point::max(), true)) {
            case WaitEnd::Data:
                continue;
            case WaitEnd::Stopped:
                ReportStopped("в ожидании запроса");
                return false;
            default: // the line failed: nothing else ends a wait without deadline that
                     // waits out hang-ups
                return false;
            }
        }
    }

    // The echo must be the control byte alone; the receiver sends at most one
    // byte per chunk it read, so anything more is a fault on its side. Only
    // after the last echo may the next download's request follow at once.
    bool AwaitEcho(char control, std::size_t block, bool last, Clock::time_point written) {
        const auto deadline = written + std::chrono::milliseconds(options_.echoTimeoutMs);
        const std::string blockNumber = std::to_string(block + 1);
        std::string bytes;
        switch (ReadNext(bytes, deadline, false)) {
        case WaitEnd::Data:
            break;
        case WaitEnd::Stopped:
            ReportStopped("в ожидании эха блока " + blockNumber);
            return false;
        case WaitEnd::TimedOut:
            result_.error = "нет эха " + std::to_string(options_.echoTimeoutMs) +
                            " мс после блока " + blockNumber;
            return false;
        case WaitEnd::HungUp:
            result_.error = "линия закрыта другой стороной в ожидании эха блока " + blockNumber;
            lineFailed_ = true;
            return false;
        case WaitEnd::Failed:
            return false;
        }
        const auto turnaround = Clock::now() - written;
        if (bytes[0] == Request)
            return StartOver(std::move(bytes), "вместо эха блока " + blockNumber);
        if (bytes[0] != control) {
            result_.error = "неверное эхо после блока " + blockNumber + ": " +
                            DescribeByte(bytes[0]) + " вместо " + DescribeByte(control);
            result_.unexpectedBytes += bytes;
            return false;
        }
        ++result_.echoesReceived;
        result_.echoTurnaroundUs.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(turnaround).count());
        if (bytes.size() > 1 && last && options_.loop) {
            leftover_ = bytes.substr(1);
            return true;
        }
        if (bytes.size() > 1 && bytes[1] == Request && !last)
            return StartOver(bytes.substr(1), "после эха блока " + blockNumber);
        if (bytes.size() > 1) {
            result_.unexpectedBytes += bytes.substr(1);
            result_.error = StrayBytes(bytes.size() - 1) + " после эха блока " + blockNumber;
            return false;
        }
        return true;
    }

    // A request where an echo was awaited: the receiver has given up on this
    // download (cancelled, or its time ran out) and asks for the data anew. In
    // loop mode the request opens the next session at once, so that a retry
    // right after a cancel is served; this download ends all the same,
    // incomplete. bytes starts with the request; where says where it came.
    bool StartOver(std::string bytes, const std::string& where) {
        result_.restarted = true;
        result_.error = "приёмник начал заново: запрос «1» " + where;
        if (options_.loop)
            leftover_ = std::move(bytes);
        else
            result_.unexpectedBytes += bytes;
        return false;
    }

    // Catches bytes that trail an echo in a later read, before they could be
    // taken for the next block's echo.
    bool CheckNothingStrayArrived(std::size_t block) {
        if (block == 0)
            return true;
        std::string bytes;
        std::string error;
        switch (ReadSome(fd_, 0, bytes, error)) {
        case ReadStatus::Data:
            if (bytes[0] == Request)
                return StartOver(std::move(bytes), "после эха блока " + std::to_string(block));
            result_.unexpectedBytes += bytes;
            result_.error = StrayBytes(bytes.size()) + " после эха блока " + std::to_string(block);
            return false;
        case ReadStatus::Failed:
            return FailLine(error);
        case ReadStatus::HungUp: // the echo wait that follows reports it
        case ReadStatus::Nothing:
            return true;
        }
        return true;
    }

    // Silence lasts until stop. In loop mode a new request ends it, since the
    // receiver has given up and starts the next download.
    SimulatorResult KeepSilent() {
        result_.wentSilent = true;
        std::string bytes;
        for (;;) {
            switch (ReadNext(bytes, Clock::time_point::max(), true)) {
            case WaitEnd::Data:
                break;
            case WaitEnd::Stopped:
                result_.stopped = true;
                result_.ok = true;
                return result_;
            default: // the line failed, as in AwaitRequest
                return result_;
            }
            const auto request = options_.loop ? bytes.find(Request) : std::string::npos;
            if (request == std::string::npos) {
                RecordStray(bytes);
                continue;
            }
            RecordStray(std::string_view(bytes).substr(0, request));
            leftover_ = bytes.substr(request);
            result_.nextRequestSeen = true;
            result_.ok = true;
            return result_;
        }
    }

    bool WriteAll(const char* data, std::size_t size) {
        while (size > 0) {
            if (stop_.load()) {
                ReportStopped("при передаче блока " + std::to_string(result_.blocksSent + 1));
                return false;
            }
            const ssize_t written = write(fd_, data, size);
            if (written > 0) {
                result_.bytesSent += static_cast<std::size_t>(written);
                data += written;
                size -= static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno == EAGAIN) {
                pollfd entry{fd_, POLLOUT, 0};
                poll(&entry, 1, PollSliceMs);
                continue;
            }
            return FailLine(DescribeSystemError("write", errno));
        }
        return true;
    }

    SimulatorResult HangUpNow() {
        result_.hangUpReached = true;
        result_.ok = true;
        return result_;
    }

    SimulatorResult ReportStopped(const std::string& when) {
        result_.stopped = true;
        result_.error = "остановлен " + when;
        return result_;
    }

    bool FailLine(const std::string& error) {
        result_.error = error;
        lineFailed_ = true;
        return false;
    }

    const int fd_;
    const SimulatorOptions& options_;
    const std::atomic<bool>& stop_;
    SimulatorResult result_;
    bool lineFailed_ = false;
    std::string leftover_;
};

} // namespace

std::string DescribeSystemError(const char* what, int error) {
    return std::string(what) + ": " + SystemErrorText(error);
}

std::string DescribeResult(const SimulatorResult& result) {
    std::string text = Count(result.blocksSent, "блок", "блока", "блоков") + " (" +
                       Count(result.bytesSent, "байт", "байта", "байт") + "), " +
                       Count(result.echoesReceived, "эхо-ответ", "эхо-ответа", "эхо-ответов");
    if (result.probeBytes > 0)
        text +=
            ", " +
            Count(result.probeBytes, "проверочный байт", "проверочных байта", "проверочных байт") +
            " поиска портов";
    if (!result.unexpectedBytes.empty())
        text += ", " + StrayBytes(result.unexpectedBytes.size());
    if (result.restarted)
        return text + ": прервана: " + result.error;
    if (!result.ok)
        return text + ": ошибка: " + result.error;
    if (result.hangUpReached)
        return text + ": линия закрыта, как задано";
    if (result.wentSilent)
        return text + (result.nextRequestSeen ? ": молчание до нового запроса"
                                              : ": молчание до остановки");
    return text + ": готово";
}

SimulatorResult RunInstrumentSession(int fd, const SimulatorOptions& options,
                                     const std::atomic<bool>& stop) {
    return Session(fd, options, stop).Run({});
}

SimulatorResult ServeInstrument(int fd, const SimulatorOptions& options,
                                const std::atomic<bool>& stop,
                                const std::function<void(const SimulatorResult&)>& onSession) {
    SimulatorResult last;
    bool reported = false;
    std::string input;
    for (;;) {
        Session session(fd, options, stop);
        SimulatorResult result = session.Run(std::move(input));
        input = session.TakeLeftover();
        if (result.requestSeen || !reported) {
            if (onSession)
                onSession(result);
            last = std::move(result);
            reported = true;
        }
        if (!options.loop || stop.load() || last.hangUpReached || session.LineFailed())
            return last;
    }
}
