// The status line of a running download: elapsed time and received size.
#pragma once

#include <string>

// "hh:nn:ss" for an elapsed time given in days (the difference of two local
// wall-clock date-times): milliseconds rounded half away from zero, absolute
// value, wrapping after 24 hours.
std::string FormatElapsedTime(double elapsedDays);

// The monotonic clock in days: steady through steps of the wall clock (NTP, a
// change of daylight saving time), for elapsed times.
double MonotonicDays();

// "hh:nn:ss [size]": the elapsed time and, in brackets, the worker's size text.
std::string FormatStatusText(double elapsedDays, const std::string& sizeText);
