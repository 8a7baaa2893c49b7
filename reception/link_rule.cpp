#include "link_rule.h"

#include <cstring>

namespace {

bool IsControl(std::uint8_t byte) {
    return byte == static_cast<std::uint8_t>(BlockMarker) ||
           byte == static_cast<std::uint8_t>(EndMarker);
}

} // namespace

ChunkParts SplitChunk(const std::uint8_t* chunk, std::size_t size) {
    ChunkParts parts;
    if (size == 0)
        return parts;
    // The data end at the first control byte: found by two searches that each
    // stop there (memchr reads many bytes at a time), so that the caller can
    // append them in one piece.
    const auto* block = static_cast<const std::uint8_t*>(std::memchr(chunk, BlockMarker, size));
    std::size_t dataSize = block ? static_cast<std::size_t>(block - chunk) : size;
    if (const void* end = std::memchr(chunk, EndMarker, dataSize))
        dataSize = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - chunk);
    parts.dataSize = dataSize;
    if (dataSize == size)
        return parts;

    // From the first control byte on nothing is data; what counts is the last
    // control byte, the echo, and whether an end marker is among them.
    const std::uint8_t* first = chunk + dataSize;
    const std::uint8_t* last = chunk + size - 1;
    while (!IsControl(*last))
        --last;
    parts.endMarker =
        std::memchr(first, EndMarker, static_cast<std::size_t>(last - first) + 1) != nullptr;
    parts.control = static_cast<char>(*last);
    return parts;
}
