// Management policies: a change a Master or GrandMaster prepares for other
// tokens (a ProgramTokenRequest with its limits) and leaves on the server
// sealed, so that only the sealing Master's tokens can read it.
//
// Sealed form: bytes 0-88 of a key set made for no groups (magic, secret,
// owner), then the SHA-256 of the record and the record, both enciphered
// on the token under that key set with the IV and parameter of the
// settings below. Any token whose master id owns the key set opens it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/vault_items.h"
#include "core/token/codec/token_id.h"
#include "core/token/programming/program_token_request.h"
#include "platform/secret_buffer.h"

namespace Norvane {

class NrUsbToken;

// The built-in values of sealing and opening, shared by every deliverable.
inline constexpr std::string_view kPolicySealIvSetting = "policy.seal_iv";                // 16 bytes
inline constexpr std::string_view kPolicySealParameterSetting = "policy.seal_parameter";  // 32 bytes

// A policy's 6-byte item id: 03 and five bytes the server chose.
using PolicyId = ItemId;
inline constexpr PolicyId kNewPolicyId = {kItemIdPolicy, 0, 0, 0, 0, 0};

// The record's container tag.
inline constexpr uint8_t POLICY_RECORD = 64;
// The sealed form: key-set head, then digest, then record.
inline constexpr size_t kSealedKeySetHead = 89;
inline constexpr size_t kSealedDigestSize = 32;
inline constexpr size_t kSealedRecordOffset = kSealedKeySetHead + kSealedDigestSize;
static_assert(kSealedRecordOffset == 121);

struct ManagementPolicy {
  // The record was read and the policy not applied since.
  bool opened = false;
  PolicyId id = kNewPolicyId;
  std::string name;
  SecretBuffer passPhrase;  // empty: none needed
  uint64_t usableUntil = 0;  // seconds since 1970; 0 no limit
  uint32_t maximumUses = 0;  // 0 no limit; counted down as it is applied
  TokenId targetId{};        // all zero: any token
  // Its security, slot-key and mass-storage settings and the final flash
  // mode are not carried by the record.
  ProgramTokenRequest request;

  // An explicit copy (the secrets are not copied implicitly).
  ManagementPolicy Clone() const;
};

// What MSG_SAVE_POLICY sends for an item: each field only when set (a set
// empty text or list is sent empty).
struct PolicySaveFields {
  std::optional<std::string> name{};
  std::optional<bool> blocked{};
  std::optional<std::vector<TokenDuplicate>> duplicates{};
  std::optional<std::vector<uint8_t>> sealedPolicy{};
  std::optional<std::vector<TokenId>> groups{};
  std::optional<std::string> email{};
  std::optional<std::string> telephone{};
};

// The record (container POLICY_RECORD) of a policy. It carries the
// request's secrets: the output is wiped when it goes.
void WritePolicyRecord(const ManagementPolicy& policy, WipedBytes& out);

// Resets the policy and reads a record (a TLV sequence holding the
// container). 0; 87 no container, an unknown source-records length or one
// without its source id. Group names are not filled in from a token here.
// On failure the policy keeps the reset values and what was read before.
[[nodiscard]] uint32_t ReadPolicyRecord(std::span<const uint8_t> record, ManagementPolicy& policy);

// Seals the policy with a new key set of the token's Master group. 0 or 31.
[[nodiscard]] uint32_t SealManagementPolicy(NrUsbToken& token, const ManagementPolicy& policy,
                                            std::vector<uint8_t>& out);

// Opens a sealed policy on the token, or (without sealedOnly) takes bytes
// that already form a TLV sequence as a plain record. Groups without names
// take the names the token knows. 0; 31 the token refused the key set or
// the cipher; 87 too short, digest mismatch, not a record; 2250 the token
// could not be reached. The policy is opened only on 0.
[[nodiscard]] uint32_t OpenManagementPolicy(NrUsbToken& token, std::span<const uint8_t> bytes,
                                            ManagementPolicy& policy, bool sealedOnly);

// The proof of a pass phrase: SHA-256 of the 5 id bytes, then the phrase.
void HashPolicyPassPhrase(std::array<uint8_t, 32>& out, std::string_view passPhrase, const TokenId& id);

}  // namespace Norvane
