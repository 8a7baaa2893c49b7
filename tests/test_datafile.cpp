// The data-file stage: header test, Windows-1251 conversion, line ends, and the
// write that either replaces the file completely or leaves it as it was.
#include "child_process.h"
#include "code_page_model.h"
#include "data_file_model.h"
#include "datafile.h"
#include "file_contents.h"
#include "heap_counter.h"
#include "other_users.h"
#include "path_walk.h"
#include "receive_buffer.h"
#include "refuse_fallocate.h"
#include "refuse_tmpfile.h"
#include "replace_plan.h"
#include "row_name.h"
#include "system_error_text.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <iostream>

#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

using model::CheckAndConvert;
using model::DecodeWindows1251;
using model::EncodeWindows1251;
using model::LineList;
using model::WriteLineList;
using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Range(int first, int last, int except = -1) {
    Bytes bytes;
    for (int b = first; b <= last; ++b)
        if (b != except)
            bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
}

std::string Str(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Hex(const std::string& bytes) {
    std::ostringstream out;
    out << std::hex;
    for (unsigned char c : bytes)
        out << (c < 16 ? "0" : "") << static_cast<unsigned>(c) << ' ';
    return out.str();
}

std::string Encoded(const LineList& lines) {
    std::string bytes;
    EncodeWindows1251(lines.JoinedText(), bytes);
    return bytes;
}

void WriteFileWithMode(const std::string& path, const std::string& content, mode_t mode) {
    WriteFile(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every entry below the directory with its content, link target or kind: equal
// snapshots mean no file changed and no file appeared or vanished.
std::map<std::string, std::string> Snapshot(const TempDirectory& directory) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory.Path())) {
        const std::string name = entry.path().string().substr(directory.Path().size());
        if (entry.is_symlink())
            entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "directory";
        else if (entry.is_regular_file())
            entries[name] = "file " + ReadFile(entry.path());
        else
            entries[name] = "other";
    }
    return entries;
}

// ---------------------------------------------------------------------------
// Byte rule: receive buffer in, file bytes out.

struct StageRow {
    const char* name;
    Bytes buffer; // header byte, then payload
    bool passes;
    std::string file; // ignored when the header fails
};

PRINT_ROW_BY_NAME(StageRow)

class ByteRuleTest : public ::testing::TestWithParam<StageRow> {};

TEST_P(ByteRuleTest, ConvertsAndWrites) {
    const StageRow& row = GetParam();
    LineList lines;
    lines.SetText(u"left over from before");
    ASSERT_EQ(CheckAndConvert(row.buffer, lines), row.passes);
    if (!row.passes) {
        EXPECT_TRUE(lines.Empty());
        EXPECT_TRUE(lines.JoinedText().empty());
        ReceiveBuffer segmented(1);
        segmented.Append(row.buffer.data(), row.buffer.size());
        EXPECT_FALSE(CheckAndConvert(segmented, lines));
        EXPECT_TRUE(model::Contiguous(segmented) == row.buffer) << "a failed header keeps the data";
        return;
    }
    EXPECT_EQ(Hex(Encoded(lines)), Hex(row.file));
    EXPECT_EQ(Hex(std::string(lines.Content())), Hex(row.file));
    EXPECT_EQ(lines.Count(),
              static_cast<std::size_t>(std::count(row.file.begin(), row.file.end(), '\n')));
    // A download's buffer in segments of a few bytes, whose edges fall after the
    // header, inside blanks and between CR and LF: the same file, and the
    // buffer given back.
    for (std::size_t first = 1; first <= 3; ++first) {
        SCOPED_TRACE("first segment " + std::to_string(first));
        ReceiveBuffer segmented(first);
        segmented.Append(row.buffer.data(), row.buffer.size());
        LineList fromSegments;
        ASSERT_TRUE(CheckAndConvert(segmented, fromSegments));
        EXPECT_EQ(Hex(std::string(fromSegments.Content())), Hex(row.file));
        EXPECT_EQ(fromSegments.Count(), lines.Count());
        EXPECT_TRUE(segmented.empty());
    }

    TempDirectory dir;
    WriteLineList(lines, dir / "data.tlv");
    EXPECT_EQ(Hex(ReadFile(dir / "data.tlv")), Hex(row.file));
    if (row.buffer.size() > 1) {
        EXPECT_EQ(Hex(ModelDataFile(Str(row.buffer).substr(1))), Hex(row.file))
            << "the test's model disagrees with the row";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stage, ByteRuleTest,
    ::testing::Values(
        StageRow{"HeaderZeroPasses", B({0x00, 'a'}), true, "a\n"},
        StageRow{"Header250Passes", B({250, 'a'}), true, "a\n"},
        StageRow{"Header251Fails", B({251, 'a'}), false, ""},
        StageRow{"Header254Fails", B({254, 'a'}), false, ""},
        StageRow{"Header255Fails", B({255, 'a'}), false, ""},
        StageRow{"Header255AloneFails", B({255}), false, ""},
        StageRow{"EmptyBufferHasNoHeaderAndNoLines", {}, true, ""},
        StageRow{"HeaderOnlyGivesEmptyFile", B({0x31}), true, ""},
        StageRow{"OnlyBlanksGiveEmptyFile", B({1, ' ', '\t', '\r', '\n', 0, ' ', 0x1F, 0}), true,
                 ""},
        StageRow{"InstrumentReadings", B("\x01\r\n  12.5\r\n  13.0\r\n\r\n"), true,
                 "12.5\n  13.0\n"},
        StageRow{"LfCrEndsTwoLines",
                 B("\x01"
                   "a\n\rb"),
                 true, "a\n\nb\n"},
        StageRow{"CrCrLfEndsTwoLines",
                 B("\x01"
                   "a\r\r\nb"),
                 true, "a\n\nb\n"},
        StageRow{"LoneCrEndsALine",
                 B("\x01"
                   "a\rb\r\rc"),
                 true, "a\nb\n\nc\n"},
        StageRow{"NulInsideIsKept", B({1, 0x78, 0x00, 0x79}), true,
                 std::string("\x78\x00\x79\n", 4)},
        StageRow{"Unassigned98BecomesQuestionMark", B({1, 'a', 0x98, 'b'}), true, "a?b\n"},
        StageRow{"Lone98IsText", B({1, ' ', 0x98, ' '}), true, "?\n"},
        StageRow{"CyrillicUnchanged", Concat(B({1}), Range(0xC0, 0xFF)), true,
                 Str(Range(0xC0, 0xFF)) + "\n"},
        StageRow{"OtherAssignedUnchanged", Concat(B({1}), Range(0x21, 0xBF, 0x98)), true,
                 Str(Range(0x21, 0xBF, 0x98)) + "\n"},
        StageRow{"ControlsInsideUnchanged",
                 Concat(B({1, 'a'}), Concat(Range(0x00, 0x20, '\r'), B({'b'}))), true,
                 "a" + Str(Range(0x00, 0x20, '\r')) + "b\n"},
        StageRow{"NoLineEndIsTrimmedAndEnded", B("\x01  \t12.5 13.0\t "), true, "12.5 13.0\n"},
        StageRow{"BlanksAroundInnerLinesKept", B("\x01\ta \r\n\t\r\n\r\n b\n"), true,
                 "a \n\t\n\n b\n"},
        // 0xA0 (no-break space) and 0x7F are above 0x20: text, not blank.
        StageRow{"NoBreakSpaceAndDelAreNotTrimmed", B({1, 0x20, 0xA0, 0x7F, 'a', 0x7F, 0xA0, 0x0D}),
                 true,
                 "\xA0\x7F"
                 "a\x7F\xA0\n"}),
    RowName());

std::string Stage(const Bytes& payload) {
    LineList lines;
    EXPECT_TRUE(CheckAndConvert(Concat(B({0x20}), payload), lines));
    return Encoded(lines);
}

TEST(ByteRuleProperty, EveryByteValueInEveryPosition) {
    for (int value = 0; value < 256; ++value) {
        const auto b = static_cast<std::uint8_t>(value);
        for (const Bytes& payload : {Bytes{b}, Bytes{'x', b, 'y'}, Bytes{b, 'x', b},
                                     Bytes{b, b, '\n', b}, Bytes{'x', '\r', b, '\n', 'y'}}) {
            SCOPED_TRACE("byte " + std::to_string(value) + ", payload " + Hex(Str(payload)));
            EXPECT_EQ(Hex(Stage(payload)), Hex(ModelDataFile(Str(payload))));
        }
    }
}

// Bytes drawn so that line ends, blanks and 0x98 meet each other often.
Bytes RandomPayload(std::mt19937& random, std::size_t length) {
    static const std::uint8_t Special[] = {'\r', '\n', ' ',  '\t', 0x00,
                                           0x98, 0x20, 0x21, 0xA0, 0xFF};
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> special(0, std::size(Special) - 1);
    std::uniform_int_distribution<int> any(0, 255);
    Bytes payload(length);
    for (auto& b : payload)
        b = kind(random) < 6 ? Special[special(random)] : static_cast<std::uint8_t>(any(random));
    return payload;
}

TEST(ByteRuleProperty, RandomBuffers) {
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int i = 0; i < 5000; ++i) {
        const Bytes payload = RandomPayload(random, length(random));
        SCOPED_TRACE("payload " + Hex(Str(payload)));
        ASSERT_EQ(Hex(Stage(payload)), Hex(ModelDataFile(Str(payload))));
        ReceiveBuffer segmented(1 + i % 4);
        const Bytes buffer = Concat(B({0x20}), payload);
        segmented.Append(buffer.data(), buffer.size());
        LineList lines;
        ASSERT_TRUE(CheckAndConvert(segmented, lines));
        ASSERT_EQ(Hex(std::string(lines.Content())), Hex(ModelDataFile(Str(payload))));
    }
}

