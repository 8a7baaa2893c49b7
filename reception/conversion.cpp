#include "conversion.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace datafile {

namespace {

// Windows-1251 characters of the bytes 0x80 to 0xFF. 0x98 is the one byte the code
// page leaves unassigned; it reads as '?' so that every byte yields a character.
constexpr std::array<char16_t, 128> UpperHalf = {
    // 0x80
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, //
    // 0x90
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    u'?', 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,   //
    // 0xA0
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, //
    // 0xB0
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, //
    // 0xC0 to 0xFF: А to я in alphabetical order, without Ё and ё.
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

struct DecodeTable {
    std::array<char16_t, 256> chars{};
    constexpr DecodeTable() {
        for (int b = 0; b < 0x80; ++b)
            chars[b] = static_cast<char16_t>(b);
        for (int b = 0x80; b < 0x100; ++b)
            chars[b] = UpperHalf[b - 0x80];
    }
};
constexpr DecodeTable Decoding;

// Byte of every character up to U+FFFF; 0 marks "none" (U+0000 is handled apart).
// 64 KiB buys one lookup per character in the write loop instead of a search.
struct EncodeTable {
    std::array<std::uint8_t, 0x10000> bytes{};
    EncodeTable() {
        for (int b = 1; b < 0x100; ++b)
            if (b != 0x98)
                bytes[Decoding.chars[b]] = static_cast<std::uint8_t>(b);
    }
};

const EncodeTable& LoadEncodeTable() {
    static const EncodeTable table;
    return table;
}

// A text of many megabytes is written into fresh memory, and faulting that in one
// 4 KiB page at a time can cost more than the decoding itself, above all under a
// hypervisor. Huge pages cut the number of faults 512-fold. Only whole 2 MiB
// pieces inside the buffer are marked; the call is a hint, and its failure (no
// transparent huge pages) changes nothing.
void AdviseHugePages(void* start, std::size_t length) {
    constexpr std::uintptr_t HugePage = 2 * 1024 * 1024;
    if (length < 2 * HugePage)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + HugePage - 1) & ~(HugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(HugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace

std::u16string DecodeWindows1251(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    // One spare character: SetText appends the final LF, and letting the string
    // grow by itself at that point would double its storage.
    text.reserve(size + 1);
    AdviseHugePages(text.data(), (size + 1) * sizeof(char16_t));
    text.resize(size);
    char16_t* out = text.data();
    for (std::size_t i = 0; i < size; ++i)
        out[i] = Decoding.chars[data[i]];
    return text;
}

void EncodeWindows1251(std::u16string_view text, std::string& out) {
    const EncodeTable& table = LoadEncodeTable();
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* dest = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const std::uint8_t b = table.bytes[c];
        if (b == 0 && c != 0) {
            out.resize(start);
            char code[8];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            throw std::range_error(std::string("character U+") + code +
                                   " has no Windows-1251 byte");
        }
        dest[i] = static_cast<char>(b);
    }
}

void TrimControl(std::u16string& text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] <= u' ')
        --end;
    std::size_t begin = 0;
    while (begin < end && text[begin] <= u' ')
        ++begin;
    text.erase(end);
    text.erase(0, begin);
}

void LineList::Clear() {
    joined_.clear();
    count_ = 0;
}

void LineList::SetText(std::u16string&& text) {
    Clear();
    joined_ = std::move(text);
    // Line ends only ever shrink (CR LF becomes LF), so the text is rewritten over
    // itself: a payload of many megabytes is never held twice. data[size] is the
    // string's terminating NUL, so looking one past a final CR is safe.
    char16_t* data = joined_.data();
    const std::size_t size = joined_.size();
    std::size_t write = 0;
    for (std::size_t read = 0; read < size; ++read) {
        const char16_t c = data[read];
        if (c == u'\r') {
            if (data[read + 1] == u'\n')
                ++read;
            data[write++] = u'\n';
        } else {
            data[write++] = c;
        }
    }
    joined_.resize(write);
    // Counted apart: this loop vectorises, the one above cannot.
    std::size_t count = static_cast<std::size_t>(std::count(joined_.begin(), joined_.end(), u'\n'));
    if (write > 0 && joined_.back() != u'\n') {
        if (joined_.size() == joined_.capacity()) {
            // Growing in place would double the storage; an exact copy costs less.
            std::u16string exact(write + 1, u'\n');
            joined_.copy(exact.data(), write);
            joined_ = std::move(exact);
        } else {
            joined_.push_back(u'\n');
        }
        ++count;
    }
    count_ = count;
}

std::vector<std::u16string> LineList::Lines() const {
    std::vector<std::u16string> lines;
    lines.reserve(count_);
    std::size_t start = 0;
    while (start < joined_.size()) {
        const std::size_t end = joined_.find(u'\n', start);
        lines.emplace_back(joined_, start, end - start);
        start = end + 1;
    }
    return lines;
}

bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer, LineList& lines) {
    lines.Clear();
    if (receiveBuffer.empty())
        return true;
    if (!HeaderByteOk(receiveBuffer[0]))
        return false;
    std::u16string text = DecodeWindows1251(receiveBuffer.data() + 1, receiveBuffer.size() - 1);
    TrimControl(text);
    lines.SetText(std::move(text));
    return true;
}

} // namespace datafile
