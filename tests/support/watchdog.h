// Aborts the process, saying which case hung, once a case outlives its deadline:
// a deadlock would otherwise show only as the test's time-out, with no clue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the next case: what names it in the message.
    void Arm(std::chrono::milliseconds limit, std::string what);

private:
    void Watch();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::string what_;
    std::thread thread_;
};