// The conversion takes the payload in blocks of many bytes where enough are
// left: lines of every length up to past one such block, their ends at every
// offset in it, a CR that ends one block and its LF that starts the next, lines
// longer than the block, and 0x98 in them.
TEST(ByteRuleProperty, LinesOfEveryLengthAtEveryOffset) {
    const std::string ends[] = {"\r\n", "\r", "\r\r\n", "\n"};
    for (std::size_t length = 0; length <= 140; ++length) {
        for (std::size_t lead = 0; lead < 64; ++lead) {
            const std::string& end = ends[(length + lead) % std::size(ends)];
            Bytes payload(lead, 'a');
            while (payload.size() < 400) {
                for (std::size_t i = 0; i < length; ++i)
                    payload.push_back(i % 37 == 5 ? 0x98 : static_cast<std::uint8_t>('0' + i % 10));
                payload.insert(payload.end(), end.begin(), end.end());
            }
            SCOPED_TRACE("lines of " + std::to_string(length) + " after " + std::to_string(lead) +
                         " bytes, ended by " + Hex(end));
            ASSERT_EQ(Hex(Stage(payload)), Hex(ModelDataFile(Str(payload))));
        }
    }
}

// Files far larger than the write window, so that window edges fall everywhere.
TEST(ByteRuleProperty, LargeRandomBuffersWrittenToFile) {
    std::mt19937 random(7);
    TempDirectory dir;
    for (std::size_t length : {65535u, 65536u, 65537u, 200003u, 1u << 20}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Bytes payload = RandomPayload(random, length);
        const Bytes buffer = Concat(B({0}), payload);
        // Appended in pieces of odd sizes, as chunks arrive.
        ReceiveBuffer segmented(4096);
        for (std::size_t at = 0; at < buffer.size(); at += 4093)
            segmented.Append(buffer.data() + at, std::min<std::size_t>(4093, buffer.size() - at));
        ASSERT_EQ(segmented.size(), buffer.size());
        LineList lines;
        ASSERT_TRUE(CheckAndConvert(segmented, lines));
        WriteLineList(lines, dir / "large.tlv");
        const std::string file = ReadFile(dir / "large.tlv");
        const std::string expected = ModelDataFile(Str(payload));
        ASSERT_EQ(file.size(), expected.size());
        EXPECT_TRUE(file == expected);
    }
}

