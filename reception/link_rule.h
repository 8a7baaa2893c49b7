// The instrument's link as the receiver sees it: its bytes, and what one chunk
// of received bytes means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr char RequestByte = '1';
constexpr char BlockMarker = '^';
constexpr char EndMarker = '$';
// The longest silence the receiver waits through.
constexpr int ReceiveTimeoutMs = 5000;

// Applies the receive byte rule to one chunk: bytes before the chunk's first
// control byte are appended to buffer, the chunk's last control byte is returned
// (0 when it held none), and endSeen is set when an end marker was among them.
char ProcessChunk(const std::uint8_t* chunk, std::size_t size, std::vector<std::uint8_t>& buffer,
                  bool& endSeen);
