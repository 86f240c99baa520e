// The icon list a file's icon is taken from, by the size asked for and
// the file's name alone (the file itself lies on the server): shared by
// the shell surface's adapter and the vault explorer.
#pragma once
#include <cstdint>
#include <string_view>

namespace Norvane {

// SHIL_*: the system image lists by icon size.
enum class IconList { kSmall = 1, kLarge = 0, kExtraLarge = 2, kJumbo = 4 };

// Up to 16 pixels small, to 32 large, to 48 extra large, above jumbo; but
// "pfx", "cer", "p12" and "msi" files (any case) stay large above 32.
IconList IconListForSize(std::string_view name, uint32_t pixels);

}  // namespace Norvane
