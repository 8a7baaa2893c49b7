// Failures of system calls as exceptions, and the one way paths are joined for
// the messages that name them.
#pragma once

#include <string>
#include <system_error>

namespace datafile {

// Throws std::system_error(error) with what as its text.
[[noreturn]] inline void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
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
