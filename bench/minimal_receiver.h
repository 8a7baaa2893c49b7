// The floor of the receive path: the smallest receiver that can serve the
// instrument's link and keep what it sends. One thread; for each chunk a wait
// (poll), a count (FIONREAD), a read, the chunk's data appended to one buffer
// grown with realloc, and the echo of the chunk's last control byte; at the end
// the buffer is written to the file as it is (and flushed to disk). Nothing is
// checked, converted or shown. The receive worker is measured against it.
#pragma once

#include <cstddef>
#include <string>

struct MinimalReceiverResult {
    // The end marker came, its echo went out, and the file was written.
    bool ok = false;
    // Everything read, control bytes included.
    std::size_t bytes = 0;
    std::size_t chunks = 0;
    // The data kept (the header byte and the payload).
    std::size_t kept = 0;
};

// Opens portPath in raw mode, sends the request and answers the instrument
// until its end marker, or until timeoutMs pass without a byte; then writes
// the data to outputPath.
MinimalReceiverResult RunMinimalReceiver(const std::string& portPath, int timeoutMs,
                                         const std::string& outputPath);
