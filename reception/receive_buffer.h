// The receive buffer: every data byte of a download, in arrival order, held in a
// chain of segments that is read as one stream by the data-file stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace receive_buffer_detail {
constexpr std::size_t FirstSegment = 2 * 1024 * 1024;
}

// Growing never moves what the buffer holds: a new segment is added instead, so
// storing a chunk costs the chunk's own copy whatever the download has reached,
// and the instrument's echo never waits for the data received so far to be
// copied. Segments grow with the download (2 MiB, doubling up to 8 MiB), so that
// a long download holds few of them; their memory is taken only as it is
// touched. Plain 4 KiB pages serve: a huge page is zeroed, and on memory the
// system has not backed yet allocated, in one fault of several milliseconds,
// which is longer than the instrument's whole round trip, while the same 2 MiB
// in small pages cost a fraction of that, spread over the chunks (see Prepare).
// The memory comes from operator new, so running out of it shows as
// std::bad_alloc like any other allocation.
class ReceiveBuffer {
public:
    struct Segment {
        std::uint8_t* data = nullptr;
        std::size_t size = 0; // bytes held
    };

    ReceiveBuffer() = default;
    // Starts with a segment of firstSegmentSize bytes instead (at least one), so
    // that a test can put segment boundaries anywhere in a short download.
    explicit ReceiveBuffer(std::size_t firstSegmentSize);
    ~ReceiveBuffer();
    ReceiveBuffer(ReceiveBuffer&& other) noexcept;
    ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Stores bytes at the end. Throws std::bad_alloc, keeping what it held.
    void Append(const std::uint8_t* bytes, std::size_t count);

    // Readies the next `bytes` bytes of storage, so that the chunks that fill
    // them cost only their copy: a segment they need is allocated, and the
    // pages they will land on are faulted in now. Meant for the moment after an
    // echo, while the instrument sends its next block. Throws std::bad_alloc.
    void Prepare(std::size_t bytes);

    // The bytes held, segment by segment, in order.
    std::size_t SegmentCount() const { return segments_.size(); }
    Segment SegmentAt(std::size_t index) const;
    // Gives back the memory of the whole pages within the first `bytes` bytes of
    // segment `index`: for a reader that has read them and never comes back,
    // so that converting the buffer into something else does not hold the
    // data twice. Those bytes read as zeros afterwards; the segment's size
    // stays.
    void DropReadPart(std::size_t index, std::size_t bytes);
    // Gives segment `index`'s memory back while the others stay: for a reader
    // that is done with it. The buffer is unusable for appending afterwards
    // until Clear().
    void ReleaseSegment(std::size_t index);

    // Frees everything.
    void Clear();

private:
    struct Block {
        std::uint8_t* data = nullptr; // from operator new
        std::size_t capacity = 0;
        std::size_t size = 0;
        std::size_t faulted = 0; // bytes from data on whose pages were touched
        std::size_t dropped = 0; // bytes from data whose pages were given back
    };
    // Adds an empty segment after the last one; its capacity follows the rule above.
    void AddSegment();
    static void Free(Block& block);

    std::vector<Block> segments_;
    std::size_t size_ = 0;
    std::size_t firstSegmentSize_ = receive_buffer_detail::FirstSegment;
};
