#include "typed_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The characters of the bytes 0x80..0xBF; 0 where the code page has none (0x98).
// From 0xC0 on, the bytes are U+0410..U+044F in order.
constexpr char32_t HighHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 0x90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // 0xB8
};

// -1 when the code page has no byte for the character.
int ByteOf(char32_t character) {
    if (character < 0x80)
        return static_cast<int>(character);
    if (character >= 0x0410 && character <= 0x044F)
        return static_cast<int>(0xC0 + (character - 0x0410));
    for (int index = 0; index < 64; ++index)
        if (HighHalf[index] != 0 && HighHalf[index] == character)
            return 0x80 + index;
    return -1;
}

// Decodes the character at text[at]; its length in bytes, 0 when the bytes
// there are not UTF-8 (a stray continuation byte, a cut or overlong sequence,
// a surrogate, a value above U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& character) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80)
        return character = lead, 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2, value = lead & 0x1F, smallest = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, value = lead & 0x0F, smallest = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, value = lead & 0x07, smallest = 0x10000;
    else
        return 0;
    if (text.size() - at < length)
        return 0;
    for (std::size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<unsigned char>(text[at + next]);
        if ((byte & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    character = value;
    return length;
}

} // namespace

bool EncodeWindows1251(std::string_view utf8, std::string& bytes, std::string& problem) {
    bytes.clear();
    bytes.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        char32_t character = 0;
        const std::size_t length = DecodeUtf8(utf8, at, character);
        char text[96];
        if (length == 0) {
            std::snprintf(text, sizeof text, "byte 0x%02X at offset %zu is not UTF-8 text",
                          static_cast<unsigned char>(utf8[at]), at);
            problem = text;
            return false;
        }
        const int byte = ByteOf(character);
        if (byte < 0) {
            std::snprintf(text, sizeof text, "U+%04X has no Windows-1251 code",
                          static_cast<unsigned>(character));
            problem = "'" + std::string(utf8.substr(at, length)) + "' (" + text + ")";
            return false;
        }
        bytes.push_back(static_cast<char>(byte));
        at += length;
    }
    return true;
}
