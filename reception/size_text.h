// The received size as the operator reads it.
#pragma once

#include <cstdint>
#include <string>

// "1.5 KB": the byte count scaled by powers of 1024, with a point, no grouping.
std::string FormatSize(std::uint64_t Size);