// Text without 0x98, as instruments send it: converted run by run between line
// ends rather than byte by byte. Segment edges and the points where converted
// memory is given back fall at odd places, CR LF pairs among them.
TEST(ByteRuleProperty, LargeTextConvertedAndCounted) {
    std::mt19937 random(31);
    static const std::uint8_t Alphabet[] = {'\r', '\n', '\r', '\n', ' ',  '\t', '1',
                                            '2',  '.',  0xC0, 0xE1, 0x97, 0x99, 0x00};
    std::uniform_int_distribution<int> pick(0, std::size(Alphabet) - 1);
    for (const std::size_t firstSegment : {4096u, 300001u, 4u << 20}) {
        SCOPED_TRACE("first segment " + std::to_string(firstSegment));
        Bytes payload((1u << 20) + 3);
        for (auto& b : payload)
            b = Alphabet[pick(random)];
        const Bytes buffer = Concat(B({0}), payload);
        ReceiveBuffer segmented(firstSegment);
        for (std::size_t at = 0; at < buffer.size(); at += 16381)
            segmented.Append(buffer.data() + at, std::min<std::size_t>(16381, buffer.size() - at));
        LineList lines;
        ASSERT_TRUE(CheckAndConvert(segmented, lines));
        const std::string expected = ModelDataFile(Str(payload));
        EXPECT_TRUE(std::string(lines.Content()) == expected);
        EXPECT_EQ(lines.Count(),
                  static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')));
    }
}

// ---------------------------------------------------------------------------
// Windows-1251 table.

TEST(Windows1251, KnownCharacters) {
    const struct {
        std::uint8_t byte;
        char16_t character;
    } rows[] = {{0x00, 0x0000}, {0x41, u'A'}, {0x7F, 0x007F}, {0x80, u'Ђ'}, {0x88, u'€'},
                {0x98, u'?'},   {0x99, u'™'}, {0xA0, 0x00A0}, {0xA8, u'Ё'}, {0xAA, u'Є'},
                {0xB2, u'І'},   {0xB9, u'№'}, {0xB8, u'ё'},   {0xC0, u'А'}, {0xDF, u'Я'},
                {0xE0, u'а'},   {0xFF, u'я'}, {0xA5, u'Ґ'},   {0xB4, u'ґ'}, {0x96, u'–'}};
    for (const auto& row : rows) {
        EXPECT_EQ(static_cast<unsigned>(DecodeWindows1251(&row.byte, 1).at(0)),
                  static_cast<unsigned>(row.character))
            << "byte " << static_cast<unsigned>(row.byte);
    }
}

// The system's own converter as an independent reference for the upper half.
TEST(Windows1251, UpperHalfMatchesSystemConverter) {
    iconv_t converter = ::iconv_open("UTF-16LE", "CP1251");
    if (converter == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "the C library has no CP1251 converter";
    for (int value = 0x80; value < 0x100; ++value) {
        if (value == 0x98)
            continue;
        char in = static_cast<char>(value);
        unsigned char out[4] = {};
        char* inPtr = &in;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        ASSERT_NE(::iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft),
                  static_cast<std::size_t>(-1))
            << "byte " << value;
        const unsigned expected = out[0] | (out[1] << 8);
        const auto byte = static_cast<std::uint8_t>(value);
        EXPECT_EQ(static_cast<unsigned>(DecodeWindows1251(&byte, 1)[0]), expected)
            << "byte " << value;
    }
    ::iconv_close(converter);
}

TEST(Windows1251, EveryByteRoundTripsExcept98) {
    const Bytes all = Range(0x00, 0xFF);
    const std::u16string text = DecodeWindows1251(all.data(), all.size());
    ASSERT_EQ(text.size(), 256u);
    std::string bytes = "prefix";
    EncodeWindows1251(text, bytes);
    std::string expected = "prefix" + Str(all);
    expected[6 + 0x98] = '?';
    EXPECT_EQ(Hex(bytes), Hex(expected));
}

TEST(Windows1251, EncodeRejectsCharactersOutsideTheCodePage) {
    const std::u16string rows[] = {u"\u00E9", u"\u0098",       u"\uFFFD",
                                   u"\u4E00", u"abc\u0100def", u"\u00FF"};
    for (const std::u16string& text : rows) {
        std::string out;
        EXPECT_THROW(EncodeWindows1251(text, out), std::range_error)
            << "U+" << std::hex << static_cast<unsigned>(text.back());
    }
}

// ---------------------------------------------------------------------------
// Line list.

TEST(LineList, SplitsLines) {
    const struct {
        const char* name;
        std::u16string text;
        std::vector<std::u16string> lines;
    } rows[] = {
        {"Empty", u"", {}},
        {"NoLineEnd", u"a", {u"a"}},
        {"CrLf", u"a\r\nb", {u"a", u"b"}},
        {"LoneCr", u"a\rb", {u"a", u"b"}},
        {"LoneLf", u"a\nb", {u"a", u"b"}},
        {"LfCr", u"a\n\rb", {u"a", u"", u"b"}},
        {"CrCrLf", u"a\r\r\nb", {u"a", u"", u"b"}},
        {"TrailingLineEnd", u"a\r\n", {u"a"}},
        {"OnlyLineEnds", u"\r\n\n\r", {u"", u"", u""}},
        {"NulIsOrdinary", std::u16string(u"a\0b\0", 4), {std::u16string(u"a\0b\0", 4)}},
        {"BlankLinesKept", u" a \n\n\t\n", {u" a ", u"", u"\t"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LineList lines;
        lines.SetText(u"stale\nlines");
        lines.SetText(std::u16string(row.text));
        EXPECT_EQ(lines.Lines(), row.lines);
        EXPECT_EQ(lines.Count(), row.lines.size());
        EXPECT_EQ(lines.Empty(), row.lines.empty());
        std::u16string joined;
        for (const auto& line : row.lines)
            joined += line + u'\n';
        EXPECT_TRUE(lines.JoinedText() == joined);
        std::string bytes;
        EncodeWindows1251(joined, bytes);
        EXPECT_TRUE(lines.Content() == bytes);
    }
}

TEST(LineList, ClearEmpties) {
    LineList lines;
    lines.SetText(u"a\nb");
    lines.Clear();
    EXPECT_TRUE(lines.Empty());
    EXPECT_TRUE(lines.Lines().empty());
    EXPECT_TRUE(lines.JoinedText().empty());
}

TEST(LineList, TextOutsideTheCodePageHasNoContent) {
    LineList lines;
    lines.SetText(u"12.5\n\u4E00\n");
    EXPECT_THROW(lines.Content(), std::range_error);
    lines.Clear();
    EXPECT_TRUE(lines.Content().empty());
}

// The receive buffer is the one copy of the payload; converting adds the file's
// bytes and nothing else, even when the last line needs its LF added: a few KiB
// of bookkeeping at most (the allocator's and the list's own, which differ
// between 32- and 64-bit systems), never a second copy of a MiB payload.
TEST(CheckAndConvertMemory, PeakIsTheFileAlone) {
    constexpr std::size_t Bookkeeping = 16 * 1024;
    const struct {
        const char* name;
        std::string line;
        std::string tail;
    } rows[] = {
        {"NoLineEndAtTheEnd", "  12.5\t13.0\r\n", "14.0"},
        {"LfOnlyNoLineEndAtTheEnd", "12.5\t\xC0\xE1\n", "x"},
        {"TrailingBlanks", "12.5 13.0\r\n", "\r\n  \r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes buffer{0};
        while (buffer.size() < (1u << 20))
            buffer.insert(buffer.end(), row.line.begin(), row.line.end());
        buffer.insert(buffer.end(), row.tail.begin(), row.tail.end());
        const std::size_t payload = buffer.size() - 1;

        ReceiveBuffer received;
        received.Append(buffer.data(), buffer.size());
        LineList lines;
        const long long before = heap::ResetPeak();
        ASSERT_TRUE(CheckAndConvert(received, lines));
        const auto extra = static_cast<std::size_t>(heap::peak.load() - before);
        EXPECT_LE(extra, payload + Bookkeeping) << "payload " << payload;
        EXPECT_GT(lines.Count(), 1000u);
    }
}

// ---------------------------------------------------------------------------
// Receive buffer.

// Storing a chunk costs its copy and nothing else, however much the buffer holds:
// once the room is readied (after the previous echo), an append allocates
// nothing, and nothing already held ever moves.
TEST(ReceiveBuffer, StoringAChunkNeitherAllocatesNorMovesWhatIsHeld) {
    ReceiveBuffer buffer;
    Bytes chunk(4093); // not a divisor of any segment: chunks straddle their edges
    std::vector<const std::uint8_t*> segmentStarts;
    std::size_t appendsThatAllocated = 0;
    std::uint8_t next = 0;
    while (buffer.size() < (40u << 20)) {
        for (auto& b : chunk)
            b = next++;
        buffer.Prepare(64 * 1024);
        const long long before = heap::live.load();
        buffer.Append(chunk.data(), chunk.size());
        appendsThatAllocated += heap::live.load() != before;
        for (std::size_t i = 0; i < segmentStarts.size(); ++i)
            ASSERT_EQ(buffer.SegmentAt(i).data, segmentStarts[i]) << "segment " << i << " moved";
        while (segmentStarts.size() < buffer.SegmentCount())
            segmentStarts.push_back(buffer.SegmentAt(segmentStarts.size()).data);
    }
    EXPECT_EQ(appendsThatAllocated, 0u);
    EXPECT_LE(buffer.SegmentCount(), 12u) << "segments grow with the download";

    std::uint8_t expected = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < buffer.SegmentCount(); ++i) {
        const ReceiveBuffer::Segment segment = buffer.SegmentAt(i);
        for (std::size_t j = 0; j < segment.size; ++j)
            ASSERT_EQ(segment.data[j], expected++) << "at " << total + j;
        total += segment.size;
    }
    EXPECT_EQ(total, buffer.size());
}

long ResidentPeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A download's receive buffer goes back to the system segment by segment while
// it is converted, so the data are resident about once: the peak grows by a
// segment or so, not by the size of the file. (In a child of its own, whose
// peak is this conversion's.)
TEST(CheckAndConvertMemory, ReceiveBufferIsGivenBackAsItIsConverted) {
    constexpr std::size_t Size = 48 << 20;
    const auto report = RunInChild([]() -> ChildReport {
        ReceiveBuffer buffer;
        std::string chunk;
        while (chunk.size() < 4096)
            chunk += "  12.5\t13.0\r\n";
        chunk.resize(4096);
        chunk[0] = 0;
        buffer.Append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        chunk[0] = ' ';
        while (buffer.size() < Size)
            buffer.Append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        const long before = ResidentPeakKiB();
        LineList lines;
        const bool passed = CheckAndConvert(buffer, lines);
        return ChildReport::With({{"passed", passed ? "1" : "0"},
                                  {"peak before", std::to_string(before)},
                                  {"peak after", std::to_string(ResidentPeakKiB())},
                                  {"file size", std::to_string(lines.Content().size())}});
    });
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->fields.size(), 4u);
    EXPECT_EQ(report->Field("passed"), "1");
    const long before = std::stol(report->Field("peak before"));
    const long after = std::stol(report->Field("peak after"));
    EXPECT_GT(std::stol(report->Field("file size")), static_cast<long>(Size / 2));
    // The largest segment is 8 MiB.
    // AddressSanitizer adds its shadow of the file's block, an eighth of it.
    long bound = 12 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    bound += static_cast<long>(Size / 8 / 1024);
#endif
    EXPECT_LE(after - before, bound) << "peak before " << before << " KiB, after " << after;
}

// A download that fits in one segment: its pages go back as they are read, not
// only once the whole segment is converted, so that the data are not held twice.
TEST(CheckAndConvertMemory, OneSegmentIsGivenBackAsItIsRead) {
    constexpr std::size_t Size = 24 << 20;
    const auto report = RunInChild([]() -> ChildReport {
        ReceiveBuffer buffer(Size + 1);
        std::string chunk;
        while (chunk.size() < 4096)
            chunk += "  12.5\t13.0\r\n";
        chunk.resize(4096);
        chunk[0] = 0;
        buffer.Append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        chunk[0] = ' ';
        while (buffer.size() < Size)
            buffer.Append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        const std::string payload(reinterpret_cast<const char*>(buffer.SegmentAt(0).data) + 1,
                                  buffer.size() - 1);
        const long before = ResidentPeakKiB();
        LineList lines;
        const bool passed = CheckAndConvert(buffer, lines);
        const long after = ResidentPeakKiB();
        return ChildReport::With(
            {{"passed", passed ? "1" : "0"},
             {"peak before", std::to_string(before)},
             {"peak after", std::to_string(after)},
             {"exact", passed && lines.Content() == ModelDataFile(payload) ? "1" : "0"}});
    });
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->fields.size(), 4u);
    EXPECT_EQ(report->Field("passed"), "1");
    EXPECT_EQ(report->Field("exact"), "1");
    const long before = std::stol(report->Field("peak before"));
    const long after = std::stol(report->Field("peak after"));
    // A copy of the payload is held beside the buffer all along; what
    // converting adds is about a stride of the file ahead of what has been
    // given back of the buffer. Holding both whole would add 18 MiB.
    long bound = 2 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    bound += static_cast<long>(Size / 8 / 1024);
#endif
    EXPECT_LE(after - before, bound) << "peak before " << before << " KiB, after " << after;
}

// ---------------------------------------------------------------------------
// Writing the file.

class WriteTest : public ::testing::Test {
protected:
    void SetUp() override { oldUmask_ = ::umask(022); }
    void TearDown() override { ::umask(oldUmask_); }

    static LineList Lines(std::u16string text) {
        LineList lines;
        lines.SetText(std::move(text));
        return lines;
    }

    // Names in the directory that the write may have left behind.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path()))
            if (entry.path().filename().string().front() == '.')
                names.push_back(entry.path().string());
        return names;
    }

    TempDirectory dir_;
    mode_t oldUmask_ = 022;
};

