// Whole-file reads and writes, and directory listings, for tests that check
// files byte for byte and look for what a save left behind.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry below directory, as sorted relative paths ("sub", "sub/data.tlv");
// a temporary file left behind by a failed save shows up here.
inline std::vector<std::string> ListTree(const std::string& directory) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(directory, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        names.push_back(it->path().lexically_relative(directory).string());
    std::sort(names.begin(), names.end());
    return names;
}
