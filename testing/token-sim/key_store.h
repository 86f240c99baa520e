// The keys a simulated token holds, after the key model of
// testing/key-model/key_model.h: persistent keys under their key ids in
// TokenState::secrets ("groupkey.<id hex>"), the session keys (chain,
// key-set, channel, peer channel) in the session state.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/secret_buffer.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

// Session key names.
inline constexpr char kChainKey[] = "chain-key";
inline constexpr char kKeySetKey[] = "keyset-key";
inline constexpr char kChannelKey[] = "channel-key";
inline constexpr char kPeerChannelKey[] = "peer-channel-key";

bool HeldKey(const TokenState& state, std::span<const uint8_t> id, SecretBuffer& out);
void HoldKey(TokenState& state, std::span<const uint8_t> id, const SecretBuffer& key,
             uint8_t flags = 1);

// Drops the key held under the id; false when none was held.
bool DropKey(TokenState& state, std::span<const uint8_t> id);
// The id the token's own keys are held under: its master id object
// (5FC501) when that holds 5 bytes, else its TokenId.
Bytes MasterIdOf(const TokenState& state);
// Session value set when a Master stored the key held under MasterIdOf
// (the token's keys were issued anew in this session).
inline constexpr char kRekeyed[] = "rekeyed";

bool SessionKey(const TokenState& state, const char* name, SecretBuffer& out);
void SetSessionKey(TokenState& state, const char* name, const SecretBuffer& key);

// Test set-up without a Master programming run: what registering `token`
// under `master` leaves, as far as keys go. The master must hold its
// identity key under masterId. The token gets its identity key under
// tokenId; the result is the token's keyRecord2 (masterId and the sealed
// chain key), or empty when the master holds no key under masterId.
Bytes RegisterKeys(const TokenState& master, std::span<const uint8_t> masterId, TokenState& token,
                   std::span<const uint8_t> tokenId);

}  // namespace Norvane::TokenSim
