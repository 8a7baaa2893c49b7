// One download by the receive worker, run the way the reception window runs it:
// created suspended, started, its synchronous calls served by the calling
// thread (which becomes the main thread), destroyed at the end. Uses no test
// assertions, so that a forked child or a benchmark can run it too.
#pragma once

#include "thcom_unit.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

struct WorkerRun {
    std::string port;
    std::string file;
    int timeoutMs = 2000;
    // Runs on the main thread every few milliseconds while the body runs.
    std::function<void(TComTh&)> onTick = {};
    // Once the body has run this long, rescue (if set) is called to unstick it.
    std::chrono::milliseconds limit = std::chrono::seconds(20);
    std::function<void()> rescue = {};
    int speed = 115200;
    // Runs on the main thread before the worker starts (a test hook, say).
    std::function<void(TComTh&)> prepare = {};
};

struct WorkerOutcome {
    std::vector<std::string> messages;
    bool succeeded = false;
    std::int64_t receivedBytes = 0;
    // The status line's size text once the body has ended.
    std::string sizeText;
    int terminations = 0;
    std::chrono::milliseconds duration{};
    bool overran = false; // the body outlived WorkerRun::limit
    bool endMarkerSeen = false;
    // What the replaced file did not keep, as the success message adds it; read
    // only after a success, as the owners read it.
    std::string notKeptText;
    // What escaped the body, as the reception window would show it; empty: nothing.
    std::string fatalMessage;
};

// Lock files go to TestLockDirectory.
WorkerOutcome RunWorker(const WorkerRun& run);
