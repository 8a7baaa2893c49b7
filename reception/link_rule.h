// The instrument's link as the receiver sees it: its bytes, and what one chunk
// of received bytes means.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char RequestByte = '1';
constexpr char BlockMarker = '^';
constexpr char EndMarker = '$';
// The longest silence the receiver waits through.
constexpr int ReceiveTimeoutMs = 5000;

// What one chunk of received bytes means under the receive byte rule.
struct ChunkParts {
    // The chunk's data: its bytes before its first control byte.
    std::size_t dataSize = 0;
    // Its last control byte, the echo; 0 when it held none.
    char control = 0;
    // An end marker was among its bytes.
    bool endMarker = false;
};
ChunkParts SplitChunk(const std::uint8_t* chunk, std::size_t size);
