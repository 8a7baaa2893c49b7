/*
 * Drives one TComTh from set-up to destruction on the calling thread. The handlers fill the
 * outcome while the loop pumps CheckSynchronize, and the other results are copied from the worker
 * once OnTerminate has been counted.
 */
#include "worker_run.h"

#include "temp_directory.h"

#include <pthread.h>

#include <memory>

WorkerOutcome RunWorker(const WorkerRun& run) {
    using Clock = std::chrono::steady_clock;
    TThread::SetMainThread(pthread_self());
    WorkerOutcome outcome;
    auto worker = std::make_unique<TComTh>(true);
    worker->Request = {.PortName = run.port,
                       .FileName = run.file,
                       .Speed = run.speed,
                       .LockDirectory = TestLockDirectory.Path(),
                       .WaitTimeoutMs = run.timeoutMs};
    // Both handlers write to the local outcome by reference, so the worker must not outlive this
    // call.
    worker->OnShowMessage = [&](const std::string& text) { outcome.messages.push_back(text); };
    worker->OnTerminate = [&] { ++outcome.terminations; };
    if (run.prepare)
        run.prepare(*worker);
    const auto start = Clock::now();
    worker->Start();
    while (outcome.terminations == 0) {
        TThread::CheckSynchronize(5);
        if (run.onTick)
            run.onTick(*worker);
        // The flag lets rescue run at most once. Passing the limit does not leave the loop, only a
        // counted termination does, so rescue has to make the body end.
        if (!outcome.overran && Clock::now() - start > run.limit) {
            outcome.overran = true;
            if (run.rescue)
                run.rescue();
        }
    }
    outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    outcome.succeeded = worker->Succeeded;
    outcome.receivedBytes = worker->ReceivedBytes;
    outcome.sizeText = worker->GetSizeText();
    const DownloadResult result = worker->Result();
    outcome.endMarkerSeen = result.EndMarkerSeen;
    if (outcome.succeeded)
        outcome.notKeptText = result.NotKeptText;
    outcome.fatalMessage = FormatFailure(worker->FatalException());
    // Destroyed after its results are copied and while outcome, which its handlers refer to, still
    // exists.
    worker.reset();
    return outcome;
}
