// The received-size text: scaling by powers of 1024, rounding, and a point that
// does not follow the locale.
#include "child_process.h"
#include "row_name.h"
#include "size_text.h"
#include "test_locale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct SizeRow {
    const char* name;
    std::uint64_t size;
    const char* text;
};

PRINT_ROW_BY_NAME(SizeRow)

class FormatSizeTest : public ::testing::TestWithParam<SizeRow> {};

TEST_P(FormatSizeTest, FormatsSize) {
    const SizeRow& row = GetParam();
    const std::string text = FormatSize(row.size);
    EXPECT_EQ(text, row.text) << "size " << row.size;
    EXPECT_EQ(text.find(','), std::string::npos);
}

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * 1024;
constexpr std::uint64_t GiB = MiB * 1024;
constexpr std::uint64_t TiB = GiB * 1024;
constexpr std::uint64_t PiB = TiB * 1024;
constexpr std::uint64_t EiB = PiB * 1024;

INSTANTIATE_TEST_SUITE_P(Table, FormatSizeTest,
                         ::testing::Values(SizeRow{"Zero", 0, "0 Bytes"},
                                           SizeRow{"One", 1, "1 Bytes"},
                                           SizeRow{"Bytes1023", 1023, "1023 Bytes"},
                                           SizeRow{"Bytes1024StaysInBytes", 1024, "1024 Bytes"},
                                           SizeRow{"Bytes1025", 1025, "1 KB"},
                                           SizeRow{"HalfRoundsUp1152", 1152, "1.13 KB"},
                                           SizeRow{"OneDecimal1536", 1536, "1.5 KB"},
                                           SizeRow{"RoundsUpTo1024KB", 1048575, "1024 KB"},
                                           SizeRow{"MiBStaysInKB", 1048576, "1024 KB"},
                                           SizeRow{"MiBPlusOne", 1048577, "1 MB"},
                                           SizeRow{"FiveMillion", 5000000, "4.77 MB"},
                                           SizeRow{"Largest", UINT64_MAX, "16 EB"}),
                         RowName());

// Rows where a faulty rounding mode, trailing-zero rule or unit step would show.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FormatSizeTest,
    ::testing::Values(
        // 1.625 is an exact half: rounding half to even would give 1.62.
        SizeRow{"HalfAwayFromZeroNotToEven", 1664, "1.63 KB"},
        // 1.375 rounds up under both rules; guards against plain truncation.
        SizeRow{"HalfRoundsUp1408", 1408, "1.38 KB"},
        // 1127 / 1024 = 1.1005859375: the trailing zero of 1.10 goes.
        SizeRow{"TrailingZeroDropped", 1127, "1.1 KB"},
        // 1048570 / 1024 = 1023.994140625.
        SizeRow{"JustBelowRoundsDown", 1048570, "1023.99 KB"},
        SizeRow{"OneAndAHalfGB", 3 * GiB / 2, "1.5 GB"},
        // Exactly 7.6e-19 below 1.005 EB: its 17-digit form is 1.0050000000000000,
        // which rounds up, although the exact value would round down.
        SizeRow{"SeventeenDigitsReachTheHalf", 1158686112129881210ULL, "1.01 EB"},
        // 8.8e-17 below 1.005 EB: the 17-digit form stays below the half.
        SizeRow{"SeventeenDigitsStayBelowTheHalf", 1158686112129881110ULL, "1 EB"}),
    RowName());

// A power of 1024 stays in the smaller unit; one byte more moves up.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, FormatSizeTest,
    ::testing::Values(SizeRow{"KiB", KiB, "1024 Bytes"}, SizeRow{"KiBPlusOne", KiB + 1, "1 KB"},
                      SizeRow{"MiB", MiB, "1024 KB"}, SizeRow{"MiBPlusOne", MiB + 1, "1 MB"},
                      SizeRow{"GiB", GiB, "1024 MB"}, SizeRow{"GiBPlusOne", GiB + 1, "1 GB"},
                      SizeRow{"TiB", TiB, "1024 GB"}, SizeRow{"TiBPlusOne", TiB + 1, "1 TB"},
                      SizeRow{"PiB", PiB, "1024 TB"}, SizeRow{"PiBPlusOne", PiB + 1, "1 PB"},
                      SizeRow{"EiB", EiB, "1024 PB"}, SizeRow{"EiBPlusOne", EiB + 1, "1 EB"}),
    RowName());

// Switches the whole process to a locale that writes a decimal comma; false
// when none can be had here.
bool ActivateDecimalComma(TestLocale& locale) {
    for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8"}) {
        if (!locale.Activate(name))
            continue;
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        if (std::string(probe) == "1,5")
            return true;
    }
    return false;
}

TEST(DecimalCommaLocale, KeepsThePoint) {
    const auto report = RunInChild([]() -> ChildReport {
        TestLocale locale;
        if (!ActivateDecimalComma(locale))
            return ChildReport::Skipped("no locale with a decimal comma");
        const std::pair<std::uint64_t, const char*> rows[] = {
            {1536, "1.5 KB"},
            {5000000, "4.77 MB"},
            {1048575, "1024 KB"},
            {1048570, "1023.99 KB"}, // no grouping either
            {1234567890123ULL, "1.12 TB"},
            {UINT64_MAX, "16 EB"},
        };
        ChildReport report;
        for (const auto& [size, expected] : rows) {
            const std::string text = FormatSize(size);
            if (text != expected)
                report.lists["wrong sizes"].push_back("FormatSize(" + std::to_string(size) +
                                                      ") gave \"" + text + "\", expected \"" +
                                                      expected + "\"");
        }
        return report;
    });
    ASSERT_TRUE(report) << "the child did not end normally";
    if (!report->skip.empty())
        GTEST_SKIP() << "no locale with a decimal comma can be had here";
    EXPECT_EQ(report->List("wrong sizes"), std::vector<std::string>{})
        << "sizes were written with a comma or grouping";
}

} // namespace