const std::u16string Readings = u"Тальвена ЗК-7\n  12.5\t13.0\n№ 5";
const std::string ReadingsBytes =
    "\xD2\xE0\xEB\xFC\xE2\xE5\xED\xE0 \xC7\xCA-7\n  12.5\t13.0\n\xB9 5\n";

TEST_F(WriteTest, NewFileHoldsTheLinesWithModeFromTheUmask) {
    const struct {
        mode_t umask;
        mode_t mode;
    } rows[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}, {002, 0664}};
    for (const auto& row : rows) {
        SCOPED_TRACE("umask " + std::to_string(row.umask));
        const std::string path = dir_ / ("new" + std::to_string(row.umask) + ".tlv");
        ::umask(row.umask);
        WriteLineList(Lines(Readings), path);
        EXPECT_EQ(Hex(ReadFile(path)), Hex(ReadingsBytes));
        EXPECT_EQ(ModeOf(path), row.mode);
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(WriteTest, EmptyListGivesEmptyFile) {
    WriteLineList(LineList(), dir_ / "new.tlv");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "new.tlv"));
    EXPECT_EQ(ReadFile(dir_ / "new.tlv"), "");

    WriteFile(dir_ / "old.tlv", "old content\n");
    WriteLineList(LineList(), dir_ / "old.tlv");
    EXPECT_EQ(ReadFile(dir_ / "old.tlv"), "");
}

TEST_F(WriteTest, ReplacesALongerFileAndKeepsItsMode) {
    const std::string path = dir_ / "data.tlv";
    WriteFileWithMode(path, std::string(100000, 'o'), 0604);
    ::umask(077); // the old mode must win over the umask
    WriteLineList(Lines(Readings), path);
    EXPECT_EQ(Hex(ReadFile(path)), Hex(ReadingsBytes));
    EXPECT_EQ(ModeOf(path), 0604u);
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(WriteTest, SymbolicLinkKeptAndItsTargetReplaced) {
    const struct {
        const char* name;
        std::string linkTarget; // as stored in the link
        std::string finalPath;  // the file that must receive the data
        std::string secondLink; // a link in between, when set
        bool targetExists;
    } rows[] = {
        {"RelativeLink", "files/real.tlv", "files/real.tlv", "", true},
        {"AbsoluteLink", dir_ / "files/real.tlv", "files/real.tlv", "", true},
        {"DanglingLink", "files/not-yet.tlv", "files/not-yet.tlv", "", false},
        {"ChainOfLinks", "files/middle", "files/real.tlv", "real.tlv", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir_ / "files");
        std::filesystem::remove(dir_ / "link.tlv");
        std::filesystem::create_directory(dir_ / "files");
        if (row.targetExists)
            WriteFileWithMode(dir_ / "files/real.tlv", std::string(5000, 'o'), 0640);
        if (!row.secondLink.empty())
            std::filesystem::create_symlink(row.secondLink, dir_ / "files/middle");
        std::filesystem::create_symlink(row.linkTarget, dir_ / "link.tlv");

        WriteLineList(Lines(Readings), dir_ / "link.tlv");

        EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.tlv"));
        EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link.tlv").string(), row.linkTarget);
        EXPECT_FALSE(std::filesystem::is_symlink(dir_ / row.finalPath));
        EXPECT_EQ(Hex(ReadFile(dir_ / row.finalPath)), Hex(ReadingsBytes));
        EXPECT_EQ(ModeOf(dir_ / row.finalPath), row.targetExists ? 0640u : 0644u);
        EXPECT_TRUE(Leftovers().empty());
    }
}

// Another user's link is not followed in a folder that anybody but the operator
// (and root) may write to: sticky or not, writable by a group (the lab's shared
// data folder), by everybody, or by an owner who is another user, whatever the
// system's protected_symlinks says. The save fails with EACCES and nothing
// changes anywhere. The operator's own links and root's are followed, and so is
// another user's in a folder that only root may write to. Every link of a chain
// is looked at.
TEST_F(WriteTest, OtherUsersLinksAreFollowedOnlyWhereNobodyElseMayWrite) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* name;
        mode_t mode; // of the directory that holds the link
        uid_t directoryOwner;
        uid_t linkOwner;
        const char* target;  // relative to the test's folder
        bool throughOwnLink; // the file name is an own link to that link
        int error;           // 0: the link is followed
    } rows[] = {
        {"OtherUsersLinkInStickyWorldWritable", 01777, 0, NobodyId, "files/real.tlv", false,
         EACCES},
        {"OtherUsersDanglingLink", 01777, 0, NobodyId, "files/not-yet.tlv", false, EACCES},
        {"OtherUsersLinkBehindAnOwnLink", 01777, 0, NobodyId, "files/real.tlv", true, EACCES},
        {"OwnLink", 01777, 0, 0, "files/real.tlv", false, 0},
        // The kernel trusts the owner of a sticky folder; the owner may be anybody.
        {"LinkOfTheDirectorysOwner", 01777, NobodyId, NobodyId, "files/real.tlv", false, EACCES},
        {"StickyButNotWorldWritable", 01775, 0, NobodyId, "files/real.tlv", false, EACCES},
        {"WorldWritableButNotSticky", 0777, 0, NobodyId, "files/real.tlv", false, EACCES},
        {"GroupWritableSharedFolder", 02775, 0, NobodyId, "files/real.tlv", false, EACCES},
        {"OtherUsersLinkInTheirOwnFolder", 0755, NobodyId, NobodyId, "files/real.tlv", false,
         EACCES},
        {"OtherUsersLinkInAFolderOnlyRootWrites", 0755, 0, NobodyId, "files/real.tlv", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir_ / "files");
        std::filesystem::remove_all(dir_ / "shared");
        std::filesystem::remove(dir_ / "own.tlv");
        std::filesystem::create_directory(dir_ / "files");
        WriteFileWithMode(dir_ / "files/real.tlv", "old content 12.5\n", 0666);
        std::filesystem::create_directory(dir_ / "shared");
        const std::string link = dir_ / "shared/link.tlv";
        std::filesystem::create_symlink(dir_ / row.target, link);
        ASSERT_EQ(::lchown(link.c_str(), row.linkOwner, row.linkOwner), 0);
        ASSERT_EQ(::chown((dir_ / "shared").c_str(), row.directoryOwner, 0), 0);
        ASSERT_EQ(::chmod((dir_ / "shared").c_str(), row.mode), 0);
        std::string fileName = link;
        if (row.throughOwnLink) {
            std::filesystem::create_symlink(link, dir_ / "own.tlv");
            fileName = dir_ / "own.tlv";
        }
        const auto before = Snapshot(dir_);

        int error = 0;
        try {
            WriteLineList(Lines(Readings), fileName);
        } catch (const std::system_error& failure) {
            error = failure.code().value();
        }

        EXPECT_EQ(error, row.error);
        if (row.error != 0) {
            EXPECT_EQ(Snapshot(dir_), before);
        } else {
            EXPECT_EQ(Hex(ReadFile(dir_ / row.target)), Hex(ReadingsBytes));
            EXPECT_TRUE(std::filesystem::is_symlink(link));
        }
    }
}

