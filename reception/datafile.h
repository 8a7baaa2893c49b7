// The instrument data file: header test, Windows-1251 text, line list, safe write.
#pragma once

#include "unique_fd.h"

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

// The new content of a file, complete and waiting for Replace() to put it in
// place. Until then nothing at fileName has changed, so the owner can still decide
// against it.
//
// Normally the content waits on disk in a temporary file beside the target, which
// Replace() renames over it in one step: the file holds the new content
// completely or keeps what it held before. Renaming gives the file a new owner
// and needs a folder that takes new files, though; where the old file could not
// be kept so (a folder that takes no new files, another user's file, a group the
// process cannot give), the content waits in memory with the file open for
// writing, and Replace() overwrites the file in place: hard links see
// the new content. The space for it is reserved, and any part beyond the old end
// written, before the first old byte is overwritten, so that a full disk leaves
// the old content whole; an I/O error later on leaves the file part new, part old.
class PreparedFile {
public:
    // Encodes the lines in Windows-1251, each followed by LF, and prepares them as
    // above; a temporary file is flushed to disk. A target that is a symbolic link
    // has the file it points to as its target, except another user's link in a
    // sticky directory that everybody may write to (EACCES, as the kernel's
    // protected-symlinks rule has it); an existing file that the process may not
    // write is refused (EACCES, or EROFS), as open() would refuse it. A replaced
    // file keeps its mode, a new one gets 0666 less the umask. Throws
    // std::system_error on failure, after removing any temporary file.
    PreparedFile(const LineList& lines, const std::string& fileName);
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

    // Puts the content in place. Throws std::system_error; a temporary file then
    // still goes with the object.
    void Replace();
    // Makes a rename itself survive a power loss; best effort.
    void SyncDirectory();

private:
    std::string target_;
    std::string directory_;     // empty when written in place
    std::string temporaryPath_; // empty once replaced
    UniqueFd inPlaceFile_;      // open only while an in-place write waits
    std::string content_;       // the encoded content of an in-place write
};

// Prepares and replaces at once. Throws std::system_error on failure.
void WriteLineList(const LineList& lines, const std::string& fileName);

// Whether a download can be saved at fileName, found out before it runs: the
// links to it may be followed, it is no directory or special file, an existing
// file is one that the process may write, and its folder takes the temporary
// file (which is created and removed again), or, where the file will be written
// in place, the file opens for writing. Changes nothing. Throws
// std::system_error with the reason.
void CheckReplaceable(const std::string& fileName);

} // namespace datafile
