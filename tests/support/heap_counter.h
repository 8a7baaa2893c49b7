// Counts every operator new and delete of the process that links heap_counter.cpp,
// so that a test or benchmark can tell how much heap a piece of work held at its
// peak. Sizes come from the allocator itself, which keeps the count right
// whichever form of delete frees a block.
#pragma once

#include <atomic>

namespace heap {

extern std::atomic<long long> live;
extern std::atomic<long long> peak;
// An allocation that would take live above this fails, as on a machine whose
// memory has run out: operator new throws std::bad_alloc.
extern std::atomic<long long> limit;

// Starts a new peak at the present use; returns that use.
inline long long ResetPeak() {
    const long long now = live.load();
    peak = now;
    return now;
}

} // namespace heap