// The walk alone: links followed name by name (relative, absolute, to a folder,
// in a chain, dangling), ".." taken from the folder reached, not from the text,
// and the end held as an entry of the folder it is in.
TEST_F(WriteTest, PathWalkEndsInTheEntryOfTheFolderItReached) {
    std::filesystem::create_directories(dir_ / "files/sub");
    WriteFile(dir_ / "files/real.tlv", "old content 12.5\n");
    std::filesystem::create_symlink("files/real.tlv", dir_ / "link-rel");
    std::filesystem::create_symlink(dir_ / "files/real.tlv", dir_ / "link-abs");
    std::filesystem::create_symlink("files", dir_ / "dir-link");
    std::filesystem::create_symlink("dir-link/real.tlv", dir_ / "chain");
    std::filesystem::create_symlink("files/new.tlv", dir_ / "dangling");
    std::filesystem::create_symlink("files/sub", dir_ / "sub-link");
    const struct {
        const char* path; // below the test's folder
        const char* name;
        bool exists;
    } rows[] = {
        {"files/real.tlv", "real.tlv", true},
        {"files//./real.tlv", "real.tlv", true},
        {"link-rel", "real.tlv", true},
        {"link-abs", "real.tlv", true},
        {"dir-link/real.tlv", "real.tlv", true},
        {"chain", "real.tlv", true},
        {"dangling", "new.tlv", false},
        {"files/sub/../real.tlv", "real.tlv", true},
        {"sub-link/../new.tlv", "new.tlv", false},
    };
    struct stat files {};
    ASSERT_EQ(::stat((dir_ / "files").c_str(), &files), 0);
    struct stat real {};
    ASSERT_EQ(::stat((dir_ / "files/real.tlv").c_str(), &real), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const datafile::FolderEntry entry = datafile::WalkToEntry(dir_ / row.path);
        struct stat folder {};
        ASSERT_EQ(::fstat(entry.folder.get(), &folder), 0);
        EXPECT_EQ(folder.st_ino, files.st_ino) << entry.folderPath;
        EXPECT_EQ(entry.name, row.name);
        EXPECT_EQ(entry.exists, row.exists);
        if (row.exists) {
            EXPECT_EQ(entry.status.st_ino, real.st_ino);
        }
    }

    // Whatever becomes of the folder's name afterwards, the entry stays in the
    // folder that was walked to.
    const datafile::FolderEntry entry = datafile::WalkToEntry(dir_ / "dir-link/real.tlv");
    std::filesystem::rename(dir_ / "files", dir_ / "moved");
    std::filesystem::create_directory(dir_ / "files");
    WriteFile(dir_ / "files/real.tlv", "a decoy\n");
    struct stat held {};
    ASSERT_EQ(::fstatat(entry.folder.get(), entry.name.c_str(), &held, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(held.st_ino, real.st_ino);
}

// Runs action in a child process, so that limits and identities set for it stay
// there. Returns the errno of the std::system_error it threw, 0 if it succeeded,
// -1 when the child could not prepare or did not report.
int ErrorInChild(const std::function<bool()>& prepare, const std::function<void()>& action) {
    const auto report = RunInChild([&]() -> ChildReport {
        if (!prepare())
            return ChildReport::Skipped("prepare failed");
        try {
            action();
            return ChildReport::With({{"errno", "0"}});
        } catch (const std::system_error& error) {
            return ChildReport::With({{"errno", std::to_string(error.code().value())}});
        }
    });
    if (!report || report->fields.size() != 1u || !report->skip.empty()) {
        ADD_FAILURE() << "the child could not prepare, or did not report";
        return -1;
    }
    return std::stoi(report->Field("errno"));
}

int WriteInChild(const std::function<bool()>& prepare, const LineList& lines,
                 const std::string& path) {
    return ErrorInChild(prepare, [&] { WriteLineList(lines, path); });
}

TEST_F(WriteTest, FailuresLeaveEverythingAsItWas) {
    std::filesystem::create_directory(dir_ / "sub");
    std::filesystem::create_directory(dir_ / "empty");
    WriteFile(dir_ / "sub/data.tlv", "old content 12.5\n");
    WriteFile(dir_ / "plain", "a file, not a directory\n");
    std::filesystem::create_symlink("loop-b", dir_ / "loop-a");
    std::filesystem::create_symlink("loop-a", dir_ / "loop-b");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);

    const struct {
        const char* name;
        std::string path;
        std::u16string text;
        int error;
    } rows[] = {
        {"MissingDirectory", dir_ / "missing/data.tlv", Readings, ENOENT},
        {"TargetIsADirectory", dir_ / "empty", Readings, EISDIR},
        {"ParentIsAFile", dir_ / "plain/data.tlv", Readings, ENOTDIR},
        {"LinkLoop", dir_ / "loop-a", Readings, ELOOP},
        {"NotARegularFile", dir_ / "fifo", Readings, EINVAL},
        {"CharacterOutsideTheCodePage", dir_ / "sub/data.tlv", u"12.5\n\u4E00\n", EILSEQ},
    };
    const auto before = Snapshot(dir_);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            WriteLineList(Lines(row.text), row.path);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(row.error, std::generic_category()))
                << error.what();
        }
        EXPECT_EQ(Snapshot(dir_), before);

        // The check before a download finds every reason that lies in the path,
        // and changes nothing either.
        int checkError = 0;
        try {
            datafile::CheckReplaceable(row.path);
        } catch (const std::system_error& error) {
            checkError = error.code().value();
        }
        EXPECT_EQ(checkError, row.error == EILSEQ ? 0 : row.error);
        EXPECT_EQ(Snapshot(dir_), before);
    }
    for (const std::string& writable : {dir_ / "sub/data.tlv", dir_ / "new.tlv"}) {
        EXPECT_NO_THROW(datafile::CheckReplaceable(writable)) << writable;
        EXPECT_EQ(Snapshot(dir_), before) << writable;
    }
}

// A failed save carries what failed as values, the system's code, the step and
// the path walked to, free of links: the operator's message is made from them.
TEST_F(WriteTest, FailuresCarryTheirStepAndPath) {
    std::filesystem::create_directory(dir_ / "empty");
    WriteFile(dir_ / "plain", "a file, not a directory\n");
    std::filesystem::create_symlink("loop-b", dir_ / "loop-a");
    std::filesystem::create_symlink("loop-a", dir_ / "loop-b");
    std::filesystem::create_symlink("empty", dir_ / "to-empty");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    const std::string real = std::filesystem::canonical(dir_.Path());

    using datafile::SaveStep;
    const struct {
        const char* name;
        std::string fileName;
        int error;
        SaveStep step;
        std::string path;
    } rows[] = {
        {"MissingFolder", dir_ / "missing/data.tlv", ENOENT, SaveStep::Walk, real + "/missing"},
        {"FolderIsAFile", dir_ / "plain/data.tlv", ENOTDIR, SaveStep::Walk, real + "/plain"},
        {"LinkLoop", dir_ / "loop-a", ELOOP, SaveStep::Walk, dir_ / "loop-a"},
        {"NameEndsInAFolder", dir_ / "empty/", EISDIR, SaveStep::Walk, dir_ / "empty/"},
        {"TargetIsAFolder", dir_ / "empty", EISDIR, SaveStep::JudgeTarget, real + "/empty"},
        {"LinkToAFolder", dir_ / "to-empty", EISDIR, SaveStep::JudgeTarget, real + "/empty"},
        {"TargetIsAFifo", dir_ / "fifo", EINVAL, SaveStep::JudgeTarget, real + "/fifo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool checkOnly : {false, true}) {
            SCOPED_TRACE(checkOnly ? "check before a download" : "write");
            try {
                if (checkOnly)
                    datafile::CheckReplaceable(row.fileName);
                else
                    WriteLineList(Lines(Readings), row.fileName);
                ADD_FAILURE() << "no exception";
            } catch (const datafile::SaveError& error) {
                EXPECT_EQ(error.code().value(), row.error) << error.what();
                EXPECT_EQ(error.Step(), row.step) << error.what();
                EXPECT_EQ(error.Path(), row.path);
            }
        }
    }
}

