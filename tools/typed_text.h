// Text typed on the command line, as the instrument would send it: the
// terminal gives UTF-8, the instrument's line carries Windows-1251.
#pragma once

#include <string>
#include <string_view>

// The Windows-1251 bytes of the UTF-8 text utf8 into bytes. False when there
// are none: problem then names the first character that the code page lacks,
// or the first byte that is not UTF-8, in English for a usage error.
bool EncodeWindows1251(std::string_view utf8, std::string& bytes, std::string& problem);
