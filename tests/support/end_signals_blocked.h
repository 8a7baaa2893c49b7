// The signals that end a download (SIGINT, SIGTERM, SIGHUP) blocked in the
// calling thread while an EndSignalsBlocked lives: a child started meanwhile
// inherits them blocked, as from a launcher that leaves them so.
#pragma once

#include <pthread.h>
#include <signal.h>

class EndSignalsBlocked {
public:
    EndSignalsBlocked() {
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&signals, signalNumber);
        pthread_sigmask(SIG_BLOCK, &signals, &saved_);
    }
    ~EndSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    EndSignalsBlocked(const EndSignalsBlocked&) = delete;
    EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

private:
    sigset_t saved_{};
};
