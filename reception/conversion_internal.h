// Filling a line list with lines encoded already, for the tests' model of the
// code page (tests/support/code_page_model.h); the engine fills one only by
// converting a receive buffer.
#pragma once

#include "conversion.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

namespace datafile {

class LineListFiller {
public:
    // bytes: the lines, each followed by LF; count: their number.
    static void Fill(LineList& lines, std::string_view bytes, std::size_t count) {
        lines.Clear();
        lines.storage_ = std::make_unique<char[]>(std::max<std::size_t>(1, bytes.size()));
        std::copy(bytes.begin(), bytes.end(), lines.storage_.get());
        lines.bytes_ = lines.storage_.get();
        lines.size_ = bytes.size();
        lines.count_ = count;
    }
};

} // namespace datafile
