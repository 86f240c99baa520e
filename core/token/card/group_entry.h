// A group a token belongs to: a named set of tokens defined by a Master,
// whose keys the Master writes into the tokens it programs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

struct GroupEntry {
  TokenId id{};
  std::string name;  // empty when the token knows no name for it; any bytes
  // Security flags in the bit meanings of TokenConfig::typeCode.
  uint8_t flag = 1;

  bool operator==(const GroupEntry&) const = default;
};

// The group every registered token belongs to; Master programming names it
// "Everyone".
inline constexpr TokenId kDefaultGroupId = {0, 0, 0, 0, 9};

// The name shown for a group the token knows no name for: its id as
// "%02X-%02X-%02X-%02X-%02X".
std::string DefaultGroupName(const TokenId& id);

// Merges `entry` into the first entry of `groups` with the same id: its
// name and flag replace that entry's unless that entry is named and
// entry's name is just the default name. False when no entry has the id.
bool UpdateGroupEntry(const GroupEntry& entry, std::vector<GroupEntry>& groups);

// Stable sort by name as byte strings (a prefix first); equal names keep
// their order.
void SortGroupsByName(std::vector<GroupEntry>& groups);

}  // namespace Norvane
