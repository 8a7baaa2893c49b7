/*
 * Turns clock readings into day counts and the difference of two into the status line's time. The
 * two clocks start from different zero points, so both readings of a difference must come from the
 * same one.
 */
#include "status_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

std::string FormatElapsedTime(double elapsedDays) {
    constexpr std::int64_t MillisecondsPerDay = 86400000;
    const double milliseconds = std::round(elapsedDays * MillisecondsPerDay); // half away from zero
    // The sign goes before the wrap: -1.5 days is 129600000 ms, leaves 43200000 and shows as
    // 12:00:00.
    std::int64_t ms = static_cast<std::int64_t>(std::fabs(milliseconds)) % MillisecondsPerDay;
    const int hours = static_cast<int>(ms / 3600000);
    const int minutes = static_cast<int>(ms / 60000 % 60);
    // Leftover milliseconds are cut off: 1999 ms shows as 00:00:01.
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
    return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9) / 86400.0;
}

double NowAsDays() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    const time_t seconds = now.tv_sec;
    // Also fills tm_gmtoff with the offset in force at that moment, daylight saving included.
    localtime_r(&seconds, &local);
    // Local time as if it were UTC, so that the day count follows the local clock.
    const double localSeconds = static_cast<double>(seconds) + static_cast<double>(local.tm_gmtoff);
    constexpr double DaysFrom1899To1970 = 25569.0;
    return DaysFrom1899To1970 + (localSeconds + now.tv_usec / 1e6) / 86400.0;
}
