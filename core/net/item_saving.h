// Saving an item of the management tree back to the server: a management
// policy (sealed), a registered token, a token group or a server group.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

// Item kinds that can be saved.
inline constexpr uint32_t kItemToken = 2;
inline constexpr uint32_t kItemServerGroup = 3;
inline constexpr uint32_t kItemTokenGroup = 4;
inline constexpr uint32_t kItemPolicy = 5;

using ItemId = std::array<uint8_t, 6>;
// A policy's item id begins with this byte.
inline constexpr uint8_t kPolicyIdByte = 0x03;

// What saving reads of a tree item.
struct SavedItem {
  uint32_t kind = 0;
  std::string id{};  // the id text; empty for a new policy
  std::string name{};
  bool blocked = false;
  // Duplicate tokens: the TokenId and a blocked byte.
  std::vector<std::array<uint8_t, 6>> duplicates{};
  std::string email{};
  std::string phone{};
};

// The 6-byte item id of an id text: a TokenId text gives 00 and its five
// bytes, an 11-character item code "1..." is read as "01..."; up to six
// hex pairs are read, '-', ':' and ' ' skipped.
ItemId ItemIdFromText(std::string_view text);

// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string ItemIdText(const ItemId& id);

}  // namespace Norvane
