// Small steps shared by Master programming and its key transfers
// (master_programming.cpp, key_transfers.cpp); not for other code.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/token/card/group_entry.h"
#include "core/token/card/token_card.h"
#include "platform/secret_buffer.h"

namespace Norvane::programming {

// Key ids of the fixed keys a Master hands over.
inline const TokenId kRelayedChannelKey = ChannelKeyId(kRegisteredChannel);  // 00 00 00 00 05
inline const TokenId kSessionChannelKey = ChannelKeyId(kSessionChannel);  // 00 00 00 00 07
inline const TokenId kSecondChannelKey = ChannelKeyId(6);   // 00 00 00 00 08
inline constexpr TokenId kEveryoneKey = kDefaultGroupId;    // 00 00 00 00 09
inline constexpr char kEveryoneName[] = "Everyone";

inline TokenId RecordId(const KeyRecordBytes& record) {
  TokenId id;
  std::copy_n(record.begin(), id.size(), id.begin());
  return id;
}

// A configuration copy whose key records are wiped when it goes away.
struct WipedConfig {
  TokenConfig c;
  WipedConfig() = default;
  explicit WipedConfig(TokenConfig config) : c(std::move(config)) {}
  ~WipedConfig() {
    for (KeyRecordBytes* r : {&c.keyRecord1, &c.keyRecord2, &c.keyRecord3})
      SecureWipe(r->data(), r->size());
  }
  WipedConfig(const WipedConfig&) = delete;
  WipedConfig& operator=(const WipedConfig&) = delete;
};

inline const GroupEntry* FindGroup(const std::vector<GroupEntry>& groups, const TokenId& id) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.id == id; });
  return it == groups.end() ? nullptr : &*it;
}

// Whether id is one of the 63 ids that follow identity.
bool InMasterRange(const TokenId& identity, const TokenId& id);

// A default configuration with the token's type and only the group
// "Everyone" with the given flag.
void FreshConfig(TokenCard& target, uint8_t everyoneFlag, TokenConfig& config);

// Sets the target's card management key to the library's built-in one.
[[nodiscard]] TokenResult SetBuiltInManagementKey(TokenCard& target);

}  // namespace Norvane::programming
