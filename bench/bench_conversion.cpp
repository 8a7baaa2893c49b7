// Throughput and heap use of the data-file stage: check and convert a download's
// receive buffer of instrument text (which the conversion gives back segment by
// segment), then write it, for payloads of 1, 10 and 100 MB.
//
// Usage: bench_conversion [directory for the files, default $TMPDIR or /tmp]
#include "code_page_model.h"
#include "datafile.h"
#include "heap_counter.h"
#include "receive_buffer.h"
#include "temp_directory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MB = 1000 * 1000;
constexpr int Runs = 3;

// Never past the capacity reserved: a reallocation would double the buffer and
// spoil the memory figures.
void Append(std::vector<std::uint8_t>& buffer, const std::string& bytes) {
    // A piece that does not fit is cut, so the buffer may end in the middle of a line.
    const std::size_t room = buffer.capacity() - buffer.size();
    buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
}

// One step of a linear congruential generator, wrapping modulo 2^32, gives two values from 0 to
// 999, printed in tenths: 57 becomes "5.7". The longest line, "  99.9\t99.9\r\n", has 13
// characters, well within the array.
std::string Reading(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    const unsigned a = (seed >> 8) % 1000, b = (seed >> 18) % 1000;
    char line[48];
    std::snprintf(line, sizeof line, "  %u.%u\t%u.%u\r\n", a / 10, a % 10, b / 10, b % 10);
    return line;
}

// Header byte, then lines as the instrument sends them: readings, every so often a
// caption in Cyrillic (Windows-1251), now and then a byte 0x98.
std::vector<std::uint8_t> MakeReceiveBuffer(std::size_t payload) {
    // "Тальвена ЗК-7, серия № 42", "Замер" and "Температура, °С" in Windows-1251.
    const std::string caption = "\xD2\xE0\xEB\xFC\xE2\xE5\xED\xE0 \xC7\xCA-7, \xF1\xE5\xF0\xE8\xFF "
                                "\xB9 42\r\n";
    // 0x98 is the one byte Windows-1251 assigns no character to.
    const std::string series = "\xC7\xE0\xEC\xE5\xF0\t\x98\r\n";
    const std::string heading = "\xD2\xE5\xEC\xEF\xE5\xF0\xE0\xF2\xF3\xF0\xE0, \xB0\xD1\r\n";
    std::vector<std::uint8_t> buffer;
    // This reservation is the limit Append cuts to: the payload and the header byte.
    buffer.reserve(payload + 1);
    buffer.push_back(0x30);
    // A fixed seed makes each call build the same bytes, so the runs of one size are comparable.
    std::uint32_t seed = 12345;
    std::size_t line = 0;
    Append(buffer, "\r\n");
    Append(buffer, caption);
    while (buffer.size() < payload + 1) {
        if (line % 200 == 0)
            Append(buffer, series);
        else if (line % 50 == 0)
            Append(buffer, heading);
        else
            Append(buffer, Reading(seed));
        ++line;
    }
    return buffer;
}

// The times start huge so that the first run replaces them. The best total is taken over whole
// runs, so it can exceed the sum of the best conversion and the best write, which may come from
// different runs.
struct Figures {
    double firstConvertSeconds = 0; // memory not yet touched by this process
    double convertSeconds = 1e30;
    double writeSeconds = 1e30;
    double totalSeconds = 1e30;
    std::size_t peakExtra = 0;
    std::size_t bufferBytes = 0;
    std::size_t fileBytes = 0;
};

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each run fills a new buffer, because the conversion consumes it. Times keep the best run, the
// heap figure the worst.
Figures Measure(std::size_t payload, const std::string& directory) {
    Figures figures;
    const std::string path = directory + "/bench.tlv";
    for (int run = 0; run < Runs; ++run) {
        ReceiveBuffer buffer;
        {
            // Scoped so that this second copy of the download is freed before the heap's base
            // level is taken.
            const std::vector<std::uint8_t> bytes = MakeReceiveBuffer(payload);
            buffer.Append(bytes.data(), bytes.size());
        }
        // Read before the conversion, which gives the segments back.
        figures.bufferBytes = buffer.size();
        // The filled buffer is already part of this level, so the peak above it is what the stage
        // adds.
        const long long base = heap::ResetPeak();
        {
            datafile::LineList lines;
            const auto start = Clock::now();
            if (!datafile::CheckAndConvert(buffer, lines)) {
                std::fprintf(stderr, "header byte refused\n");
                std::exit(1);
            }
            const double convert = Since(start);
            const auto writeStart = Clock::now();
            model::WriteLineList(lines, path);
            const double write = Since(writeStart);
            if (run == 0)
                figures.firstConvertSeconds = convert;
            figures.convertSeconds = std::min(figures.convertSeconds, convert);
            figures.writeSeconds = std::min(figures.writeSeconds, write);
            figures.totalSeconds = std::min(figures.totalSeconds, convert + write);
        }
        figures.peakExtra =
            std::max(figures.peakExtra, static_cast<std::size_t>(heap::peak.load() - base));
        // The size is read before the file goes; removing it lets the next run create it afresh.
        figures.fileBytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
    }
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the TempDirectory below, for the files to land in the directory given.
    if (argc > 1)
        ::setenv("TMPDIR", argv[1], 1);
    const TempDirectory temp;
    const std::string& directory = temp.Path();

    std::printf(
        "Data-file stage, best of %d runs; MB = 10^6 bytes; file written with fsync into %s\n\n",
        Runs, directory.c_str());
    std::printf("%8s %10s %14s %12s %12s %12s %12s %14s\n", "payload", "file", "convert MB/s",
                "(1st run)", "write MB/s", "total MB/s", "peak extra", "peak + buffer");
    int status = 0;
    for (std::size_t megabytes : {1, 10, 100}) {
        const std::size_t payload = megabytes * MB;
        const Figures f = Measure(payload, directory);
        const double mb = static_cast<double>(payload) / MB;
        const double extra = static_cast<double>(f.peakExtra) / payload;
        // For a 10 MB payload, 25 MB of extra peak gives 2.50x, and about 3.50x with the buffer.
        const double withBuffer = static_cast<double>(f.peakExtra + f.bufferBytes) / payload;
        std::printf("%5zu MB %7.2f MB %14.0f %12.0f %12.0f %12.0f %11.2fx %13.2fx\n", megabytes,
                    static_cast<double>(f.fileBytes) / MB, mb / f.convertSeconds,
                    mb / f.firstConvertSeconds, mb / f.writeSeconds, mb / f.totalSeconds, extra,
                    withBuffer);
        // One size missing either target is enough for exit status 2, but the remaining sizes are
        // still measured. At 10 MB the best conversion may take about 33 ms. Writing has no
        // target.
        if (mb / f.convertSeconds < 300 || extra > 3.0)
            status = 2;
    }
    std::printf(
        "\nTargets: convert >= 300 MB/s; peak extra heap of the stage <= 3x the payload.%s\n",
        status == 0 ? "" : " MISSED");
    return status;
}
