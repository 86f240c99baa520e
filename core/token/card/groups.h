// The token's group lists (objects 5FC507 and 5FC508) and the Master
// record (5FC509). The card operations are TokenCard members
// (token_card.h, groups.cpp); the encodings are here so that they can be
// checked without a card.
//
// A group list object holds one 7C record: per entry 89 id (5 bytes),
// 8A name, 8E flag (minimal big-endian, only when not 1); then 8B per
// text, 8C email, 8D phone.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/group_entry.h"

namespace Norvane {

struct GroupList {
  uint8_t present = 0;  // 1 when the object was read from the card
  std::vector<GroupEntry> entries;
  std::vector<std::string> texts;  // 8B, in order
  std::string email;               // 8C: the holder's e-mail address
  std::string phone;               // 8D: the holder's telephone number

  bool operator==(const GroupList&) const = default;
};

// Encoded lists of this size or more are refused by the size check.
inline constexpr size_t kGroupListLimit = 4481;

// The 7C record of a list.
std::vector<uint8_t> EncodeGroupList(const GroupList& list);
// Reads an object value into a list with present = 1. Only the first 7C
// counts; the entries end at the first 89 that is not 5 bytes long, and a
// record cut short ends the walk without reading past the value.
GroupList DecodeGroupList(const uint8_t* value, size_t length);

// The Master record: 63 key records of the groups a Master has created,
// stored as 79 { 80 (3339 bytes) }.
inline constexpr size_t kMasterRecordKeys = 63;
inline constexpr size_t kMasterRecordSize = kMasterRecordKeys * kKeyRecordSize;
using MasterRecordBytes = std::array<uint8_t, kMasterRecordSize>;

}  // namespace Norvane
