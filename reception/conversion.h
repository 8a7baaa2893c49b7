// The conversion rule of the instrument data file: the header test, and the
// line list that the received bytes become. The rule works on bytes alone (the
// payload is Windows-1251 text, and every byte but 0x98 stands for a character
// that has that byte again), so no code-page table is needed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class ReceiveBuffer;

namespace datafile {

// Header bytes above this mean the instrument and the program use different speeds.
constexpr std::uint8_t MaxHeaderByte = 250;

inline bool HeaderByteOk(std::uint8_t header) {
    return header <= MaxHeaderByte;
}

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
    // Throws std::range_error when the list was filled from a text that holds
    // a character outside the code page.
    std::string_view Content() const;

protected:
    // For lists filled another way than from a receive buffer: bytes are the
    // lines, each followed by LF, count the number of lines. A non-empty
    // unencodable says why the text has no Windows-1251 bytes: Content() throws.
    void Assign(std::string_view bytes, std::size_t count);
    void AssignUnencodable(std::string unencodable, std::size_t count);

private:
    friend class Converter;
    std::unique_ptr<char[]> storage_;
    const char* bytes_ = nullptr; // inside storage_

    std::size_t size_ = 0;
    std::size_t count_ = 0;
    std::string unencodable_; // why there is no content, or empty
};

// Header test and conversion of a download's receive buffer (header byte, then
// payload). Returns false, leaving lines empty, when the header byte fails the
// test; such a buffer is left as it is. An empty buffer has no header to test:
// it passes and gives no lines. The buffer is emptied as it goes: each
// segment's memory is given back once its bytes are converted, so that the data
// are held about once, not twice.
bool CheckAndConvert(ReceiveBuffer& receiveBuffer, LineList& lines);

} // namespace datafile
