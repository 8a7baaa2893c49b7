#include "link_rule.h"

char ProcessChunk(const std::uint8_t* chunk, std::size_t size, std::vector<std::uint8_t>& buffer,
                  bool& endSeen) {
    char control = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char byte = static_cast<char>(chunk[i]);
        if (byte == BlockMarker || byte == EndMarker)
            control = byte;
        if (control == 0)
            buffer.push_back(chunk[i]);
        if (control == EndMarker)
            endSeen = true;
    }
    return control;
}
