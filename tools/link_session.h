// One download as the instrument serves it on its side of the serial link.
//
// The instrument waits for the request "1", then sends the header byte and the
// payload in blocks. Every block but the last ends with "^", the last with "$";
// after each control byte the instrument sends nothing until that byte has come
// back as the echo.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimulatorOptions {
    // First byte of the stream: 0..250 when the speeds match, 251..255 when not.
    std::uint8_t header = 0;
    // Sent verbatim after the header byte (a "^" or "$" inside it is not escaped).
    std::string payload;
    // Data bytes per block, header included; at least 1.
    std::size_t blockSize = 1024;
    // Pause after each echo before the next block.
    int delayMs = 0;
    // After this many blocks (and their echoes) send nothing more; -1: never.
    long silentAfterBlocks = -1;
    // Once this many bytes (data and control) are written, the line is closed;
    // -1: never. 0 closes it right after the request.
    long long hangUpAfterBytes = -1;
    // Read the request, then stay silent.
    bool neverAnswer = false;
    // End the last block with "^" too, so the receiver ends on silence.
    bool noEndMarker = false;
    // How long to wait for each echo before giving up.
    int echoTimeoutMs = 10000;
    // Serve one download after another (ServeInstrument, PtyInstrument).
    bool loop = false;
    // Runs on the serving thread as soon as a session has read its request.
    std::function<void()> onRequest = {};
};

struct SimulatorResult {
    // The session did what the options asked, every echo right.
    bool ok = false;
    std::string error;
    bool requestSeen = false;
    // When the request was read (steady clock), for throughput figures.
    std::chrono::steady_clock::time_point requestAt{};
    std::size_t blocksSent = 0;
    // Data and control bytes written.
    std::size_t bytesSent = 0;
    std::size_t echoesReceived = 0;
    // For each echo: from the return of the write that ended with the control
    // byte to the return of the read that delivered the echo.
    std::vector<std::int64_t> echoTurnaroundUs;
    // Bytes that were neither the request nor an awaited echo: before the
    // request, or while the instrument kept silent; the port search's zero
    // bytes apart, in probeBytes.
    std::string unexpectedBytes;
    std::size_t probeBytes = 0;
    // The session went silent (never-answer or silent-after) and stayed so.
    bool wentSilent = false;
    // The hang-up point was reached. RunInstrumentSession leaves the closing to
    // the owner of the descriptor, which must close the line now.
    bool hangUpReached = false;
    // The stop flag ended the session.
    bool stopped = false;
    // In loop mode a new request "1" ended a silent session; the next session
    // starts with the request already read.
    bool nextRequestSeen = false;
    // A request came where an echo was awaited: the receiver started over. In
    // loop mode the next session starts with that request.
    bool restarted = false;
};

// One line for a technician: "3 блока (2051 байт), 3 эхо-ответа: готово".
std::string DescribeResult(const SimulatorResult& result);

// Serves one download on fd (a pty master or an open serial device), from the
// wait for the request to the last echo. Returns within about 20 ms once stop
// is set. The descriptor is switched to non-blocking mode for the session and
// switched back afterwards; it is never closed here.
SimulatorResult RunInstrumentSession(int fd, const SimulatorOptions& options,
                                     const std::atomic<bool>& stop);

// Runs sessions on fd: one, or with options.loop one after another until stop,
// a hang-up point, or a failure of the line itself. onSession (may be empty)
// sees every session in which a request arrived, and the first one even without
// it. A request that follows the last echo in the same read, that ends a
// silent session, or that comes where an echo was awaited (the receiver started
// over), opens the next session. Returns the last session reported.
SimulatorResult ServeInstrument(int fd, const SimulatorOptions& options,
                                const std::atomic<bool>& stop,
                                const std::function<void(const SimulatorResult&)>& onSession);

// "what: the system's text for error", as the simulator reports a failed call.
std::string DescribeSystemError(const char* what, int error);
