// Arbitrary receive buffers through the data-file stage, checked against a plain
// byte-level model of the file (data_file_model.h: no code-page tables, no line
// list); the file read back as text through the code-page model
// (code_page_model.h) gives the same bytes again.
#include "code_page_model.h"
#include "data_file_model.h"
#include "datafile.h"
#include "fuzz_check.h"
#include "receive_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The real file is written only now and then: the write goes through a
// temporary file, fsync and rename, which costs far more than the conversion.
// The first input that gets this far is always written, so that a run on a
// single reproducer exercises the write too.
constexpr unsigned WriteEvery = 256;

// One directory for the whole process, reused by every write, removed at exit.
// run.sh points TMPDIR at a directory of its own, which also catches what a
// crashed process leaves behind.
std::string& Directory() {
    static std::string directory;
    return directory;
}

std::string FilePath() {
    return Directory() + "/data.tlv";
}

void RemoveDirectory() {
    ::unlink(FilePath().c_str());
    ::rmdir(Directory().c_str());
}

void CreateDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tlv-fuzz-datafile-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    Directory() = pattern;
    std::atexit(RemoveDirectory);
}

std::string ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    std::string content;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        FUZZ_CHECK(got >= 0);
        if (got == 0)
            break;
        content.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CreateDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The code page alone: every byte comes back as itself, 0x98 as '?'.
    {
        std::string bytes;
        model::EncodeWindows1251(model::DecodeWindows1251(data, size), bytes);
        FUZZ_CHECK(bytes.size() == size);
        for (std::size_t i = 0; i < size; ++i)
            FUZZ_CHECK(static_cast<std::uint8_t>(bytes[i]) == (data[i] == 0x98 ? 0x3F : data[i]));
    }

    const std::vector<std::uint8_t> receiveBuffer(data, data + size);
    // A list that already holds lines: whatever the result, none of these may survive.
    model::LineList lines;
    lines.SetText(u"stale\r\nlines");
    const bool passed = model::CheckAndConvert(receiveBuffer, lines);

    FUZZ_CHECK(passed == (size == 0 || data[0] <= 250));
    if (!passed || size == 0) {
        FUZZ_CHECK(lines.Empty());
        FUZZ_CHECK(lines.Count() == 0);
        FUZZ_CHECK(lines.JoinedText().empty());
        return 0;
    }

    const std::string expected =
        size <= 1
            ? std::string()
            : ModelDataFile(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    std::string encoded;
    model::EncodeWindows1251(lines.JoinedText(), encoded);
    FUZZ_CHECK(encoded == expected);
    FUZZ_CHECK(lines.Content() == expected);

    // The same bytes as a download's receive buffer, whose segments here are a
    // few bytes long so that their edges fall between a CR and its LF, inside
    // the blanks at either end, after the header: the file comes out the same,
    // and the buffer is given back.
    {
        ReceiveBuffer segmented(1 + size % 5);
        segmented.Append(data, size);
        model::LineList fromSegments;
        FUZZ_CHECK(model::CheckAndConvert(segmented, fromSegments));
        FUZZ_CHECK(fromSegments.Content() == expected);
        FUZZ_CHECK(fromSegments.Count() == lines.Count());
        FUZZ_CHECK(segmented.empty());
    }
    FUZZ_CHECK(encoded.size() <= size); // payload size + 1
    FUZZ_CHECK(encoded.find('\r') == std::string::npos);

    std::size_t lineEnds = 0;
    for (const char c : expected)
        lineEnds += c == '\n';
    FUZZ_CHECK(lines.Count() == lineEnds);
    FUZZ_CHECK(lines.Empty() == expected.empty());
    const std::vector<std::u16string> split = lines.Lines();
    FUZZ_CHECK(split.size() == lines.Count());
    std::u16string joined;
    for (const std::u16string& line : split) {
        FUZZ_CHECK(line.find(u'\r') == std::u16string::npos);
        joined += line;
        joined += u'\n';
    }
    FUZZ_CHECK(joined == lines.JoinedText());

    static unsigned converted = 0;
    if (converted++ % WriteEvery == 0) {
        model::WriteLineList(lines, FilePath());
        FUZZ_CHECK(ReadFile(FilePath()) == expected);
    }
    return 0;
}
