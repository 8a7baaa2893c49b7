// The instrument data file: header test, Windows-1251 text, line list, safe write.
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
class TLineList {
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
bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer, TLineList& lines);

// The new content of a file, complete on disk in a temporary file beside it and
// waiting for Replace() to put it in place. Until then nothing at fileName has
// changed, so the owner can still decide against it: an object destroyed without
// Replace() removes its temporary file.
class TPreparedFile {
public:
    // Writes the lines in Windows-1251, each followed by LF, into a temporary file
    // beside the target and flushes it to disk; a target that is a symbolic link
    // has the file it points to as its target, except another user's link in a
    // sticky directory that everybody may write to (EACCES, as the kernel's
    // protected-symlinks rule has it); a replaced file keeps its mode, a new one
    // gets 0666 less the umask. Throws std::system_error on failure, after
    // removing the temporary file.
    TPreparedFile(const TLineList& lines, const std::string& fileName);
    ~TPreparedFile();
    TPreparedFile(const TPreparedFile&) = delete;
    TPreparedFile& operator=(const TPreparedFile&) = delete;

    // Renames the temporary file over the target in one step. Throws
    // std::system_error; the temporary file then still goes with the object.
    void Replace();
    // Makes the rename itself survive a power loss; best effort.
    void SyncDirectory();

private:
    std::string target_;
    std::string directory_;
    std::string temporaryPath_; // empty once replaced
};

// Prepares and replaces at once: fileName holds the lines completely or keeps
// what it held before. Throws std::system_error on failure.
void WriteLineList(const TLineList& lines, const std::string& fileName);

} // namespace datafile
