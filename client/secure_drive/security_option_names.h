// Where the user's security options live: nine digits in one value of the
// per-user client key. The options record and per-file encryption both
// read them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Norvane {

inline constexpr std::u16string_view kClientOptionsKey = u"Software\\Norvane\\Norvane\\";
inline constexpr std::u16string_view kSecurityOptionsValue = u"SecurityOptions";
inline constexpr size_t kSecurityOptionDigits = 9;

// Right-click file encryption modes (digit 6).
inline constexpr size_t kRightClickDigitIndex = 5;
inline constexpr uint8_t kRightClickNewFile = 0;
inline constexpr uint8_t kRightClickReplace = 1;
inline constexpr uint8_t kRightClickAsk = 2;

}  // namespace Norvane