// Replacing by rename makes a new file: it needs a folder that takes new files,
// and the new file belongs to the writer. Where that would fail, or change whose
// file it is, the file is written in place instead, as a plain truncate-and-write
// would: the same inode, owner and group, and every hard link sees the new
// content. A file that the writer may not write is neither replaced nor written,
// as a plain open for writing would refuse it. Written by the user nobody unless a
// row says otherwise; the folder and the files belong to root unless a row says
// otherwise. The check before a download finds what the write will find, short of
// a size limit.
TEST_F(WriteTest, WhereRenameCannotKeepTheFileItIsWrittenInPlace) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner = 0;
        mode_t fileMode;
        uid_t fileOwner = 0;
        gid_t fileGroup = 0;
        long long sizeLimit = 0;    // 0: none
        int error = 0;              // 0: written
        bool inPlace = false;       // the same inode afterwards
        bool cannotReserve = false; // the file system has no fallocate()
        std::size_t oldSize = 0;    // of the old content; 0: a short line
        bool byRoot = false;        // written by root instead of nobody
        bool hardLink = false;      // the file has a second name, also.tlv
    } rows[] = {
        {.name = "FolderThatTakesNoNewFiles",
         .folderMode = 0555,
         .fileMode = 0666,
         .inPlace = true},
        {.name = "OtherUsersFileInASharedFolder",
         .folderMode = 0777,
         .fileMode = 0666,
         .inPlace = true},
        {.name = "OtherUsersFileInAStickyFolder",
         .folderMode = 01777,
         .fileMode = 0666,
         .inPlace = true},
        {.name = "OwnFileOfAGroupNotOurs",
         .folderMode = 0755,
         .folderOwner = NobodyId,
         .fileMode = 0664,
         .fileOwner = NobodyId,
         .inPlace = true,
         .hardLink = true},
        // Another name of the file, which somebody else may have made (without
        // protected_hardlinks anybody may link to any file): written in place,
        // the file would change under that name too. Only the operator's own
        // file in a folder nobody else may write to is written through its
        // other names.
        {.name = "OtherUsersFileWithAnotherNameInAFolderThatTakesNoNewFiles",
         .folderMode = 0555,
         .fileMode = 0666,
         .error = EMLINK,
         .inPlace = true,
         .hardLink = true},
        {.name = "OtherUsersFileWithAnotherNameInASharedFolder",
         .folderMode = 0777,
         .fileMode = 0666,
         .error = EMLINK,
         .inPlace = true,
         .hardLink = true},
        {.name = "OwnFileOfAGroupNotOursWithAnotherNameInAGroupFolder",
         .folderMode = 02775,
         .folderOwner = NobodyId,
         .fileMode = 0664,
         .fileOwner = NobodyId,
         .error = EMLINK,
         .inPlace = true,
         .hardLink = true},
        {.name = "OwnFileInOwnFolderIsReplacedByRename",
         .folderMode = 0755,
         .folderOwner = NobodyId,
         .fileMode = 0644,
         .fileOwner = NobodyId,
         .fileGroup = NobodyId},
        {.name = "ReadOnlyFileInAFolderThatTakesNoNewFiles",
         .folderMode = 0555,
         .fileMode = 0644,
         .error = EACCES,
         .inPlace = true},
        // The operator's own read-only file in the operator's own folder.
        {.name = "OwnReadOnlyFileInOwnFolder",
         .folderMode = 0755,
         .folderOwner = NobodyId,
         .fileMode = 0444,
         .fileOwner = NobodyId,
         .fileGroup = NobodyId,
         .error = EACCES,
         .inPlace = true},
        {.name = "ReadOnlyFileThatRootMayWrite",
         .folderMode = 0755,
         .fileMode = 0444,
         .byRoot = true},
        // The part beyond the old end is written first; cut short, the file goes
        // back to its old length before any old byte has changed.
        {.name = "InPlaceWritePastTheSizeLimit",
         .folderMode = 0555,
         .fileMode = 0666,
         .sizeLimit = 100000,
         .error = EFBIG,
         .inPlace = true},
        {.name = "InPlaceWhereNothingCanBeReserved",
         .folderMode = 0555,
         .fileMode = 0666,
         .inPlace = true,
         .cannotReserve = true},
        // Nothing of a longer old content may stay behind the new one.
        {.name = "LongerFileWrittenInPlace",
         .folderMode = 0555,
         .fileMode = 0666,
         .inPlace = true,
         .oldSize = 1000000},
    };
    std::u16string text;
    while (text.size() < 300000)
        text += u"  12.5\t13.0 Тальвена\n";
    const LineList lines = Lines(text);
    const std::string newContent = Encoded(lines);
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string oldContent = "old content 12.5\n";
        while (oldContent.size() < row.oldSize)
            oldContent += "old content 12.5\n";
        const std::string folder = dir_ / row.name;
        const std::string path = folder + "/data.tlv";
        const std::string otherName = folder + "/also.tlv";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        WriteFileWithMode(path, oldContent, row.fileMode);
        if (row.hardLink) {
            ASSERT_EQ(::link(path.c_str(), otherName.c_str()), 0);
        }
        ASSERT_EQ(::chown(path.c_str(), row.fileOwner, row.fileGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.fileMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), row.folderOwner, row.folderOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.folderMode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        const auto prepare = [&row] {
            if (row.cannotReserve && !RefuseFallocate())
                return false;
            if (row.sizeLimit > 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{static_cast<rlim_t>(row.sizeLimit),
                                   static_cast<rlim_t>(row.sizeLimit)};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return false;
            }
            return row.byRoot || BecomeNobody();
        };

        const int checkError = ErrorInChild(prepare, [&] { datafile::CheckReplaceable(path); });
        EXPECT_EQ(checkError, row.sizeLimit > 0 ? 0 : row.error) << "the check before";
        EXPECT_TRUE(ReadFile(path) == oldContent) << "the check changed the file";

        const int error = WriteInChild(prepare, lines, path);

        EXPECT_EQ(error, row.error);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, row.inPlace);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (row.inPlace) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
        const std::string saved = ReadFile(path);
        if (row.error == 0) {
            EXPECT_TRUE(saved == newContent) << saved.size() << " bytes";
            // A hard link keeps the file it named: the new content in place.
            if (row.hardLink) {
                EXPECT_TRUE(ReadFile(otherName) == newContent);
            }
        } else {
            EXPECT_EQ(saved, oldContent);
            if (row.hardLink) {
                EXPECT_EQ(ReadFile(otherName), oldContent);
            }
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        const std::vector<std::string> expected =
            row.hardLink ? std::vector<std::string>{"also.tlv", "data.tlv"}
                         : std::vector<std::string>{"data.tlv"};
        EXPECT_EQ(names, expected) << "left behind";
    }
}

// A file-size limit makes the write fail after part of the data has gone to disk,
// as a full disk would; the old file must survive whole.
TEST_F(WriteTest, WriteFailingPartWayLeavesTheOldFile) {
    WriteFile(dir_ / "data.tlv", "old content 12.5\n");
    const auto before = Snapshot(dir_);
    std::u16string text;
    while (text.size() < 300000)
        text += u"  12.5\t13.0 Тальвена\n";
    const int error = WriteInChild(
        [] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{100000, 100000};
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        Lines(text), dir_ / "data.tlv");
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(Snapshot(dir_), before);

    // Under a limit the data fit in, the same write goes through.
    const int fits = WriteInChild(
        [] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000000, 1000000};
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        Lines(text), dir_ / "data.tlv");
    EXPECT_EQ(fits, 0);
    EXPECT_EQ(ReadFile(dir_ / "data.tlv").size(), text.size() + 0u);
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------------------------------------------------------------------
// What a replaced file keeps, and a folder or file swapped while it is saved.

