#include "conversion.h"

#include "receive_buffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace datafile {

namespace {

// The file's byte for each payload byte: the byte itself, but for 0x98, which
// Windows-1251 leaves unassigned and which is read as '?', and for CR, which
// ends a line as LF does.
struct FileByteTable {
    std::array<char, 256> bytes{};
    constexpr FileByteTable() {
        for (int b = 0; b < 0x100; ++b)
            bytes[b] = static_cast<char>(b);
        bytes[0x98] = '?';
        bytes['\r'] = '\n';
    }
};
constexpr FileByteTable FileBytes;

// Header bytes above this mean the instrument and the program use different speeds.
constexpr std::uint8_t MaxHeaderByte = 250;

bool IsBlank(std::uint8_t byte) {
    return byte <= 0x20;
}

// How much of the payload is converted between two looks at what can be
// given back of it.
constexpr std::size_t Stride = 256 * 1024;

// Converts [from, to) into the file's bytes at write and returns the end of
// what it wrote; afterCr carries over from one part to the next, since the LF
// of a CR LF belongs to a line that the CR has ended already.
char* ConvertPart(const std::uint8_t* from, const std::uint8_t* to, char* write, bool& afterCr) {
    const auto length = static_cast<std::size_t>(to - from);
    if (std::memchr(from, 0x98, length) != nullptr) {
        // Rare: byte by byte, without branches: every byte is written, and the
        // LF of a CR LF is written over by the next.
        for (const std::uint8_t* at = from; at < to; ++at) {
            const std::uint8_t b = *at;
            *write = FileBytes.bytes[b];
            write += !(b == '\n' && afterCr);
            afterCr = b == '\r';
        }
        return write;
    }
    // Only CR changes anything here: the text between two is copied as it
    // stands, and memchr and memcpy take many bytes at a time.
    const std::uint8_t* at = from;
    while (at < to) {
        if (afterCr && *at == '\n') {
            ++at;
            afterCr = false;
            continue;
        }
        afterCr = false;
        const auto* cr = static_cast<const std::uint8_t*>(
            std::memchr(at, '\r', static_cast<std::size_t>(to - at)));
        const std::uint8_t* const runEnd = cr != nullptr ? cr : to;
        std::memcpy(write, at, static_cast<std::size_t>(runEnd - at));
        write += runEnd - at;
        at = runEnd;
        if (cr != nullptr) {
            *write++ = '\n';
            ++at;
            afterCr = true;
        }
    }
    return write;
}

// The number of LF bytes in [from, to), eight bytes at a time.
std::size_t CountLineFeeds(const char* from, const char* to) {
    constexpr std::uint64_t Ones = 0x0101010101010101ULL;
    constexpr std::uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
    std::size_t count = 0;
    const char* at = from;
    for (; to - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        // A byte of x is 0 exactly where the word holds an LF; each such byte
        // gets its high bit set in zeros, and no other byte does.
        const std::uint64_t x = word ^ (Ones * '\n');
        const std::uint64_t zeros = ~(((x & Low7) + Low7) | x | Low7);
        count += static_cast<std::size_t>(((zeros >> 7) * Ones) >> 56);
    }
    for (; at < to; ++at)
        count += *at == '\n';
    return count;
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
    // piece i is no longer needed, readPart(i, n) as its first n bytes have
    // been read; on a failed header neither is called at all.
    template <typename Release, typename ReadPart>
    static bool Run(const std::vector<Piece>& pieces, LineList& lines, Release release,
                    ReadPart readPart) {
        lines.Clear();
        const std::size_t total = TotalSize(pieces);
        if (total == 0)
            return true;
        if (HeaderByte(pieces) > MaxHeaderByte)
            return false;
        const std::size_t begin = FirstKept(pieces, total);
        const std::size_t end = EndOfKept(pieces, begin, total);
        if (begin >= end) {
            for (std::size_t i = 0; i < pieces.size(); ++i)
                release(i);
            return true;
        }

        // Never longer than the text plus its final LF: line ends only shrink.
        // Its pages are taken only as they are written, while the payload's
        // are given back as they are read: the two together hold little more
        // than the data once.
        std::unique_ptr<char[]> storage(new char[end - begin + 1]);
        char* write = storage.get();
        bool afterCr = false;
        std::size_t offset = 0;
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            write = ConvertPiece(pieces[index], offset, begin, end, write, afterCr,
                                 [&](std::size_t read) { readPart(index, read); });
            offset += pieces[index].second;
            release(index);
        }
        // The last byte kept is above 0x20, so the last line has no end yet.
        *write++ = '\n';
        Keep(lines, std::move(storage), write);
        return true;
    }

private:
    static std::size_t TotalSize(const std::vector<Piece>& pieces) {
        std::size_t total = 0;
        for (const Piece& piece : pieces)
            total += piece.second;
        return total;
    }

