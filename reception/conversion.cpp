#include "conversion.h"

#include "receive_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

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

namespace {

// The file's byte for each payload byte: the byte itself, but for 0x98, which
// Windows-1251 leaves unassigned and which is read as '?', and for CR, which
// ends a line as LF does.
struct FileByteTable {
    std::array<char, 256> bytes{};
    constexpr FileByteTable() {
        for (int b = 0; b < 0x100; ++b)
            bytes[b] = static_cast<char>(Decoding.chars[b] == u'?' ? '?' : b);
        bytes['\r'] = '\n';
    }
};
constexpr FileByteTable FileBytes;

bool IsBlank(std::uint8_t byte) {
    return byte <= 0x20;
}

// A block for `size` bytes that starts on a huge-page boundary when it is large
// enough to use them (see AdviseHugePages). Its pages are faulted in only as
// they are written.
char* AllocateBlock(std::size_t size, std::unique_ptr<char[]>& storage) {
    constexpr std::size_t HugePage = 2 * 1024 * 1024;
    if (size < 2 * HugePage) {
        storage.reset(new char[size]);
        return storage.get();
    }
    storage.reset(new char[size + HugePage]);
    const auto start = reinterpret_cast<std::uintptr_t>(storage.get());
    char* block = reinterpret_cast<char*>((start + HugePage - 1) & ~(HugePage - 1));
    AdviseHugePages(block, size);
    return block;
}

} // namespace

// Turns the payload, read as a sequence of pieces, into the file's bytes. The
// rule works on bytes alone, since every character the decoding yields has a
// Windows-1251 byte again: the bytes up to 0x20 go from both ends, CR LF and a
// lone CR become LF, 0x98 becomes '?', and one LF ends the last line.
class Converter {
public:
    using Piece = std::pair<const std::uint8_t*, std::size_t>;

    // pieces: the receive buffer, header byte first. release(i) is called once
    // piece i is no longer needed; on a failed header it is not called at all.
    template <typename Release>
    static bool Run(const std::vector<Piece>& pieces, LineList& lines, Release release) {
        lines.Clear();
        std::size_t total = 0;
        for (const Piece& piece : pieces)
            total += piece.second;
        if (total == 0)
            return true;
        const std::uint8_t header = *std::find_if(pieces.begin(), pieces.end(), [](const Piece& p) {
                                         return p.second > 0;
                                     })->first;
        if (!HeaderByteOk(header))
            return false;

        // The payload's first and last bytes above 0x20, as offsets in the buffer.
        std::size_t begin = total;
        std::size_t offset = 0;
        for (const Piece& piece : pieces) {
            for (std::size_t i = 0; i < piece.second; ++i)
                if (offset + i > 0 && !IsBlank(piece.first[i])) {
                    begin = offset + i;
                    break;
                }
            if (begin != total)
                break;
            offset += piece.second;
        }
        std::size_t end = begin;
        offset = total;
        for (auto piece = pieces.rbegin(); piece != pieces.rend() && end == begin; ++piece) {
            offset -= piece->second;
            for (std::size_t i = piece->second; i > 0; --i)
                if (!IsBlank(piece->first[i - 1])) {
                    end = offset + i;
                    break;
                }
        }
        if (begin >= end) {
            for (std::size_t i = 0; i < pieces.size(); ++i)
                release(i);
            return true;
        }

        // Never longer than the text plus its final LF: line ends only shrink.
        std::unique_ptr<char[]> storage;
        char* const out = AllocateBlock(end - begin + 1, storage);
        char* write = out;
        bool afterCr = false;
        offset = 0;
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            const Piece& piece = pieces[index];
            const std::size_t from = std::max(begin, offset) - offset;
            const std::size_t to = std::min(end, offset + piece.second);
            const std::uint8_t* const bytes = piece.first;
            // Without branches: every byte is written, and the LF of a CR LF
            // (whose line the CR has ended already) is written over by the next.
            const std::size_t stop = to > offset ? to - offset : 0;
            for (std::size_t i = from; i < stop; ++i) {
                const std::uint8_t b = bytes[i];
                *write = FileBytes.bytes[b];
                write += !(b == '\n' && afterCr);
                afterCr = b == '\r';
            }
            offset += piece.second;
            release(index);
        }
        // The last byte kept is above 0x20, so the last line has no end yet.
        *write++ = '\n';
        const auto size = static_cast<std::size_t>(write - out);
        lines.count_ = static_cast<std::size_t>(std::count(out, write, '\n'));
        lines.storage_ = std::move(storage);
        lines.bytes_ = out;
        lines.size_ = size;
        return true;
    }

    static void Adopt(LineList& lines, std::string_view bytes, std::size_t count) {
        std::unique_ptr<char[]> storage;
        char* const out = AllocateBlock(std::max<std::size_t>(1, bytes.size()), storage);
        std::copy(bytes.begin(), bytes.end(), out);
        lines.storage_ = std::move(storage);
        lines.bytes_ = out;
        lines.size_ = bytes.size();
        lines.count_ = count;
    }
};

void LineList::Clear() {
    storage_.reset();
    bytes_ = nullptr;
    size_ = 0;
    count_ = 0;
    unencodable_.clear();
}

void LineList::SetText(std::u16string&& text) {
    Clear();
    std::u16string joined = std::move(text);
    // Line ends only ever shrink (CR LF becomes LF), so the text is rewritten over
    // itself. data[size] is the string's terminating NUL, so looking one past a
    // final CR is safe.
    char16_t* data = joined.data();
    const std::size_t size = joined.size();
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
    joined.resize(write);
    if (write > 0 && joined.back() != u'\n')
        joined.push_back(u'\n');
    const auto count = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), u'\n'));
    std::string bytes;
    try {
        EncodeWindows1251(joined, bytes);
    } catch (const std::range_error& error) {
        count_ = count;
        unencodable_ = error.what();
        return;
    }
    Converter::Adopt(*this, bytes, count);
}

std::string_view LineList::Content() const {
    if (!unencodable_.empty())
        throw std::range_error(unencodable_);
    return {bytes_, size_};
}

std::u16string LineList::JoinedText() const {
    return DecodeWindows1251(reinterpret_cast<const std::uint8_t*>(bytes_), size_);
}

std::vector<std::u16string> LineList::Lines() const {
    const std::u16string joined = JoinedText();
    std::vector<std::u16string> lines;
    lines.reserve(count_);
    std::size_t start = 0;
    while (start < joined.size()) {
        const std::size_t end = joined.find(u'\n', start);
        lines.emplace_back(joined, start, end - start);
        start = end + 1;
    }
    return lines;
}

bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer, LineList& lines) {
    return Converter::Run({{receiveBuffer.data(), receiveBuffer.size()}}, lines,
                          [](std::size_t) {});
}

bool CheckAndConvert(ReceiveBuffer& receiveBuffer, LineList& lines) {
    std::vector<Converter::Piece> pieces;
    pieces.reserve(receiveBuffer.SegmentCount());
    for (std::size_t i = 0; i < receiveBuffer.SegmentCount(); ++i) {
        const ReceiveBuffer::Segment segment = receiveBuffer.SegmentAt(i);
        pieces.emplace_back(segment.data, segment.size);
    }
    const bool passed = Converter::Run(pieces, lines, [&](std::size_t index) {
        receiveBuffer.ReleaseSegment(index);
    });
    if (passed)
        receiveBuffer.Clear();
    return passed;
}

} // namespace datafile
