#include "receive_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::size_t LargestSegment = 8 * 1024 * 1024;
constexpr std::size_t Page = 4096;

// Gives back the pages that lie wholly within [start, start + length).
void DropPages(const void* start, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (begin + Page - 1) & ~(Page - 1);
    const std::uintptr_t last = (begin + length) & ~(Page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace

ReceiveBuffer::ReceiveBuffer(std::size_t firstSegmentSize)
    : firstSegmentSize_(std::max<std::size_t>(1, firstSegmentSize)) {}

ReceiveBuffer::~ReceiveBuffer() {
    Clear();
}

ReceiveBuffer::ReceiveBuffer(ReceiveBuffer&& other) noexcept
    : segments_(std::move(other.segments_)), size_(std::exchange(other.size_, 0)),
      firstSegmentSize_(other.firstSegmentSize_) {
    other.segments_.clear();
}

ReceiveBuffer& ReceiveBuffer::operator=(ReceiveBuffer&& other) noexcept {
    if (this != &other) {
        Clear();
        segments_ = std::move(other.segments_);
        other.segments_.clear();
        size_ = std::exchange(other.size_, 0);
        firstSegmentSize_ = other.firstSegmentSize_;
    }
    return *this;
}

void ReceiveBuffer::Free(Block& block) {
    // Freed memory is not always given back to the system: the allocator may
    // keep it for later (and does, for blocks of a size it has seen freed
    // before). The pages are dropped here, while they are still this buffer's,
    // so that a converted segment stops taking memory at once whatever the
    // allocator does with the addresses.
    DropPages(block.data, block.capacity);
    ::operator delete(block.data);
    block = Block{};
}

void ReceiveBuffer::Clear() {
    for (Block& block : segments_)
        Free(block);
    std::vector<Block>().swap(segments_);
    size_ = 0;
}

void ReceiveBuffer::AddSegment() {
    const std::size_t capacity = segments_.empty()
                                     ? firstSegmentSize_
                                     : std::min(LargestSegment, 2 * segments_.back().capacity);
    // The list of segments grows here, before the memory is taken, so that a
    // failure leaves nothing behind. It holds a few dozen entries at most.
    segments_.reserve(segments_.size() + 1);
    Block block;
    block.capacity = capacity;
    block.data = static_cast<std::uint8_t*>(::operator new(capacity));
    segments_.push_back(block);
}

void ReceiveBuffer::Append(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        if (segments_.empty() || segments_.back().size == segments_.back().capacity)
            AddSegment();
        Block& last = segments_.back();
        const std::size_t part = std::min(count, last.capacity - last.size);
        std::memcpy(last.data + last.size, bytes, part);
        last.size += part;
        last.faulted = std::max(last.faulted, last.size);
        size_ += part;
        bytes += part;
        count -= part;
    }
}

void ReceiveBuffer::Prepare(std::size_t bytes) {
    std::size_t index = segments_.empty() ? 0 : segments_.size() - 1;
    while (bytes > 0) {
        if (index == segments_.size())
            AddSegment();
        Block& block = segments_[index];
        const std::size_t end = std::min(block.capacity, block.size + bytes);
        // One write per page faults it in; the bytes written lie beyond what the
        // segment holds, so they are overwritten before anyone reads them.
        volatile std::uint8_t* const data = block.data;
        for (std::size_t offset = (std::max(block.faulted, block.size) + Page - 1) / Page * Page;
             offset < end; offset += Page)
            data[offset] = 0;
        block.faulted = std::max(block.faulted, end);
        bytes -= end - block.size;
        ++index;
    }
}

void ReceiveBuffer::DropReadPart(std::size_t index, std::size_t bytes) {
    Block& block = segments_.at(index);
    const auto start = reinterpret_cast<std::uintptr_t>(block.data);
    // Pages are whole only on page boundaries, which need not be the
    // segment's: what was given back ends on one, and the next part starts there.
    const std::uintptr_t first = (start + block.dropped + Page - 1) & ~(Page - 1);
    const std::uintptr_t last = (start + std::min(bytes, block.size)) & ~(Page - 1);
    if (last <= first)
        return;
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    block.dropped = last - start;
}

ReceiveBuffer::Segment ReceiveBuffer::SegmentAt(std::size_t index) const {
    const Block& block = segments_.at(index);
    return {block.data, block.size};
}

void ReceiveBuffer::ReleaseSegment(std::size_t index) {
    Block& block = segments_.at(index);
    size_ -= block.size;
    Free(block);
}
