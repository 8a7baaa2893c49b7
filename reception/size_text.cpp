#include "size_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Every 64-bit size, and every quotient of it by a power of two, must be held
// exactly; x86-64's long double has the 64-bit mantissa this takes.
static_assert(std::numeric_limits<long double>::digits >= 64);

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

    const long double value =
        static_cast<long double>(Size) / std::ldexp(1.0L, 10 * index); // exact
    const std::uint64_t integerPart = static_cast<std::uint64_t>(value);
    long double fraction = value - static_cast<long double>(integerPart); // exact
    // value > 1 here, so the integer part holds the first significant digit.
    const int fractionDigits = SignificantDigits - CountDecimalDigits(integerPart);

    // The fraction has at most 60 binary places, so multiplying it by ten needs at
    // most 64 bits of mantissa: every digit below comes out exact.
    std::uint64_t scaled = integerPart; // value * 10^fractionDigits, 17 digits
    for (int i = 0; i < fractionDigits; ++i) {
        fraction *= 10;
        const int digit = static_cast<int>(fraction);
        fraction -= digit;
        scaled = scaled * 10 + static_cast<std::uint64_t>(digit);
    }
    if (static_cast<int>(fraction * 10) >= 5)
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
