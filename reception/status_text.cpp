/*
 * Turns an elapsed time in days and a ready-made size text into the status line, and reads the
 * clock in the same unit.
 */
#include "status_text.h"
#include "status_text_internal.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

std::string FormatElapsedTime(double elapsedDays) {
    constexpr std::int64_t MillisecondsPerDay = 86400000;
    // Without rounding, a second held as 999.9999 ms would be cut to 0 s below.
    const double milliseconds = std::round(elapsedDays * MillisecondsPerDay); // half away from zero
    // 1.5 days is 129600000 ms, leaving 43200000: "12:00:00".
    std::int64_t ms = static_cast<std::int64_t>(std::fabs(milliseconds)) % MillisecondsPerDay;
    const int hours = static_cast<int>(ms / 3600000);
    const int minutes = static_cast<int>(ms / 60000 % 60);
    const int seconds = static_cast<int>(ms / 1000 % 60);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, seconds);
    return text;
}

std::string FormatStatusText(double elapsedDays, const std::string& sizeText) {
    return FormatElapsedTime(elapsedDays) + " [" + sizeText + "]";
}

double MonotonicDays() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The clock's starting point is arbitrary, so only differences between two readings mean
    // anything.
    return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9) / 86400.0;
}
