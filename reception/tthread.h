// A small thread class with synchronous calls into the owner's main thread.
//
// The worker's body runs on its own pthread. Synchronize() queues a callable for
// the main thread and blocks the worker until the main thread has run it; the
// main thread runs queued calls through CheckSynchronize(). Whenever a call is
// queued, the wake-up hook fires so that an event loop can schedule
// CheckSynchronize() promptly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <pthread.h>

class TThread {
public:
    static constexpr std::size_t DefaultStackSize = 4 * 1024 * 1024;

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Marks the thread terminated and, if the body still runs, waits for it while
    // running pending synchronous calls. Derived classes call WaitForFinish()
    // first in their own destructors, before their members go away.
    virtual ~TThread();

    // Lets a suspended thread run its body. Further calls do nothing.
    void Start();

    // Runs once on the main thread, through Synchronize, after the body has ended
    // however it ended. Set it before Start().
    std::function<void()> OnTerminate;

    bool Terminated() const { return terminated_.load(); }
    // True once the body has ended and OnTerminate (if any) has returned.
    bool Finished() const { return finished_.load(); }
    bool Started() const { return started_.load(); }
    // An exception that escaped the body, recorded rather than propagated.
    std::exception_ptr FatalException() const;

    // Runs the calls queued by workers, on the calling (main) thread. Waits up to
    // timeoutMs for one to arrive when none is pending. Returns true if it ran any.
    static bool CheckSynchronize(int timeoutMs = 0);

    // Called, from the worker's thread, each time a synchronous call is queued.
    static void SetWakeMainThread(std::function<void()> hook);

    // The thread whose CheckSynchronize() serves the calls; by default the thread
    // that first created a TThread.
    static void SetMainThread(pthread_t thread);
    static bool IsMainThread();

protected:
    TThread(bool createSuspended, std::size_t stackSize = DefaultStackSize);

    // The thread body.
    virtual void Execute() = 0;

    // Blocks the worker until the main thread has run call. An exception thrown by
    // call is rethrown here. On the main thread itself the call runs directly.
    void Synchronize(const std::function<void()>& call);

    // For the most derived constructor to call last: starts the thread unless it
    // was created suspended. The base cannot do it itself: while it is being
    // constructed, the body (Execute) is not there yet.
    void FinishConstruction();

    // Marks the thread terminated and waits, serving synchronous calls at least
    // every 100 ms, until the body and OnTerminate have finished. Idempotent.
    void WaitForFinish();

private:
    static void* ThreadEntry(void* self);
    void Run();

    const bool createSuspended_;
    const std::size_t stackSize_;
    pthread_t handle_{};
    bool joined_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex exceptionMutex_;
    std::exception_ptr fatalException_;
};

// Takes SIGINT, SIGTERM and SIGHUP, the signals that end a download, out of the
// calling thread's signal mask. A launcher may start the program with them
// blocked, and then no Ctrl+C, logout or closed terminal would reach it. Their
// disposition stays as it is: a signal ignored at the start (nohup) stays
// ignored. Call on the main thread at the start, before any worker exists, so
// that every thread started later inherits the mask.
void UnblockEndSignals();

// Has handler catch SIGINT, SIGTERM and SIGHUP, with interrupted system calls
// restarted. A signal that was ignored when the program started stays ignored:
// that is how nohup, or a shell starting a job in the background, asks for a
// run that outlives the terminal. handler must be async-signal-safe.
void CatchEndSignals(void (*handler)(int));
