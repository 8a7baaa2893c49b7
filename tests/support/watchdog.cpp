/*
 * A thread sleeps until the current deadline and aborts the process once it has passed. Arm moves
 * the deadline under the mutex and wakes the thread to wait anew; the destructor stops and joins
 * it.
 */
#include "watchdog.h"

#include <cstdio>
#include <cstdlib>

Watchdog::Watchdog() : thread_([this] { Watch(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Watchdog::Arm(std::chrono::milliseconds limit, std::string what) {
    {
        std::lock_guard lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + limit;
        what_ = std::move(what);
    }
    changed_.notify_all();
}

void Watchdog::Watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        changed_.wait_until(lock, deadline_);
        // A wake-up before the deadline, from Arm or spurious, just waits again.
        if (!stop_ && std::chrono::steady_clock::now() >= deadline_) {
            std::fprintf(stderr, "hung: %s\n", what_.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }
}
