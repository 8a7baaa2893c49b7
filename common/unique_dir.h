// Sole owner of an open directory stream.
#pragma once

#include <dirent.h>

#include <memory>

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using UniqueDir = std::unique_ptr<DIR, DirectoryCloser>;
