// The server's side of the association exchange with a token, after the key
// model of key_model.h, for the tests of the token side and the server
// simulator.
//
//   AssociationServer server;
//   OpenGroupKeyBlob(blob, server);                    // at registration
//   Bytes request = MakeAssociationRequest(server);    // 164 bytes to the token
//   Bytes confirmation;                                // the token's reply in:
//   if (ConfirmAssociation(server, reply, confirmation)) { ... server.firstKey ... }
//
// The group key blob 64{08 record, 09 second record, 0A wrap} carries the
// token's chain key twice: sealed under the group's key in the record and
// under the server key in the second record. Loading the record with P1 1
// gives the token that chain key back, and its key behind reference A1 is
// A = AssociationKey(chain). With f, s fresh:
//   request       61{01 record, 02 AES-ECB(A, f), 03 s}
//   reply         62{04 h, 05 t, 06 Seal(server key, AES-ECB(f, s))}
//   confirmation  63{07 AES-ECB(k, h)} with k = AES-ECB-decipher(A, t)
// The exchange's two keys are f and k; the token hands out k first.
// Messages travel zero-padded in 164-byte blocks.
#pragma once
#include <cstddef>
#include <span>

#include "testing/key-model/key_model.h"

namespace Norvane::KeyModel {

inline constexpr size_t kAssociationBlockSize = 164;
inline constexpr size_t kKeyRecordSize = kKeyIdSize + kSealedSize;

struct AssociationServer {
  Bytes keyRecord;      // the group's record from the blob (53 bytes)
  SecretBuffer chain;   // the chain key the record carries
  // The exchange under way.
  SecretBuffer firstKey;   // f
  Bytes secondValue;       // s
  SecretBuffer secondKey;  // k, known once the reply checks
};

// Reads a group key blob: its second record must open with the server key
// and its wrap value must be the token's seal of the record's first 32
// bytes. False otherwise (server unchanged).
bool OpenGroupKeyBlob(std::span<const uint8_t> blob, AssociationServer& server);

// A request in a 164-byte block, with fresh f and s; empty when server
// holds no registration.
Bytes MakeAssociationRequest(AssociationServer& server);

// Checks the token's reply (its wrap value proves that it read f) and makes
// the confirmation block; server.secondKey then holds k. False for a reply
// that does not check.
bool ConfirmAssociation(AssociationServer& server, std::span<const uint8_t> reply,
                        Bytes& confirmation);

// Deciphers a 16-byte block that the token enciphered under k.
bool OpenAssociationBlock(const AssociationServer& server, std::span<const uint8_t> block,
                          Block& out);

}  // namespace Norvane::KeyModel
