#include "tthread.h"

#include "monotonic_condition.h"

#include <chrono>
#include <deque>
#include <signal.h>
#include <system_error>

namespace {

// One synchronous call waiting for, or being run by, the main thread.
struct PendingCall {
    const std::function<void()>* call;
    std::exception_ptr error;
    bool done = false;
};

// Made once and never destroyed: the process may end by exit() while a worker
// still waits here for the main thread (Xlib exits when the display has gone,
// also under a message box of the worker's), and destroying a condition
// variable that a thread waits on blocks the exit for ever.
std::mutex& queueMutex = *new std::mutex;
// The main thread's waits for it time out: on the monotonic clock, whatever a
// preloaded library makes of the time of day.
MonotonicCondition& callQueued = *new MonotonicCondition; // a call was queued, or a worker finished
std::condition_variable& callDone = *new std::condition_variable;
std::deque<PendingCall*>& pendingCalls = *new std::deque<PendingCall*>;
std::function<void()>& wakeMainThread = *new std::function<void()>;
pthread_t mainThread{};
bool mainThreadSet = false;

// Runs queued calls one at a time until none is left. A call may itself run a
// nested event loop that calls back in here; taking one call at a time keeps
// each call run exactly once.
bool RunPendingCalls() {
    bool ranAny = false;
    for (;;) {
        PendingCall* pending;
        {
            std::lock_guard lock(queueMutex);
            if (pendingCalls.empty())
                return ranAny;
            pending = pendingCalls.front();
            pendingCalls.pop_front();
        }
        std::exception_ptr error;
        try {
            (*pending->call)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // Moved, not copied: the worker then holds the only reference and
            // frees the exception itself, after it has used it.
            std::lock_guard lock(queueMutex);
            pending->error = std::move(error);
            pending->done = true;
        }
        callDone.notify_all();
        ranAny = true;
    }
}

} // namespace

TThread::TThread(bool createSuspended, std::size_t stackSize)
    : createSuspended_(createSuspended), stackSize_(stackSize) {
    std::lock_guard lock(queueMutex);
    if (!mainThreadSet) {
        mainThread = pthread_self();
        mainThreadSet = true;
    }
}

TThread::~TThread() {
    WaitForFinish();
}

void TThread::FinishConstruction() {
    if (!createSuspended_)
        Start();
}

void TThread::Start() {
    if (started_.exchange(true))
        return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize_);
    int error = pthread_create(&handle_, &attributes, &TThread::ThreadEntry, this);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        started_ = false;
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
}

void* TThread::ThreadEntry(void* self) {
    static_cast<TThread*>(self)->Run();
    return nullptr;
}

void TThread::Run() {
    try {
        Execute();
    } catch (...) {
        std::lock_guard lock(exceptionMutex_);
        fatalException_ = std::current_exception();
    }
    if (OnTerminate) {
        try {
            Synchronize(OnTerminate);
        } catch (...) {
            std::lock_guard lock(exceptionMutex_);
            if (!fatalException_)
                fatalException_ = std::current_exception();
        }
    }
    {
        // Set under the queue's lock so that a main thread waiting in
        // WaitForFinish() cannot miss the wake-up.
        std::lock_guard lock(queueMutex);
        finished_ = true;
    }
    callQueued.NotifyAll();
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard lock(exceptionMutex_);
    return fatalException_;
}

void TThread::Synchronize(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    PendingCall pending{&call, nullptr, false};
    std::function<void()> wake;
    {
        std::lock_guard lock(queueMutex);
        pendingCalls.push_back(&pending);
        wake = wakeMainThread;
    }
    callQueued.NotifyAll();
    if (wake)
        wake();
    std::unique_lock lock(queueMutex);
    callDone.wait(lock, [&] { return pending.done; });
    if (pending.error)
        std::rethrow_exception(pending.error);
}

bool TThread::CheckSynchronize(int timeoutMs) {
    if (!IsMainThread())
        return false;
    if (timeoutMs > 0) {
        std::unique_lock lock(queueMutex);
        callQueued.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                           [] { return !pendingCalls.empty(); });
    }
    return RunPendingCalls();
}

void TThread::SetWakeMainThread(std::function<void()> hook) {
    std::lock_guard lock(queueMutex);
    wakeMainThread = std::move(hook);
}

void TThread::SetMainThread(pthread_t thread) {
    std::lock_guard lock(queueMutex);
    mainThread = thread;
    mainThreadSet = true;
}

bool TThread::IsMainThread() {
    std::lock_guard lock(queueMutex);
    return mainThreadSet && pthread_equal(mainThread, pthread_self());
}

void TThread::WaitForFinish() {
    terminated_ = true;
    if (!started_ || joined_)
        return;
    if (pthread_equal(handle_, pthread_self()))
        return; // a thread cannot wait for itself
    if (IsMainThread()) {
        // The worker may be blocked in Synchronize(), waiting for us: keep serving
        // its calls, looking for them at least every 100 ms, until it is done.
        for (;;) {
            {
                std::unique_lock lock(queueMutex);
                callQueued.WaitFor(lock, std::chrono::milliseconds(100),
                                   [this] { return !pendingCalls.empty() || finished_; });
            }
            RunPendingCalls();
            if (finished_)
                break;
        }
    }
    pthread_join(handle_, nullptr);
    joined_ = true;
}

void UnblockEndSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void CatchEndSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signalNumber, &action, nullptr);
    }
}
