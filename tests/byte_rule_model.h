// The instrument data file's bytes for a payload, worked out byte by byte apart
// from the engine's own code: 0x98 becomes '?', bytes up to 0x20 go from both
// ends, CR LF and lone CR become LF, and one LF ends the last line.
#pragma once

#include <string>

inline std::string ExpectedFile(const std::string& payload) {
    std::string text = payload;
    for (char& c : text)
        if (static_cast<unsigned char>(c) == 0x98)
            c = '?';
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    if (begin == end)
        return "";
    std::string out;
    out.reserve(end - begin + 1);
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < end && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out + '\n';
}
