// The program's end of a line that an instrument (the simulator) serves: opened
// by path in raw mode, as the receive worker opens the port, and driven byte by
// byte by the test.
#pragma once

#include "unique_fd.h"

#include <string>

class ProgramEnd {
public:
    static constexpr int ReadTimeoutMs = 3000;

    explicit ProgramEnd(const std::string& path);

    bool IsOpen() const { return fd_.valid(); }
    int Fd() const { return fd_.get(); }

    bool Send(const std::string& bytes);

    // Reads until the bytes so far end with a control byte: one block and its
    // marker. Empty on time-out or hang-up.
    std::string ReadFrame(int timeoutMs = ReadTimeoutMs);

    // Whatever arrives within timeoutMs; with firstChunkOnly, returns as soon as
    // something has arrived.
    std::string ReadFor(int timeoutMs, bool firstChunkOnly = false);

    // Reads and echoes every control byte, as the worker does, until the line
    // is hung up or timeoutMs have passed. Returns everything read.
    std::string ReadAndEchoUntilHangUp(int timeoutMs, bool& hungUp);

    // Requests a download and echoes every block; returns the data bytes (the
    // header byte first), with "<time-out>" added when a block did not come.
    std::string Download();

    // The poll events of the last read.
    short LastEvents() const { return lastEvents_; }

private:
    UniqueFd fd_;
    short lastEvents_ = 0;
};
