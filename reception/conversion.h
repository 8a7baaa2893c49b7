// The conversion rule of the instrument data file: the header test, the
// Windows-1251 code page, and the line list that the received bytes become.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ReceiveBuffer;

namespace datafile {

// Header bytes above this mean the instrument and the program use different speeds.
constexpr std::uint8_t MaxHeaderByte = 250;

inline bool HeaderByteOk(std::uint8_t header) {
    return header <= MaxHeaderByte;
}

// One character per byte; 0x98, unassigned in Windows-1251, decodes as '?'.
std::u16string DecodeWindows1251(const std::uint8_t* data, std::size_t size);

// Appends the Windows-1251 bytes of text to out. Throws std::range_error on a
// character that Windows-1251 cannot hold.
void EncodeWindows1251(std::u16string_view text, std::string& out);

// Removes every character of code 0x20 or less from both ends, in place.
void TrimControl(std::u16string& text);

// An ordered list of text lines, held as the file will hold them: the
// Windows-1251 bytes of every line, each followed by LF, in one block. A line
// never holds CR or LF.
class LineList {
public:
    LineList() = default;
    LineList(LineList&&) noexcept = default;
    LineList& operator=(LineList&&) noexcept = default;

    void Clear();
    // Splits text into lines: CR LF, a lone CR and a lone LF each end one line,
    // and the end of the text ends the last one. An empty text gives no lines.
    // A character that Windows-1251 cannot hold leaves the list without content:
    // Content() reports it.
    void SetText(std::u16string&& text);
    std::size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }
    // Every line, each followed by one LF, in Windows-1251: the file's bytes.
    // Throws std::range_error when SetText was given a character outside the
    // code page.
    std::string_view Content() const;
    // The same, decoded.
    std::u16string JoinedText() const;
    std::vector<std::u16string> Lines() const;

private:
    friend class Converter;
    std::unique_ptr<char[]> storage_;
    const char* bytes_ = nullptr; // inside storage_

    std::size_t size_ = 0;
    std::size_t count_ = 0;
    std::string unencodable_; // why there is no content, or empty
};

// Header test and conversion of the receive buffer (header byte, then payload).
// Returns false, leaving lines empty, when the header byte fails the test. An
// empty buffer has no header to test: it passes and gives no lines.
bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer, LineList& lines);

// The same for a download's receive buffer, which it empties as it goes: each
// segment's memory is given back once its bytes are converted, so that the data
// are held about once, not twice. A buffer whose header fails is left as it is.
bool CheckAndConvert(ReceiveBuffer& receiveBuffer, LineList& lines);

} // namespace datafile
