// Which program the library is loaded into.
#pragma once
#include <string_view>

namespace Norvane {

// Whether the running program's path (/proc/self/exe) holds the text, with
// the same case; false when it cannot be read or is 128 bytes or longer.
bool ProcessImageContains(std::string_view text);

}  // namespace Norvane
