// The instrument side of a flood, on a pty's master: waits for the request, then
// writes the header byte and a pattern over and over, as fast as the line takes
// it, total bytes in all, pieceSize bytes per write. It never reads again, so
// the echoes pile up.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

class Flooder {
public:
    Flooder(int master, char header, std::string pattern, std::size_t total,
            std::size_t pieceSize = 64 * 1024);
    ~Flooder();
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    void Stop();
    bool Done() const { return done_; }
    std::size_t Written() const { return written_; }
    // The bytes a complete flood consists of.
    static std::string Stream(char header, const std::string& pattern, std::size_t total);

private:
    void Run();
    bool AwaitRequest();

    const int master_;
    const char header_;
    const std::string pattern_;
    const std::size_t total_;
    const std::size_t pieceSize_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};
