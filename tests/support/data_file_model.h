// The instrument data file that a payload (the bytes after the header byte) must
// give, worked out byte by byte, apart from the engine's code-page tables and
// line list: 0x98 becomes '?', bytes up to 0x20 go from both ends, CR LF and a
// lone CR become LF, and one LF ends the last line. Every other byte, NUL and the
// upper half included, stays as it is.
#pragma once

#include <string>
#include <string_view>

inline std::string ModelDataFile(std::string_view payload) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t begin = 0;
    std::size_t end = payload.size();
    while (begin < end && blank(payload[begin]))
        ++begin;
    while (end > begin && blank(payload[end - 1]))
        --end;
    if (begin == end)
        return {};
    std::string file;
    file.reserve(end - begin + 1);
    for (std::size_t i = begin; i < end; ++i) {
        if (payload[i] == '\r') {
            file += '\n';
            if (i + 1 < end && payload[i + 1] == '\n')
                ++i;
        } else {
            file += static_cast<unsigned char>(payload[i]) == 0x98 ? '?' : payload[i];
        }
    }
    return file + '\n';
}