// A POSIX ACL in the form the kernel keeps it in the attribute
// system.posix_acl_access: a version, then (tag, permissions, id) entries in
// little-endian order, sorted by tag and id.
std::string AccessAcl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::string value;
    const auto put = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i)
            value.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return value;
}
constexpr std::uint32_t AclUserObj = 0x01, AclUser = 0x02, AclGroupObj = 0x04, AclMask = 0x10,
                        AclOther = 0x20, AclNoId = 0xFFFFFFFF;

// The value of an extended attribute, or "(none: errno)".
std::string Attribute(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (size < 0)
        return "(none: " + std::to_string(errno) + ")";
    value.resize(static_cast<std::size_t>(size));
    return value;
}

std::string Describe(const datafile::NotKept& lost) {
    std::string text;
    if (lost.owner)
        text += "owner ";
    if (lost.mode)
        text += "mode ";
    if (lost.accessControlList)
        text += "acl ";
    if (lost.unreadAttributes)
        text += "unread ";
    for (const std::string& name : lost.extendedAttributes)
        text += name + " ";
    return text;
}

// A file replaced by rename is a new file: it must get the old one's ACL (a
// named user's entry, and the mask that the group bits show, so that the group
// gains nothing) and its extended attributes, on the unnamed-file path and on
// the hidden-file path alike. What the writer may not set is named, and the
// download goes through all the same.
TEST_F(WriteTest, ReplacedFileKeepsItsAclAndExtendedAttributes) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* name;
        bool unnamedFiles;            // false: the file system has no O_TMPFILE
        bool byRoot;                  // written by root instead of the file's owner, nobody
        const char* privateAttribute; // set by root, or nullptr
        std::string notKept;
    } rows[] = {
        {.name = "UnnamedTemporaryFile",
         .unnamedFiles = true,
         .byRoot = false,
         .privateAttribute = nullptr,
         .notKept = ""},
        {.name = "HiddenTemporaryFile",
         .unnamedFiles = false,
         .byRoot = false,
         .privateAttribute = nullptr,
         .notKept = ""},
        // Only root may set an attribute of the security namespace.
        {.name = "AttributeTheWriterMayNotSet",
         .unnamedFiles = true,
         .byRoot = false,
         .privateAttribute = "security.tlvtest",
         .notKept = "security.tlvtest "},
        {.name = "RootKeepsTrustedAttributes",
         .unnamedFiles = false,
         .byRoot = true,
         .privateAttribute = "trusted.tlvtest",
         .notKept = ""},
    };
    // The group may read, the mask lets it write too, and daemon (1) may write:
    // the mode shows the mask as the group bits, 0660.
    const std::string acl = AccessAcl({{AclUserObj, 6, AclNoId},
                                       {AclUser, 6, 1},
                                       {AclGroupObj, 4, AclNoId},
                                       {AclMask, 6, AclNoId},
                                       {AclOther, 0, AclNoId}});
    static constexpr const char* NoFilterHere =
        "no seccomp filter can be installed here to refuse unnamed files";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir_ / row.name;
        const std::string path = folder + "/data.tlv";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), NobodyId, NobodyId), 0);
        WriteFileWithMode(path, "old content 12.5\n", 0640);
        ASSERT_EQ(::chown(path.c_str(), NobodyId, NobodyId), 0);
        if (::setxattr(path.c_str(), "user.calibration", "2026-11", 7, 0) != 0)
            GTEST_SKIP() << "the file system of " << dir_.Path()
                         << " takes no user attributes: " << SystemErrorText(errno);
        if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "the file system of " << dir_.Path()
                         << " takes no ACLs: " << SystemErrorText(errno);
        if (row.privateAttribute && ::setxattr(path.c_str(), row.privateAttribute, "x", 1, 0) != 0)
            GTEST_SKIP() << "the file system takes no " << row.privateAttribute << ": "
                         << SystemErrorText(errno);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_EQ(before.st_mode & 07777, 0660u);

        const auto report = RunInChild([&]() -> ChildReport {
            if (!row.unnamedFiles && !RefuseTmpfile())
                return ChildReport::Skipped(NoFilterHere);
            if (!row.byRoot && !BecomeNobody())
                return ChildReport::Skipped("cannot become nobody");
            try {
                return ChildReport::With(
                    {{"notKept", Describe(WriteLineList(Lines(Readings), path))}});
            } catch (const std::system_error& error) {
                return ChildReport::With({{"failure", error.what()}});
            }
        });

        ASSERT_TRUE(report);
        if (report->skip == NoFilterHere) {
            // Under an emulator of another architecture, which installs no
            // filter of the emulated program's: the other rows still run.
            std::cout << row.name << ": left out, " << NoFilterHere << "\n";
            continue;
        }
        ASSERT_EQ(report->skip, "");
        EXPECT_EQ(report->Field("failure"), "");
        EXPECT_EQ(report->Field("notKept"), row.notKept);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "not replaced by rename";
        EXPECT_EQ(Hex(ReadFile(path)), Hex(ReadingsBytes));
        EXPECT_EQ(after.st_mode, before.st_mode) << "the group bits must not change";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(Hex(Attribute(path, "system.posix_acl_access")), Hex(acl));
        EXPECT_EQ(Attribute(path, "user.calibration"), "2026-11");
        if (row.privateAttribute && row.notKept.empty()) {
            EXPECT_EQ(Attribute(path, row.privateAttribute), "x");
        }
        EXPECT_TRUE(Leftovers().empty());
    }
}

