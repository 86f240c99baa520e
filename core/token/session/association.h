// The token's side of the association exchange with the server: the server
// sends a request, the token answers with a reply and the server proves with
// a confirmation that it read the reply; both sides then hold two 32-byte
// session keys. The card work is TokenCard::RunAssociation (token_card.h),
// the session operations NrUsbToken::CreateAssociation and
// RestoreAssociation (nr_usb_token.h).
//
// Messages (TLV, each in a zero-padded 164-byte block, read from its start):
//   request       61{01 key record (53), 02 first server value (32),
//                    03 second server value (32)}
//   reply         62{04 host random (32), 05 token random (32), 06 wrap (48)}
//   confirmation  63{07 proof (32)}
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/token/card/data_objects.h"
#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr size_t kAssociationBlockSize = 164;
using AssociationBlock = std::array<uint8_t, kAssociationBlockSize>;
inline constexpr size_t kAssociationKeySize = 32;
// The caller's optional block, enciphered under the exchange's key.
using AssociationValue = std::array<uint8_t, 16>;

// Results of the exchange's steps: kTokenAssociationConfirmed passes
// between the card step and the session operation only (a confirmation
// that matched); kTokenAssociationFailed a malformed message, a proof that
// does not match or a step out of turn.

// The exchange under way, kept in the token session's state between the
// request and the confirmation. The keys wipe themselves.
struct AssociationRecord {
  enum State : uint8_t { kNone = 0, kRequestTaken = 1, kReplyMade = 3, kConfirmed = 4 };

  KeyRecordBytes keyRecord{};  // the request's key record
  // The host random until the reply is made, then the proof expected back.
  SecretBuffer expectedProof{kAssociationKeySize};
  SecretBuffer firstKey{kAssociationKeySize};   // the token's decipherment of 02
  // The token random until the reply is made, then its decipherment.
  SecretBuffer secondKey{kAssociationKeySize};
  uint8_t state = kNone;
  TokenId tokenId{};   // the token that answered
  TokenId masterId{};  // its master id

  // Everything zero, state kNone.
  void Reset();
};

}  // namespace Norvane
