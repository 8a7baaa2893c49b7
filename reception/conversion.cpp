#include "conversion.h"

#include "receive_buffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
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

bool IsBlank(std::uint8_t byte) {
    return byte <= 0x20;
}

// How much of the payload is converted between two looks at what can be
// given back of it.
constexpr std::size_t Stride = 256 * 1024;

constexpr std::uint64_t Ones = 0x0101010101010101ULL;
constexpr std::uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of each byte of word that equals byte, and no other bit. Exact
// for every byte, unlike the shorter test that can also mark the byte above a
// match.
constexpr std::uint64_t BytesEqual(std::uint64_t word, std::uint8_t byte) {
    const std::uint64_t x = word ^ (Ones * byte);
    return ~(((x & Low7) + Low7) | x | Low7);
}

// Converts one byte at write; returns the end of what it wrote. The LF of a CR
// LF is written and then written over by the next byte.
char* ConvertByte(std::uint8_t b, char* write, bool& afterCr) {
    *write = FileBytes.bytes[b];
    write += !(b == '\n' && afterCr);
    afterCr = b == '\r';
    return write;
}

// Converts [from, to) into the file's bytes at write and returns the end of
// what it wrote; afterCr carries over from one part to the next, since the LF
// of a CR LF belongs to a line that the CR has ended already. Eight bytes at a
// time: in each word CR becomes LF and 0x98 '?' by one XOR, and the LF that
// follows a CR is taken out by shifting the bytes above it down by one. The
// word is stored whole, which stays inside the file's block: the bytes written
// never run ahead of the bytes read, and a word is read only where eight bytes
// are left. Text has at most one CR LF in most words, which costs no branch;
// more in one word (empty lines) take a short loop.
char* ConvertPart(const std::uint8_t* from, const std::uint8_t* to, char* write, bool& afterCr) {
    const std::uint8_t* at = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; to - at >= 8; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            const std::uint64_t cr = BytesEqual(word, '\r');
            const std::uint64_t lf = BytesEqual(word, '\n');
            const std::uint64_t unassigned = BytesEqual(word, 0x98);
            // An LF whose byte below is a CR, or the first byte's when the
            // part before ended with one.
            std::uint64_t drop = lf & ((cr << 8) | (afterCr ? 0x80u : 0u));
            afterCr = (cr >> 63) != 0;
            word ^= (cr >> 7) * ('\r' ^ '\n') + (unassigned >> 7) * (0x98 ^ '?');
            // The highest LF to take out first: the bytes below it stay where
            // they are, so the lower ones are found where they were.
            int kept = 8;
            while ((drop & (drop - 1)) != 0) {
                const int top = 63 - std::countl_zero(drop);
                const std::uint64_t below = (std::uint64_t{1} << (top - 7)) - 1;
                word = (word & below) | ((word >> 8) & ~below);
                drop &= ~(std::uint64_t{1} << top);
                --kept;
            }
            // At most one left: shifted out without a branch (no LF to drop
            // gives a mask of all ones, and the word stays as it is).
            const int shift = drop != 0 ? std::countr_zero(drop) - 7 : 64;
            const std::uint64_t below = shift < 64 ? (std::uint64_t{1} << shift) - 1 : ~0ULL;
            word = (word & below) | ((word >> 8) & ~below);
            kept -= drop != 0;
            std::memcpy(write, &word, sizeof word);
            write += kept;
        }
    }
    for (; at < to; ++at)
        write = ConvertByte(*at, write, afterCr);
    return write;
}

// The number of LF bytes in [from, to), eight bytes at a time.
std::size_t CountLineFeeds(const char* from, const char* to) {
    std::size_t count = 0;
    const char* at = from;
    for (; to - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        // One high bit per LF, gathered into the top byte by the multiply.
        count += static_cast<std::size_t>(((BytesEqual(word, '\n') >> 7) * Ones) >> 56);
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
        // Its pages are taken only as they are written, while the payload's
        // are given back as they are read: the two together hold little more
        // than the data once.
        std::unique_ptr<char[]> storage(new char[end - begin + 1]);
        char* const out = storage.get();
        char* write = out;
        bool afterCr = false;
        offset = 0;
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            const Piece& piece = pieces[index];
            const std::size_t from = std::max(begin, offset) - offset;
            const std::size_t to = std::min(end, offset + piece.second);
            const std::uint8_t* const bytes = piece.first;
            const std::size_t stop = to > offset ? to - offset : 0;
            for (std::size_t part = from; part < stop;) {
                const std::size_t partEnd = std::min(stop, part + Stride);
                write = ConvertPart(bytes + part, bytes + partEnd, write, afterCr);
                part = partEnd;
                if (part < stop)
                    readPart(index, part);
            }
            offset += piece.second;
            release(index);
        }
        // The last byte kept is above 0x20, so the last line has no end yet.
        *write++ = '\n';
        const auto size = static_cast<std::size_t>(write - out);
        lines.count_ = CountLineFeeds(out, write);
        lines.storage_ = std::move(storage);
        lines.bytes_ = out;
        lines.size_ = size;
        return true;
    }
};

void LineList::Clear() {
    storage_.reset();
    bytes_ = nullptr;
    size_ = 0;
    count_ = 0;
    unencodable_.clear();
}

void LineList::Assign(std::string_view bytes, std::size_t count) {
    Clear();
    storage_ = std::make_unique<char[]>(std::max<std::size_t>(1, bytes.size()));
    std::copy(bytes.begin(), bytes.end(), storage_.get());
    bytes_ = storage_.get();
    size_ = bytes.size();
    count_ = count;
}

void LineList::AssignUnencodable(std::string unencodable, std::size_t count) {
    Clear();
    unencodable_ = std::move(unencodable);
    count_ = count;
}

std::string_view LineList::Content() const {
    if (!unencodable_.empty())
        throw std::range_error(unencodable_);
    return {bytes_, size_};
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
