#include "conversion.h"

#include "receive_buffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Converts one byte at write; returns the end of what it wrote. The LF of a CR
// LF is written and then written over by the next byte.
char* ConvertByte(std::uint8_t b, char* write, bool& afterCr) {
    *write = FileBytes.bytes[b];
    write += !(b == '\n' && afterCr);
    afterCr = b == '\r';
    return write;
}

#if defined(__SSE2__)
// Copies count bytes (64 at most) in stores of 16: up to 16 bytes past the end
// are written too (16 when count is 0), and read from from.
void CopyRun(char* to, const char* from, unsigned count) {
    std::memcpy(to, from, 16);
    for (unsigned done = 16; done < count; done += 16)
        std::memcpy(to + done, from + done, 16);
}

// 64 bytes at a time: in registers CR becomes LF and 0x98 '?', and the LFs
// that follow a CR are left out by copying the runs between them, each a line
// of text most of the time. The copies store whole 16-byte words, of which
// only the run counts; a block is taken only where 80 bytes are left, so that
// no store reaches past what the bytes read so far may fill (the bytes written
// never run ahead of the bytes read). The rest of the part goes byte by byte.
const std::uint8_t* ConvertBlocks(const std::uint8_t* at, const std::uint8_t* to, char*& write,
                                  bool& afterCr) {
    const __m128i crs = _mm_set1_epi8('\r');
    const __m128i lfs = _mm_set1_epi8('\n');
    const __m128i unassigned = _mm_set1_epi8(static_cast<char>(0x98));
    const __m128i crToLf = _mm_set1_epi8('\r' ^ '\n');
    const __m128i unassignedToQuestion = _mm_set1_epi8(static_cast<char>(0x98 ^ '?'));
    // The block's file bytes, and zeros that the last run's copy reads.
    alignas(16) char converted[64 + 16] = {};
    for (; to - at >= 80; at += 64) {
        std::uint64_t cr = 0;
        std::uint64_t lf = 0;
        __m128i file[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
            const __m128i isCr = _mm_cmpeq_epi8(bytes, crs);
            const __m128i is98 = _mm_cmpeq_epi8(bytes, unassigned);
            cr |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(isCr)))
                  << (16 * i);
            lf |= static_cast<std::uint64_t>(
                      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lfs))))
                  << (16 * i);
            file[i] = _mm_xor_si128(bytes, _mm_or_si128(_mm_and_si128(isCr, crToLf),
                                                        _mm_and_si128(is98, unassignedToQuestion)));
        }
        // An LF whose byte before is a CR, or the first one when the part
        // before ended with a CR.
        std::uint64_t drop = lf & ((cr << 1) | (afterCr ? 1u : 0u));
        afterCr = (cr >> 63) != 0;
        if (drop == 0) {
            for (int i = 0; i < 4; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(write + 16 * i), file[i]);
            write += 64;
            continue;
        }
        for (int i = 0; i < 4; ++i)
            _mm_store_si128(reinterpret_cast<__m128i*>(converted + 16 * i), file[i]);
        unsigned run = 0;
        do {
            const auto lfAt = static_cast<unsigned>(std::countr_zero(drop));
            CopyRun(write, converted + run, lfAt - run);
            write += lfAt - run;
            run = lfAt + 1;
            drop &= drop - 1;
        } while (drop != 0);
        CopyRun(write, converted + run, 64 - run);
        write += 64 - run;
    }
    return at;
}
#endif

// Converts [from, to) into the file's bytes at write and returns the end of
// what it wrote; afterCr carries over from one part to the next, since the LF
// of a CR LF belongs to a line that the CR has ended already.
char* ConvertPart(const std::uint8_t* from, const std::uint8_t* to, char* write, bool& afterCr) {
    const std::uint8_t* at = from;
#if defined(__SSE2__)
    at = ConvertBlocks(at, to, write, afterCr);
#endif
    for (; at < to; ++at)
        write = ConvertByte(*at, write, afterCr);
    return write;
}

// The number of LF bytes in [from, to).
std::size_t CountLineFeeds(const char* from, const char* to) {
    std::size_t count = 0;
    const char* at = from;
#if defined(__SSE2__)
    // Each LF adds one to its lane of a byte counter, which is summed up
    // before any lane can overflow.
    const __m128i lfs = _mm_set1_epi8('\n');
    while (to - at >= 16) {
        __m128i lanes = _mm_setzero_si128();
        for (int i = 0; i < 255 && to - at >= 16; ++i, at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, lfs));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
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
