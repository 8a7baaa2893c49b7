// What one download is asked to do, and what it came to: the one object each
// owner (the main window, the reception window, the worker, the command-line
// tool) holds and hands on whole.
#pragma once

#include "defaults.h"
#include "link_rule.h"

#include <cstdint>
#include <string>

struct DownloadRequest {
    // Full device path of the serial port.
    std::string PortName = {};
    // Path of the instrument data file to write.
    std::string FileName = {};
    // Line speed in bit/s.
    std::int32_t Speed = 0;
    // Where the port's lock file goes while the download holds the port; tests
    // point this at a temporary directory.
    std::string LockDirectory = DefaultLockDirectory;
    // The wait for data, ReceiveTimeoutMs on the instrument's link; tests may
    // shorten it.
    int WaitTimeoutMs = ReceiveTimeoutMs;
};

struct DownloadResult {
    // The data file has been written and put in place.
    bool Succeeded = false;
    // The instrument sent its end marker: without it the data ended in silence
    // and may be incomplete.
    bool EndMarkerSeen = false;
    // What the replaced file did not keep of the old one, as the line that the
    // success message adds (NotKeptNote); empty when it kept everything or
    // nothing was saved.
    std::string NotKeptText = {};
};