// A FUSE layer that hides the attributes of the file beneath it (bindfs
// --xattr-none answers every attribute call with ENOTSUP): the old file's ACL
// cannot even be read, the new file has none, and the save must not claim that
// everything was kept. A native file system that says ENOTSUP has no attributes,
// and is not named.
TEST_F(WriteTest, AttributesThatAFuseLayerHidesAreNamedAsNotKept) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a FUSE file system";
    if (::access("/usr/bin/bindfs", X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs bindfs and /dev/fuse";
    const std::string lower = dir_ / "lower";
    const std::string upper = dir_ / "upper";
    const std::string path = lower + "/data.tlv";
    ASSERT_EQ(::mkdir(lower.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
    WriteFileWithMode(path, "old content 12.5\n", 0640);
    const std::string acl = AccessAcl({{AclUserObj, 6, AclNoId},
                                       {AclUser, 6, 1},
                                       {AclGroupObj, 4, AclNoId},
                                       {AclMask, 6, AclNoId},
                                       {AclOther, 0, AclNoId}});
    if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "the file system of " << dir_.Path()
                     << " takes no ACLs: " << SystemErrorText(errno);

    // Mounted and unmounted in a child of its own mount namespace: the FUSE
    // daemon ends with the unmount, and no mount outlives the child.
    const auto report = RunInChild([&]() -> ChildReport {
        if (!UsePrivateMounts())
            return ChildReport::Skipped("cannot make the mounts private");
        const std::string mount = "/usr/bin/bindfs --xattr-none '" + lower + "' '" + upper + "'";
        if (std::system(mount.c_str()) != 0)
            return ChildReport::Skipped("bindfs could not mount");
        ChildReport report;
        try {
            report = ChildReport::With(
                {{"notKept", Describe(WriteLineList(Lines(Readings), upper + "/data.tlv"))}});
        } catch (const std::system_error& error) {
            report = ChildReport::With({{"failure", error.what()}});
        }
        if (::umount2(upper.c_str(), 0) != 0)
            return ChildReport::With({{"failure", "cannot unmount bindfs"}});
        return report;
    });

    ASSERT_TRUE(report);
    if (!report->skip.empty())
        GTEST_SKIP() << report->skip;
    EXPECT_EQ(report->Field("failure"), "");
    EXPECT_EQ(report->Field("notKept"), "unread ");
    EXPECT_EQ(Hex(ReadFile(path)), Hex(ReadingsBytes));
}

// What the test's hook does between the plan and the first open in the folder.
enum class Swap {
    FolderForLink,     // the chosen folder exchanged with a link to the victim's own
    TargetForFifo,     // the target replaced by a FIFO that nobody reads
    TargetForReadFifo, // the same, with a reader waiting on it
    TargetForFile,     // the target replaced by another regular file
};

struct SwapState {
    Swap swap = Swap::FolderForLink;
    std::string shared; // the sticky folder that holds the chosen one
    UniqueFd reader;
    bool ran = false;
};
SwapState* CurrentSwap = nullptr;

// Runs as the victim, who keeps root as its saved user ID for this moment.
void SwapNow() {
    SwapState& state = *CurrentSwap;
    state.ran = true;
    if (::seteuid(0) != 0)
        std::abort();
    const std::string chosen = state.shared + "/adir";
    const std::string target = chosen + "/out.tlv";
    bool done = false;
    switch (state.swap) {
    case Swap::FolderForLink:
        done = ::renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, (state.shared + "/swap").c_str(),
                           RENAME_EXCHANGE) == 0;
        break;
    case Swap::TargetForFifo:
    case Swap::TargetForReadFifo:
        done = ::mkfifo((chosen + "/fifo").c_str(), 0666) == 0 &&
               ::chmod((chosen + "/fifo").c_str(), 0666) == 0 &&
               ::rename((chosen + "/fifo").c_str(), target.c_str()) == 0;
        if (state.swap == Swap::TargetForReadFifo) {
            state.reader.reset(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            done = done && state.reader.valid();
        }
        break;
    case Swap::TargetForFile:
        WriteFile(chosen + "/other", "the attacker's file\n");
        done = ::chmod((chosen + "/other").c_str(), 0666) == 0 &&
               ::rename((chosen + "/other").c_str(), target.c_str()) == 0;
        break;
    }
    if (!done || ::seteuid(NobodyId) != 0)
        std::abort();
}

// Another user swaps things in a shared sticky folder (/tmp) at the worst
// moment: after the save has judged the path and before it opens anything
// there. A save that walked to a folder works in that folder, whatever its name
// leads to by now: the victim's own folder behind the swapped link keeps its
// file byte for byte. A target that is not the file judged (a FIFO, another
// file) fails the save with ESTALE at once, nothing written or waited for, and
// the old file whole. The victim is nobody; the folder and the link belong to
// root.
TEST_F(WriteTest, SwapAfterTheCheckNeverReachesOutsideTheChosenFolder) {
    if (const std::string why = CannotActAsOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    enum class Old { None, Own, OtherUsers };
    const struct {
        const char* name;
        bool checkOnly; // CheckReplaceable instead of the save
        Old old;
        Swap swap;
        int error;
    } rows[] = {
        {.name = "FolderSwappedBeforeANewFile",
         .checkOnly = false,
         .old = Old::None,
         .swap = Swap::FolderForLink,
         .error = 0},
        {.name = "FolderSwappedBeforeARename",
         .checkOnly = false,
         .old = Old::Own,
         .swap = Swap::FolderForLink,
         .error = 0},
        {.name = "FolderSwappedBeforeAWriteInPlace",
         .checkOnly = false,
         .old = Old::OtherUsers,
         .swap = Swap::FolderForLink,
         .error = 0},
        {.name = "FolderSwappedDuringTheCheck",
         .checkOnly = true,
         .old = Old::None,
         .swap = Swap::FolderForLink,
         .error = 0},
        {.name = "FolderSwappedDuringTheCheckInPlace",
         .checkOnly = true,
         .old = Old::OtherUsers,
         .swap = Swap::FolderForLink,
         .error = 0},
        {.name = "FifoBeforeAWriteInPlace",
         .checkOnly = false,
         .old = Old::OtherUsers,
         .swap = Swap::TargetForFifo,
         .error = ESTALE},
        {.name = "FifoWithAReaderBeforeAWriteInPlace",
         .checkOnly = false,
         .old = Old::OtherUsers,
         .swap = Swap::TargetForReadFifo,
         .error = ESTALE},
        {.name = "FifoDuringTheCheckInPlace",
         .checkOnly = true,
         .old = Old::OtherUsers,
         .swap = Swap::TargetForFifo,
         .error = ESTALE},
        {.name = "FifoWithAReaderBeforeARename",
         .checkOnly = false,
         .old = Old::Own,
         .swap = Swap::TargetForReadFifo,
         .error = ESTALE},
        {.name = "OtherFileBeforeAWriteInPlace",
         .checkOnly = false,
         .old = Old::OtherUsers,
         .swap = Swap::TargetForFile,
         .error = ESTALE},
    };
    const std::string oldContent = "old content 12.5\n";
    const std::string secretContent = "the victim's own file\n";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string top = dir_ / row.name;
        const std::string shared = top + "/shared";
        const std::string chosen = shared + "/adir";
        const std::string secret = top + "/secret/out.tlv";
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(::mkdir(chosen.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(chosen.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir((top + "/secret").c_str(), 0755), 0);
        ASSERT_EQ(::chown((top + "/secret").c_str(), NobodyId, NobodyId), 0);
        WriteFileWithMode(secret, secretContent, 0644);
        ASSERT_EQ(::chown(secret.c_str(), NobodyId, NobodyId), 0);
        std::filesystem::create_symlink(top + "/secret", shared + "/swap");
        const std::string target = chosen + "/out.tlv";
        if (row.old != Old::None) {
            WriteFileWithMode(target, oldContent, row.old == Old::Own ? 0644 : 0666);
            const uid_t owner = row.old == Old::Own ? NobodyId : 0;
            ASSERT_EQ(::chown(target.c_str(), owner, owner), 0);
        }
        // The old file as it was, wherever the swap puts it: held open, since a
        // hard link to it would keep it from being written in place.
        const UniqueFd oldFile(row.old == Old::None ? -1
                                                    : ::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        const std::string oldPath = "/proc/self/fd/" + std::to_string(oldFile.get());

        const auto report = RunInChild([&]() -> ChildReport {
            ::alarm(20); // a save that waits for ever ends the child, and fails the row
            SwapState state;
            state.swap = row.swap;
            state.shared = shared;
            CurrentSwap = &state;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NobodyId, NobodyId, 0) != 0 ||
                ::setresuid(NobodyId, NobodyId, 0) != 0)
                return ChildReport::Skipped("prepare failed");
            int error = 0;
            try {
                if (row.checkOnly)
                    model::CheckReplaceable(target, SwapNow);
                else
                    WriteLineList(Lines(Readings), target, SwapNow);
            } catch (const std::system_error& failure) {
                error = failure.code().value();
            }
            char byte;
            const bool fifoEmpty =
                !state.reader.valid() || ::read(state.reader.get(), &byte, 1) <= 0;
            return ChildReport::With({{"swap", state.ran ? "swapped" : "not swapped"},
                                      {"error", std::to_string(error)},
                                      {"fifo", fifoEmpty ? "fifo empty" : "fifo written"}});
        });

        ASSERT_TRUE(report) << "the child did not end normally (a save that waited?)";
        ASSERT_EQ(report->skip, "");
        EXPECT_EQ(report->Field("swap"), "swapped");
        EXPECT_EQ(report->Field("error"), std::to_string(row.error));
        EXPECT_EQ(report->Field("fifo"), "fifo empty");
        EXPECT_EQ(ReadFile(secret), secretContent) << "written outside the chosen folder";
        // The chosen folder, under whichever name the swap left it.
        const std::string held =
            (row.swap == Swap::FolderForLink ? shared + "/swap" : chosen) + "/out.tlv";
        if (row.old != Old::None) {
            const bool overwritten = row.error == 0 && !row.checkOnly && row.old == Old::OtherUsers;
            EXPECT_EQ(ReadFile(oldPath), overwritten ? ReadingsBytes : oldContent);
        }
        if (row.error == 0 && !row.checkOnly) {
            EXPECT_EQ(Hex(ReadFile(held)), Hex(ReadingsBytes));
        } else if (row.old == Old::None) {
            EXPECT_FALSE(std::filesystem::exists(held));
        }
        std::vector<std::string> hidden;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
            if (entry.path().filename().string().front() == '.')
                hidden.push_back(entry.path().string());
        EXPECT_TRUE(hidden.empty()) << hidden.front();
    }
}

} // namespace
