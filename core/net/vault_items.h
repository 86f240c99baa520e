// The nodes of the management tree (tokens, groups, policies, vaults and
// shares under a token or group) and the 11-character item codes that
// vault links carry. The listing and resolving run on NrvConnection
// (nrv_connection.h); the parsers here need no session.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

// A 6-byte item id: 00 and a TokenId for tokens and groups, 01 and a
// TokenId for an item code, 03 and five bytes for a management policy.
using ItemId = std::array<uint8_t, 6>;
inline constexpr uint8_t kItemIdToken = 0x00;
inline constexpr uint8_t kItemIdCode = 0x01;
inline constexpr uint8_t kItemIdPolicy = 0x03;

// Kinds of item.
inline constexpr uint32_t kItemVault = 1;
inline constexpr uint32_t kItemToken = 2;
inline constexpr uint32_t kItemServerGroup = 3;
inline constexpr uint32_t kItemTokenGroup = 4;  // also an item of unknown type
inline constexpr uint32_t kItemPolicy = 5;

// Vault classes (sub-kind of a vault item).
inline constexpr uint32_t kVaultClassShare = 0;
inline constexpr uint32_t kVaultClassUnsupported = 1;
inline constexpr uint32_t kVaultClassAccountKind2 = 2;
inline constexpr uint32_t kVaultClassEncrypted = 3;
// Sub-kind of a server group.
inline constexpr uint32_t kServerGroupSubKind = 1;

// A duplicate of a token: its id and whether its vault access is blocked.
struct TokenDuplicate {
  TokenId id{};
  bool blocked = false;

  bool operator==(const TokenDuplicate&) const = default;
};
// On the wire: the five id bytes and 1 blocked, 0 active.
inline constexpr size_t kDuplicateEntrySize = 6;

struct VaultItem {
  uint32_t kind = 0;
  uint32_t subKind = 0;
  std::string id{};       // id text: TokenId text, 6-byte policy text, or the vault number in hex
  std::string name{};     // description, label, group or policy name
  std::string typeName{};  // set by the client from the kind and role
  std::string email{};
  std::string telephone{};
  std::string detail{};  // further text of a vault record
  uint64_t value = 0;  // number of a vault record
  bool blocked = false;  // vault access blocked for every duplicate
  std::vector<TokenDuplicate> duplicates{};
  bool changesPending = false;  // management changes wait for this token
  bool shared = false;          // shared with the identity listing it

  bool operator==(const VaultItem&) const = default;
};

// One record of a vault listing.
struct VaultRecord {
  uint64_t number = 0;
  std::string name;
  std::string text;  // not shown
  std::string detail;
  uint64_t value = 0;
  uint8_t kind = 0;
  bool shared = false;
};

// One record of a children listing.
struct ChildRecord {
  ItemId id{};  // a 5-byte id is stored as 00 and the id
  std::string name;
  bool blocked = false;
  std::vector<TokenDuplicate> duplicates;
  bool changesPending = false;
  std::string email;
  std::string telephone;
};

// An item code's length: "1" and the ten hex digits of a TokenId.
inline constexpr size_t kItemCodeLength = 11;

// The value of an item code: 2^40 plus the TokenId of its last ten
// characters as a 40-bit number; 0 for a text under 11 characters.
uint64_t ParseItemCode(std::string_view code);

// The 6-byte id of an id text: a TokenId text gives 00 and the id, an item
// code 01 and its id, a 6-byte text those bytes. Never fails.
void ParseItemIdText(ItemId& out, std::string_view text);

// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string FormatItemId(const ItemId& id);

// Role classes of a TokenId in a listing.
inline constexpr int kRoleClassGrandMaster = 2;
inline constexpr int kRoleClassMaster = 3;
inline constexpr int kRoleClassServer = 4;
inline constexpr int kRoleClassUser = 5;
inline constexpr int kRoleClassCard = 6;  // role 0x40-0x4F, children only
inline constexpr int kRoleClassReserved = 7;  // role 0xF0 and above
inline constexpr int kRoleClassNull = 8;
int ItemRoleClass(const TokenId& id, bool child);

// A children record as an item: kind, type name and id text by the table
// of roles.
VaultItem ChildItem(const ChildRecord& record);
// A vault record as an item: kind, class and type name by its kind.
VaultItem VaultRecordItem(const VaultRecord& record);

}  // namespace Norvane
