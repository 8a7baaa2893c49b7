// The parts of the status line that only tests reach on their own.
#pragma once

#include <string>

// "hh:nn:ss" for an elapsed time given in days (the difference of two local
// wall-clock date-times): milliseconds rounded half away from zero, absolute
// value, wrapping after 24 hours.
std::string FormatElapsedTime(double elapsedDays);
