// A condition variable whose timed waits run on CLOCK_MONOTONIC, waited on
// through pthread_cond_timedwait with the clock set on the condition itself.
//
// std::condition_variable measures the same clock, but libstdc++ waits through
// pthread_cond_clockwait, and a process whose clock is shifted by a preloaded
// library (libfaketime, as reproducibility checks run builds) then gets a
// deadline on the shifted clock that the kernel reads on the real one: the wait
// lasts for the shift, months, instead of its milliseconds. Such a library
// translates pthread_cond_timedwait's deadline, the call POSIX has for a
// condition on a clock of its own; with no such library both waits are the same.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

class MonotonicCondition {
public:
    MonotonicCondition() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        const int error = pthread_cond_init(&condition_, &attributes);
        pthread_condattr_destroy(&attributes);
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "pthread_cond_init");
    }
    MonotonicCondition(const MonotonicCondition&) = delete;
    MonotonicCondition& operator=(const MonotonicCondition&) = delete;
    ~MonotonicCondition() { pthread_cond_destroy(&condition_); }

    void NotifyAll() noexcept { pthread_cond_broadcast(&condition_); }

    // Waits, the lock held, until ready() or until the time is up; returns ready().
    template <class Ready>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Ready ready) {
        const timespec deadline = DeadlineAfter(limit);
        while (!ready()) {
            if (pthread_cond_timedwait(&condition_, lock.mutex()->native_handle(), &deadline) ==
                ETIMEDOUT)
                return ready();
        }
        return true;
    }

private:
    static timespec DeadlineAfter(std::chrono::milliseconds limit) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long count = limit.count() > 0 ? limit.count() : 0;
        const long long nanoseconds = now.tv_nsec + (count % 1000) * 1'000'000;
        timespec deadline{};
        deadline.tv_sec =
            now.tv_sec + static_cast<time_t>(count / 1000 + nanoseconds / 1'000'000'000);
        deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
        return deadline;
    }

    pthread_cond_t condition_;
};
