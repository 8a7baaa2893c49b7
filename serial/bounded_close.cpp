#include "bounded_close.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// A real-time signal that nothing else in the program uses.
int CloseSignal() {
    return SIGRTMIN + 3;
}

void Interrupt(int) {}

// Once per process. Without SA_RESTART, so that the interrupted wait is not
// taken up again.
bool InstallHandler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = Interrupt;
        sigemptyset(&action.sa_mask);
        installed = ::sigaction(CloseSignal(), &action, nullptr) == 0;
    });
    return installed;
}

} // namespace

int CloseWithin(int fd, std::chrono::milliseconds bound) {
    if (fd < 0)
        return EBADF;
    // A timer that signals this thread, not the process: another thread taking the
    // signal would leave the close asleep.
    timer_t timer{};
    bool armed = false;
    sigset_t only{};
    sigset_t previous{};
    sigemptyset(&only);
    sigaddset(&only, CloseSignal());
    bool unblocked = false;
    if (InstallHandler()) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = CloseSignal();
#ifdef sigev_notify_thread_id
        event.sigev_notify_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
#else
        event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
#endif
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
            itimerspec when{};
            when.it_value.tv_sec = seconds.count();
            when.it_value.tv_nsec = std::chrono::nanoseconds(bound - seconds).count();
            if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
                when.it_value.tv_nsec = 1;
            unblocked = ::pthread_sigmask(SIG_UNBLOCK, &only, &previous) == 0;
            armed = ::timer_settime(timer, 0, &when, nullptr) == 0;
            if (!armed)
                ::timer_delete(timer);
        }
    }
    // Never retried on EINTR: Linux has released the descriptor by then.
    const int result = ::close(fd);
    const int error = result == 0 || errno == EINTR ? 0 : errno;
    if (armed) {
        // After this no signal can come; one that came before was taken by the
        // handler while the signal was unblocked.
        ::timer_delete(timer);
    }
    if (unblocked)
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}
