// The status line of a running download: elapsed time and received size.
#pragma once

#include <string>

// The monotonic clock in days: steady through steps of the wall clock (NTP, a
// change of daylight saving time), for elapsed times.
double MonotonicDays();

// "hh:nn:ss [size]": the elapsed time (FormatElapsedTime, in
// status_text_internal.h) and, in brackets, the worker's size text.
std::string FormatStatusText(double elapsedDays, const std::string& sizeText);
