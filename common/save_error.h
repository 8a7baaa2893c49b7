// How a save fails: the system's code, the step that failed and the path it
// failed on, and no sentence. The operator's words for a failed save are made
// from these in operator_texts, as the serial layer's SerialFailure is worded
// there; what() is only the step's name, the path and the code's text, for a
// developer reading a log.
#pragma once

#include <string>
#include <system_error>

namespace datafile {

// The step of a save (or of the walk to its folder) that failed.
enum class SaveStep {
    Walk,            // looking the name up: a folder missing or no folder, a loop, a directory
    OpenFolder,      // the folder a walk starts in ("/" or ".")
    Examine,         // fstat, access test or statfs of an entry or its folder
    ReadLink,        // reading a link met on the way
    FollowLink,      // the link rule refused a link (LinkNotFollowed)
    JudgeTarget,     // the target is one that a save does not replace or may not write
    CheckRoom,       // the file-size limit or the free blocks are short of the content
    Open,            // the target opened for reading or writing, or found swapped
    CreateTemporary, // the temporary file beside the target
    Write,           // the content written
    Reserve,         // the blocks for an in-place write reserved
    Flush,           // fsync
    Truncate,        // an in-place write cut to its new length
    Close,           // close() reporting what did not reach the file
    PutInPlace,      // the temporary file linked or renamed over the target
    RemoveTemporary, // the temporary file removed again
    Count,           // (the number of steps, for tables)
};

// The step as a short English name, for what().
const char* SaveStepName(SaveStep step);

class SaveError : public std::system_error {
public:
    SaveError(int code, SaveStep step, std::string path);

    SaveStep Step() const { return step_; }
    // The file or folder the step failed on: the path walked to, free of links.
    const std::string& Path() const { return path_; }

private:
    SaveStep step_;
    std::string path_;
};

[[noreturn]] inline void ThrowSaveError(int code, SaveStep step, const std::string& path) {
    throw SaveError(code, step, path);
}

// directory and name joined by one slash; name alone where directory is empty.
inline std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

} // namespace datafile
