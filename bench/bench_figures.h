#pragma once
// What the download benchmarks share: the payload they send and the figures
// they take of their rounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double Percentile(std::vector<std::int64_t> samples, double q) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
}

// Instrument-like text lines in Windows-1251; the handshake's markers never
// appear inside the data.
inline std::string Payload(std::size_t size) {
    std::string payload;
    payload.reserve(size);
    for (std::size_t i = 0; payload.size() < size; ++i)
        payload += std::to_string(i % 1000) + "\t12.5\t\xC0\xE1\r\n";
    payload.resize(size);
    return payload;
}

} // namespace bench