    // The buffer's first byte: pieces hold at least one byte between them.
    static std::uint8_t HeaderByte(const std::vector<Piece>& pieces) {
        return *std::find_if(pieces.begin(), pieces.end(), [](const Piece& p) {
                    return p.second > 0;
                })->first;
    }

    // The offset in the buffer of the payload's first byte above 0x20; total
    // where there is none.
    static std::size_t FirstKept(const std::vector<Piece>& pieces, std::size_t total) {
        std::size_t offset = 0;
        for (const Piece& piece : pieces) {
            for (std::size_t i = 0; i < piece.second; ++i)
                if (offset + i > 0 && !IsBlank(piece.first[i]))
                    return offset + i;
            offset += piece.second;
        }
        return total;
    }

    // The offset just past the last byte above 0x20; begin where there is none
    // after it.
    static std::size_t EndOfKept(const std::vector<Piece>& pieces, std::size_t begin,
                                 std::size_t total) {
        std::size_t offset = total;
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
            offset -= piece->second;
            for (std::size_t i = piece->second; i > 0; --i)
                if (!IsBlank(piece->first[i - 1]))
                    return offset + i;
        }
        return begin;
    }

    // Converts what lies of [begin, end) in the piece that starts at offset,
    // a stride at a time, saying after each stride but the last how far the
    // piece has been read.
    template <typename ReadPart>
    static char* ConvertPiece(const Piece& piece, std::size_t offset, std::size_t begin,
                              std::size_t end, char* write, bool& afterCr, ReadPart readPart) {
        const std::size_t from = std::max(begin, offset) - offset;
        const std::size_t to = std::min(end, offset + piece.second);
        const std::size_t stop = to > offset ? to - offset : 0;
        const std::uint8_t* const bytes = piece.first;
        for (std::size_t part = from; part < stop;) {
            const std::size_t partEnd = std::min(stop, part + Stride);
            write = ConvertPart(bytes + part, bytes + partEnd, write, afterCr);
            part = partEnd;
            if (part < stop)
                readPart(part);
        }
        return write;
    }

    static void Keep(LineList& lines, std::unique_ptr<char[]> storage, const char* end) {
        const char* const bytes = storage.get();
        lines.count_ = CountLineFeeds(bytes, end);
        lines.size_ = static_cast<std::size_t>(end - bytes);
        lines.bytes_ = bytes;
        lines.storage_ = std::move(storage);
    }
};

void LineList::Clear() {
    storage_.reset();
    bytes_ = nullptr;
    size_ = 0;
    count_ = 0;
}

bool CheckAndConvert(ReceiveBuffer& receiveBuffer, LineList& lines) {
    std::vector<Converter::Piece> pieces;
    pieces.reserve(receiveBuffer.SegmentCount());
    for (std::size_t i = 0; i < receiveBuffer.SegmentCount(); ++i) {
        const ReceiveBuffer::Segment segment = receiveBuffer.SegmentAt(i);
        pieces.emplace_back(segment.data, segment.size);
    }
    const bool passed = Converter::Run(
        pieces, lines, [&](std::size_t index) { receiveBuffer.ReleaseSegment(index); },
        [&](std::size_t index, std::size_t bytes) { receiveBuffer.DropReadPart(index, bytes); });
    if (passed)
        receiveBuffer.Clear();
    return passed;
}

} // namespace datafile
