// The system's own text for an errno value, in the language of the locale.
#pragma once

#include <cstring>
#include <string>

inline std::string SystemErrorText(int code) {
    // The GNU strerror_r: thread-safe, may return a static string instead of buffer.
    char buffer[256];
    return ::strerror_r(code, buffer, sizeof buffer);
}
