// The floor of the receive path: the smallest receiver that can serve the
// instrument's link. One thread; for each chunk a wait (poll), a count
// (FIONREAD), a read and the echo of the chunk's last control byte; nothing is
// stored, checked or shown. The receive worker is measured against it.
#pragma once

#include <cstddef>
#include <string>

struct MinimalReceiverResult {
    // The end marker came and its echo went out.
    bool ok = false;
    // Everything read, control bytes included.
    std::size_t bytes = 0;
    std::size_t chunks = 0;
};

// Opens portPath in raw mode, sends the request and answers the instrument
// until its end marker, or until timeoutMs pass without a byte.
MinimalReceiverResult RunMinimalReceiver(const std::string& portPath, int timeoutMs);
