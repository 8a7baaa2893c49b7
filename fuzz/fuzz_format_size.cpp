// FormatSize for any 64-bit size (the input's first 8 bytes, little-endian,
// missing bytes zero): the form of the text, the unit, and the number read back
// against the exact size in integer arithmetic.
#include "fuzz_check.h"
#include "size_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Wide = unsigned __int128;

constexpr const char* Units[9] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

Wide PowerOfTen(int exponent) {
    Wide result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

int DecimalDigits(std::uint64_t value) {
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// The i with 1024^i < size <= 1024^(i+1); 0 for sizes up to 1024.
int ExpectedUnit(std::uint64_t size) {
    int index = 0;
    for (Wide power = 1024; size > power; power *= 1024)
        ++index;
    return index;
}

// Rounds numerator / denominator to the nearest integer, a half upwards.
Wide RoundHalfUp(Wide numerator, Wide denominator) {
    return (2 * numerator + denominator) / (2 * denominator);
}

// The number in hundredths for unit index >= 1: the exact quotient first rounded
// to 17 significant digits, then to two decimals, both halves upwards.
Wide ExpectedHundredths(std::uint64_t size, int unit) {
    const Wide scale = Wide{1} << (10 * unit);
    const int integerDigits = DecimalDigits(static_cast<std::uint64_t>(size / scale));
    const int fractionDigits = 17 - integerDigits;
    const Wide seventeenDigits = RoundHalfUp(Wide{size} * PowerOfTen(fractionDigits), scale);
    return RoundHalfUp(seventeenDigits, PowerOfTen(fractionDigits - 2));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

void CheckSize(std::uint64_t value) {
    const std::string text = FormatSize(value);

    // "<number> <unit>", one blank, the unit from the table.
    FUZZ_CHECK(std::count(text.begin(), text.end(), ' ') == 1);
    const std::size_t blank = text.find(' ');
    const std::string number = text.substr(0, blank);
    const std::string unitName = text.substr(blank + 1);
    const int unit = static_cast<int>(std::find(std::begin(Units), std::end(Units), unitName) -
                                      std::begin(Units));
    FUZZ_CHECK(unit < 9);
    FUZZ_CHECK(unit == ExpectedUnit(value));

    // Digits, at most one point, no grouping, no leading zero, and after the point
    // one or two decimals without a trailing zero.
    FUZZ_CHECK(!number.empty());
    FUZZ_CHECK(
        std::all_of(number.begin(), number.end(), [](char c) { return IsDigit(c) || c == '.'; }));
    const std::size_t point = number.find('.');
    const std::string integerText = number.substr(0, point);
    const std::string decimals = point == std::string::npos ? "" : number.substr(point + 1);
    FUZZ_CHECK(!integerText.empty());
    FUZZ_CHECK(integerText.size() <= 20);
    FUZZ_CHECK(integerText == "0" || integerText[0] != '0');
    FUZZ_CHECK(decimals.find('.') == std::string::npos);
    if (point != std::string::npos) {
        FUZZ_CHECK(decimals.size() == 1 || decimals.size() == 2);
        FUZZ_CHECK(decimals.back() != '0');
    }

    Wide integerPart = 0;
    for (const char c : integerText)
        integerPart = integerPart * 10 + static_cast<unsigned>(c - '0');
    Wide hundredths = integerPart * 100;
    if (!decimals.empty())
        hundredths += static_cast<unsigned>(decimals[0] - '0') * 10;
    if (decimals.size() == 2)
        hundredths += static_cast<unsigned>(decimals[1] - '0');

    if (unit == 0) {
        FUZZ_CHECK(decimals.empty());
        FUZZ_CHECK(integerPart == value);
        return;
    }

    // The value lies in (1, 1024], and so does its rounding.
    FUZZ_CHECK(hundredths >= 100 && hundredths <= 102400);

    // Read back: within half a hundredth of the unit, plus what rounding to 17
    // significant digits may add (half a unit in the 17th digit, at most
    // size * 0.5e-16 relative to the value).
    const Wide scale = Wide{1} << (10 * unit);
    const Wide shown = hundredths * scale;
    const Wide exact = Wide{value} * 100;
    const Wide difference = shown > exact ? shown - exact : exact - shown;
    FUZZ_CHECK(difference <= scale / 2 + Wide{value} / 200000000000000 + 1);

    // Below 1024^4 the detour through 17 digits changes nothing: the number is the
    // quotient rounded to hundredths, a half upwards.
    if (value < (std::uint64_t{1} << 40))
        FUZZ_CHECK(hundredths == RoundHalfUp(exact, scale));
    FUZZ_CHECK(hundredths == ExpectedHundredths(value, unit));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, data, std::min<std::size_t>(size, sizeof bytes));
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    CheckSize(value);

    // Random sizes almost never land where rounding decides: at the half
    // hundredth (k + 0.5) * 1024^i / 100 that follows the size's own hundredth k,
    // and at 1024^i, where the unit changes. Try those too.
    const int unit = ExpectedUnit(value);
    if (unit == 0)
        return 0;
    const Wide scale = Wide{1} << (10 * unit);
    const Wide below = Wide{value} * 100 / scale;
    const Wide half = ((2 * below + 1) * scale) / 200;
    for (const Wide probe : {half - 1, half, half + 1, scale, scale + 1})
        if (probe <= UINT64_MAX)
            CheckSize(static_cast<std::uint64_t>(probe));
    return 0;
}
