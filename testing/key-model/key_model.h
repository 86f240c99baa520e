// The key model of the simulated tokens, shared by the token simulator and
// the server simulator. The host treats wrapped keys as opaque; this is how
// the simulated tokens make and open them.
//
// Keys are 32-byte AES-256 keys. Every key a token holds sits under a
// 5-byte key id (a TokenId, or one of the fixed ids 00 00 00 00 05-09).
//
// Roots (settings, so that every simulated token and the server agree):
// - factory root (sim.key_model.factory_root): a token's factory key is
//   FactoryKey(root, its TokenId). Masters and GrandMasters know the root,
//   so they can open any token's factory-wrapped record.
// - server key (sim.key_model.server_key): the token's wrap command and the
//   second record of a key read are sealed under it; the server opens them.
// - the channel bootstrap key and IV: the host's own settings
//   (token.channel_bootstrap_*), unsealed the same way the host does.
//
// Sealing: Seal(K, iv, x) = AES-256-CBC(K, iv, Check(x) || x), 48 bytes for
// a 32-byte x. Check(x) is 16 bytes of SHA-256 over x, so a record opened
// with the wrong key is recognised. The iv is the bootstrap IV for records
// sealed under the bootstrap key, else zero. Decrypting such a record with
// CBC gives 16 bytes the host ignores, then the key: the channel record the
// host opens with the bootstrap key has exactly the layout it expects.
//
// Key record = key id (5) || Seal(K(id), x): x wrapped under the key that
// the token holds under that id. A token holds:
// - its identity key under its master id. A Master M that registers T
//   makes a fresh chain key Y, hands T the record (M, Seal(K(M), Y)) as its
//   keyRecord2 and gives T its identity key Derive(Y, T). So whoever can
//   open M's record (M itself, or M's own Master through M's keyRecord2)
//   can derive T's identity key: that is the Master chain.
// - the fixed keys 05 (relayed channel of a registered token), 07, 08, 09
//   and its group keys, as its Master hands them over.
//
// Session keys of a token (dropped by every reset):
// - chain key: made by a read with P1 1 P2 1, or set by loading a record
//   with P1 1. A record whose id the token holds no key for is opened with
//   Derive(chain, id).
// - key-set key: made by a read with P1 0 P2 1, or set by loading a record
//   with P1 0 (held key first, then Derive(chain, id)). The key-set cipher
//   is AES-256-CTR under KeySetCipherKey(key-set key, parameter), counter =
//   the IV (zero when none), little-endian over the whole block; one stream
//   runs on over the commands that carry neither IV nor parameter, so the
//   cipher keeps every length.
// - channel key: fresh at each channel record read (P1 2). The record is
//   sealed under the factory key for id 06 (channel through a Master for a
//   token it does not know), under the held key 05 for id 05 (channel
//   through the registering Master), and under the bootstrap key for every
//   other id (the host's own channel).
// - peer channel key: set by loading a channel record with P1 2 (Masters
//   relaying for another token): opened with the factory key of the token
//   named by 83, with Derive(chain, 00 00 00 00 05) for the id FF FF FF FF FF,
//   else with the bootstrap key.
//
// Key transfer: a Master sends, inside the relayed channel, a store command
// with the key Derive(chain, id) (P2 1: identity, Master range, 05) or the
// key it holds under the id (P2 0: fixed keys and groups).
//
// Association: the key behind reference A1 is AssociationKey(chain key).
// The server, which gets the chain key as the second record of the group
// key blob, computes the same.
//
// Server approval: the key behind reference A7 is ApprovalKey(server key,
// TokenId); the server answers the token's 16-byte challenge with its
// AES-256-ECB encryption under that key (ApprovalAnswer).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane::KeyModel {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kBlockSize = 16;
inline constexpr size_t kSealedSize = 48;
inline constexpr size_t kKeyIdSize = 5;

using KeyId = std::array<uint8_t, kKeyIdSize>;
using Block = std::array<uint8_t, kBlockSize>;

// Fixed key ids.
inline constexpr KeyId kRelayedChannelId{0, 0, 0, 0, 0x05};
inline constexpr KeyId kFactoryChannelId{0, 0, 0, 0, 0x06};
inline constexpr KeyId kSessionChannelId{0, 0, 0, 0, 0x07};
// A relayed channel record with its id replaced by this one is opened
// with Derive(chain, kRelayedChannelId).
inline constexpr KeyId kChainedChannelId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline constexpr char kFactoryRootSetting[] = "sim.key_model.factory_root";
inline constexpr char kServerKeySetting[] = "sim.key_model.server_key";
// The host's channel settings.
inline constexpr char kBootstrapSealedSetting[] = "token.channel_bootstrap_sealed";
inline constexpr char kBootstrapSealKeySetting[] = "token.channel_bootstrap_seal_key";
inline constexpr char kBootstrapSealIvSetting[] = "token.channel_bootstrap_seal_iv";
inline constexpr char kCounterBlockSetting[] = "token.channel_iv_counter_block";

// Settings readers: ERROR_SUCCESS or the settings error.
uint32_t FactoryRoot(SecretBuffer& out);
uint32_t ServerKey(SecretBuffer& out);
// The unsealed bootstrap key (32) and IV (16).
uint32_t BootstrapKey(SecretBuffer& key, SecretBuffer& iv);
uint32_t CounterBlock(SecretBuffer& out);

// HMAC-SHA-256(parent, label).
SecretBuffer Derive(const SecretBuffer& parent, std::span<const uint8_t> label);
SecretBuffer FactoryKey(const SecretBuffer& root, std::span<const uint8_t> tokenId);
SecretBuffer AssociationKey(const SecretBuffer& chain);
SecretBuffer ApprovalKey(const SecretBuffer& serverKey, std::span<const uint8_t> tokenId);
// False when the challenge is not one block.
bool ApprovalAnswer(const SecretBuffer& serverKey, std::span<const uint8_t> tokenId,
                    std::span<const uint8_t> challenge, Block& answer);
// parameter empty: the key-set key itself.
SecretBuffer KeySetCipherKey(const SecretBuffer& keySetKey, std::span<const uint8_t> parameter);

// iv empty: zero. secret must be 32 bytes; the result is 48.
Bytes Seal(const SecretBuffer& key, const SecretBuffer* iv, const SecretBuffer& secret);
// False when the blob is not 48 bytes or its check value does not match.
bool Unseal(const SecretBuffer& key, const SecretBuffer* iv, std::span<const uint8_t> sealed,
            SecretBuffer& secret);

// AES-256-CTR with the whole 16-byte counter block counted little-endian
// (byte 0 lowest), starting `offset` bytes into the key stream. out may be
// the input.
void CtrCrypt(const SecretBuffer& key, std::span<const uint8_t> counter, uint64_t offset,
              std::span<const uint8_t> in, uint8_t* out);

// 16 bytes from the system random source.
Block RandomBlock();
SecretBuffer RandomKey();

}  // namespace Norvane::KeyModel
