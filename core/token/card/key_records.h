// Key records and key sets: the 53-byte key record (KeyRecordBytes,
// data_objects.h) is a key id followed by a key the token wrapped, opaque
// here; a KeySet is the 2280-byte blob that keeps a secret for the creating
// token's Master group and for up to 32 further groups. The card operations
// on them are TokenCard members (token_card.h); the secure channel that
// carries them is secure_channel.cpp.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/codec/token_id.h"

namespace Norvane {

inline constexpr size_t kWrappedKeySize = 48;
using WrappedKey = std::array<uint8_t, kWrappedKeySize>;

// Layout of a KeySet:
//   0-3       magic, little-endian (0x0088A0vv, vv the version)
//   4-35      the protected secret, enciphered on the token
//   36-88     owner record (the creating token's Master group)
//   89-141    the creating token's configuration keyRecord2
//   142-194   its keyRecord1
//   195-1890  up to 32 group records, ended by the first empty one
//   1891-2279 zero
inline constexpr size_t kKeySetSize = 2280;
using KeySet = std::array<uint8_t, kKeySetSize>;
inline constexpr uint32_t kKeySetMagic = 0x0088A002;
inline constexpr size_t kKeySetSecretOffset = 4;
inline constexpr size_t kKeySetSecretSize = 32;
inline constexpr size_t kKeySetOwnerOffset = 36;
inline constexpr size_t kKeySetConfigRecord2Offset = 89;
inline constexpr size_t kKeySetConfigRecord1Offset = 142;
inline constexpr size_t kKeySetGroupsOffset = 195;
inline constexpr size_t kKeySetMaxGroups = 32;

// Largest amount of data one key-set cipher command carries.
inline constexpr uint32_t kKeySetCipherChunk = 1920;

// The little-endian magic word of a key set.
uint32_t KeySetMagic(const KeySet& keySet);

// The group TokenIds of a key set in order (at most 32, up to the first
// empty record) and, when asked, its owner. 17 when the magic is not
// exactly kKeySetMagic (groups then empty).
int32_t ListKeySetGroups(const KeySet& keySet, std::vector<TokenId>& groups,
                         TokenId* owner = nullptr);

// Secure channel types this library opens (each names the key record the
// channel's key comes from, ChannelKeyId).
inline constexpr int kRegisteredChannel = 3;  // the token's channel relayed by its Master
inline constexpr int kFactoryChannel = 4;     // relayed by a Master, for any token
inline constexpr int kSessionChannel = 5;     // the token's own session channel

// The key id under which a token keeps the key record of a channel type:
// 1 FF FF FF FF FF, 2-7 00 00 00 00 04-09, anything else all zero.
TokenId ChannelKeyId(int channelType);

}  // namespace Norvane
