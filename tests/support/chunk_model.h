// The receive byte rule applied to a chunk the way a simple receiver would: the
// engine's split of the chunk, with its data appended to one growing vector.
// For the fuzz target that holds the split against a model of its own.
#pragma once

#include "link_rule.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

// Bytes before the chunk's first control byte are appended to buffer, the
// chunk's last control byte is returned (0 when it held none), and endSeen is
// set when an end marker was among them.
inline char ProcessChunk(const std::uint8_t* chunk, std::size_t size,
                         std::vector<std::uint8_t>& buffer, bool& endSeen) {
    const ChunkParts parts = SplitChunk(chunk, size);
    buffer.insert(buffer.end(), chunk, chunk + parts.dataSize);
    if (parts.endMarker)
        endSeen = true;
    return parts.control;
}

} // namespace model
