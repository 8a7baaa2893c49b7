// What only tests reach of the receive worker: a probe on its steps.
#pragma once

#include "thcom_unit.h"

#include <functional>
#include <utility>

class WorkerProbe {
public:
    using Step = TComTh::Step;

    // The probe runs on the worker's thread after each chunk has been stored
    // (Receive) and before the file is written (Commit). What it throws in
    // Receive is a failure of the reception; in Commit it escapes the body, as a
    // failure that no step handles would, into FatalException(). Injected before
    // Start().
    static void Inject(TComTh& worker, std::function<void(Step)> probe) {
        worker.StepHook = std::move(probe);
    }
};
