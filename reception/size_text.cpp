#include "size_text.h"

#include <cstdint>
#include <string>

namespace {

constexpr const char* UnitNames[9] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

// The size is rounded twice: first to 17 significant digits, as the value's
// decimal form, then to hundredths, half away from zero. Below 1024^4 bytes the
// first rounding never changes the result; above, a value a hair below a half
// hundredth can become that half in the first step and so round up.
constexpr int SignificantDigits = 17;

constexpr std::uint64_t PowerOfTen(int exponent) {
    std::uint64_t result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

int CountDecimalDigits(std::uint64_t value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

std::string FormatSize(std::uint64_t Size) {
    // A size equal to a power of 1024 stays in the smaller unit. 1024^7 exceeds
    // every 64-bit size, so the index stops at 6.
    int index = 0;
    while (index < 6 && Size > (std::uint64_t{1} << (10 * (index + 1))))
        ++index;

    // Digits are produced by hand, never by printf or streams: the decimal point
    // must not follow the locale.
    if (index == 0)
        return std::to_string(Size) + " " + UnitNames[0];

    // The value Size / 1024^index is integerPart + remainder / 2^shift, held
    // exactly in integers on every architecture (no floating type is wide enough
    // everywhere: armhf's long double has 53 bits of mantissa).
    const int shift = 10 * index; // at most 60
    const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t integerPart = Size >> shift;
    std::uint64_t remainder = Size & mask;
    // value > 1 here, so the integer part holds the first significant digit.
    const int fractionDigits = SignificantDigits - CountDecimalDigits(integerPart);

    // Each decimal of the fraction is the integer part of ten times the
    // remainder; remainder < 2^60, so ten times it stays below 2^64.
    std::uint64_t scaled = integerPart; // value * 10^fractionDigits, 17 digits
    for (int i = 0; i < fractionDigits; ++i) {
        remainder *= 10;
        scaled = scaled * 10 + (remainder >> shift);
        remainder &= mask;
    }
    // What is left is at least a half of the last digit: round up.
    if (remainder >= (std::uint64_t{1} << (shift - 1)))
        ++scaled;

    const std::uint64_t toHundredths = PowerOfTen(fractionDigits - 2);
    const std::uint64_t hundredths = (scaled + toHundredths / 2) / toHundredths;

    std::string text = std::to_string(hundredths / 100);
    if (const unsigned decimals = static_cast<unsigned>(hundredths % 100); decimals != 0) {
        text += '.';
        text += static_cast<char>('0' + decimals / 10);
        if (decimals % 10 != 0)
            text += static_cast<char>('0' + decimals % 10);
    }
    return text + " " + UnitNames[index];
}
