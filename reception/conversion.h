// The conversion rule of the instrument data file: the header test, the
// Windows-1251 code page, and the line list that the received bytes become.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// An ordered list of text lines. The lines are kept in one buffer, each followed
// by LF; a line never holds CR or LF.
class LineList {
public:
    void Clear();
    // Splits text into lines: CR LF, a lone CR and a lone LF each end one line,
    // and the end of the text ends the last one. An empty text gives no lines.
    // Takes the text over and reuses its storage.
    void SetText(std::u16string&& text);
    std::size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }
    // Every line, each followed by one LF.
    const std::u16string& JoinedText() const { return joined_; }
    std::vector<std::u16string> Lines() const;

private:
    std::u16string joined_;
    std::size_t count_ = 0;
};

// Header test and conversion of the receive buffer (header byte, then payload).
// Returns false, leaving lines empty, when the header byte fails the test. An
// empty buffer has no header to test: it passes and gives no lines.
bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer, LineList& lines);

} // namespace datafile
