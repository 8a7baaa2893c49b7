// The conversion rule of the instrument data file: the header test, and the
// line list that the received bytes become. The rule works on bytes alone (the
// payload is Windows-1251 text, and every byte but 0x98 stands for a character
// that has that byte again), so no code-page table is needed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class ReceiveBuffer;

namespace datafile {

// An ordered list of text lines, held as the file will hold them: the
// Windows-1251 bytes of every line, each followed by LF, in one block. A line
// never holds CR or LF.
class LineList {
public:
    LineList() = default;
    LineList(LineList&&) noexcept = default;
    LineList& operator=(LineList&&) noexcept = default;

    void Clear();
    std::size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }
    // Every line, each followed by one LF, in Windows-1251: the file's bytes.
    std::string_view Content() const { return {bytes_, size_}; }

private:
    // The only ways in: the conversion of a receive buffer, and the tests'
    // model, which fills a list from text (conversion_internal.h).
    friend class Converter;
    friend class LineListFiller;
    std::unique_ptr<char[]> storage_;
    const char* bytes_ = nullptr; // inside storage_

    std::size_t size_ = 0;
    std::size_t count_ = 0;
};

// Header test and conversion of a download's receive buffer (header byte, then
// payload). Returns false, leaving lines empty, when the header byte fails the
// test; such a buffer is left as it is. An empty buffer has no header to test:
// it passes and gives no lines. The buffer is emptied as it goes: each
// segment's memory is given back once its bytes are converted, so that the data
// are held about once, not twice.
bool CheckAndConvert(ReceiveBuffer& receiveBuffer, LineList& lines);

} // namespace datafile
