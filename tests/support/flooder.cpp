/*
 * A thread started by the constructor holds back until a '1' arrives on the descriptor, then
 * writes the stream until it is complete, stopped or fails. The two threads share atomics: stop_
 * goes in, written_ and done_ come out. The descriptor is not closed here and must stay open until
 * Stop has joined the thread.
 */
#include "flooder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

Flooder::Flooder(int master, char header, std::string pattern, std::size_t total,
                 std::size_t pieceSize)
    : master_(master), header_(header), pattern_(std::move(pattern)), total_(total),
      pieceSize_(pieceSize) {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

Flooder::~Flooder() {
    Stop();
}

// The thread looks at stop_ between polls of at most 20 ms, so the join is short; a second call
// finds nothing to join.
void Flooder::Stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::string Flooder::Stream(char header, const std::string& pattern, std::size_t total) {
    std::string stream(1, header);
    while (stream.size() < total)
        stream += pattern;
    stream.resize(total);
    return stream;
}

void Flooder::Run() {
    if (!AwaitRequest()) {
        done_ = true;
        return;
    }
    // The pattern repeated, so that any piece starting at any phase fits in it.
    std::string source;
    while (source.size() < pieceSize_ + pattern_.size())
        source += pattern_;
    const std::string header(1, header_);
    std::size_t position = 0; // within the stream; 0 is the header byte
    while (!stop_ && position < total_) {
        const char* data;
        std::size_t length;
        if (position == 0) {
            data = header.data();
            length = 1;
        } else {
            // Resumes at the right phase even after a short write: with a 3-byte pattern and
            // position 5, (5 - 1) % 3 = 1, its second byte.
            data = source.data() + (position - 1) % pattern_.size();
            length = std::min(pieceSize_, total_ - position);
        }
        const ssize_t n = ::write(master_, data, length);
        if (n > 0) {
            position += static_cast<std::size_t>(n);
            written_ = position;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd room{master_, POLLOUT, 0};
            ::poll(&room, 1, 20);
        } else {
            break;
        }
    }
    // Also set after a stop or a failed write; only written_ tells whether all went out.
    done_ = true;
}

bool Flooder::AwaitRequest() {
    while (!stop_) {
        pollfd request{master_, POLLIN, 0};
        if (::poll(&request, 1, 20) <= 0)
            continue;
        char byte = 0;
        if (::read(master_, &byte, 1) == 1 && byte == '1')
            return true;
    }
    return false;
}
