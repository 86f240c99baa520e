// The simulated token's key references and their verification state, shared
// by the commands that check access (rules in commands.cpp).
#pragma once
#include <cstdint>

#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

inline constexpr uint8_t kRefPin = 0x80;
inline constexpr uint8_t kRefManagementKey = 0x9B;
inline constexpr uint8_t kRefAssociationKey = 0xA1;

// Factory values of the references the token is issued with.
inline constexpr char kManagementKeySetting[] = "token.card_management_key";
inline constexpr char kOfflineUnlockSetting[] = "token.offline_unlock_value";

enum class RefKind { Unknown, Pin, Answer, OfflineUnlock };

// What a VERIFY / CHANGE REFERENCE DATA reference means on this token's
// firmware: answers 82-84 and offline 85 below 112, A2-A4 and A5 from 112.
RefKind KindOfReference(const TokenState& state, uint8_t reference);

bool IsVerified(const TokenState& state, uint8_t reference);
void SetVerified(TokenState& state, uint8_t reference, bool verified);
bool AnyAnswerVerified(const TokenState& state);
// Drops every verification but the server's approval (A7), which only a
// card reset or a wrong approval answer ends, and a pending management-key
// challenge.
void ClearVerifications(TokenState& state);

// The command came inside an envelope on the channel relayed by the Master
// that registered the token (keyed with the token's held key 05): the token
// lets it write and set references as if the PIN and the management key
// were verified.
bool FromRegisteringMaster(const TokenState& state);
// The management key is verified, or FromRegisteringMaster.
bool HasManagementAuthority(const TokenState& state);

}  // namespace Norvane::TokenSim
