/*
 * Replaces the global operator new and delete with malloc and free, counting the bytes held.
 * Allocate adds a block's usable size to live, checks the limit and raises peak; Free subtracts
 * the same measure. The counters are atomic, as any thread may allocate.
 */
#include "heap_counter.h"

#include <cstdlib>
#include <limits>
#include <malloc.h>
#include <new>

namespace heap {

std::atomic<long long> live{0};
std::atomic<long long> peak{0};
std::atomic<long long> limit{std::numeric_limits<long long>::max()};

namespace {

void* Allocate(std::size_t size) {
    // malloc(0) may return null, which would pass for a failure.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        return nullptr;
    const auto bytes = static_cast<long long>(::malloc_usable_size(block));
    // Added before the check, so that two threads cannot both claim the last room. With limit 100,
    // live 90 and 24 usable bytes, now is 114 and live goes back to 90.
    const long long now = live.fetch_add(bytes) + bytes;
    if (now > limit.load()) {
        live.fetch_sub(bytes);
        std::free(block);
        return nullptr;
    }
    long long seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once peak is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block;
}

void Free(void* block) {
    if (block == nullptr)
        return;
    live.fetch_sub(static_cast<long long>(::malloc_usable_size(block)));
    std::free(block);
}

} // namespace
} // namespace heap

void* operator new(std::size_t size) {
    if (void* block = heap::Allocate(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = heap::Allocate(size))
        return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return heap::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return heap::Allocate(size);
}
void operator delete(void* block) noexcept {
    heap::Free(block);
}
void operator delete[](void* block) noexcept {
    heap::Free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    heap::Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    heap::Free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    heap::Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    heap::Free(block);
}
