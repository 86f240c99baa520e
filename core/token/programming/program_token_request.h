// What a Master or GrandMaster does to another token in one programming
// run: register it under itself, make it a duplicate of another token,
// change its settings, groups, personalisation, PIV keys and flash layout,
// or clear it. TokenCard::ApplyMasterSettings (token_card.h) carries a
// request out on the target's card with the Master's card beside it.
//
// A run stops at its first failure and never undoes what it already wrote
// to the target; the result says which step failed (codes below and the
// card's own results).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/token/card/group_entry.h"
#include "core/token/card/slot_key_request.h"
#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// Operations.
inline constexpr int32_t kProgramRegister = 0;
inline constexpr int32_t kProgramDuplicate = 1;
inline constexpr int32_t kProgramModify = 2;
inline constexpr int32_t kProgramModifyAlike = 3;  // handled exactly like kProgramModify
inline constexpr int32_t kProgramClear = 4;         // with a sourceId: register and record it

// Results of the run's own checks (besides the card's and 5 for a request
// that breaks a rule, 8 for too many groups, 6 for a group not given).
// (kProgram* in token_result.h)

// The most groups a token keeps.
inline constexpr size_t kMaxTokenGroups = 248;
// Size of the source records of a duplicate: keyRecord3 and keyRecord2,
// then the Master record when the source is a Master or GrandMaster.
inline constexpr size_t kSourceRecordsUser = 106;
inline constexpr size_t kSourceRecordsMaster = 3445;

// Everything of a request but its secrets: a plain record, copied whole.
struct ProgramTokenSettings {
  int32_t operation = kProgramModify;  // above kProgramClear: refused with 9

  // Security settings into the configuration (typeCode, offline limits,
  // vault server). securityFlags holds session flags (1 PIN, 8 server
  // approval, 16 occasional approval); it is forced to 1 when
  // applySecurity is off, and an expired offline deadline turns 0x10 into
  // 0x08 (the run writes both changes back here).
  bool applySecurity = false;
  uint8_t securityFlags = 1;
  int32_t offlineDisabled = 0;  // must be 0 with applySecurity
  std::string vaultServer;
  uint64_t offlineDeadline = 0;  // seconds since 1970, UTC
  int32_t maxOfflineUses = 0;

  bool applyType = false;
  uint32_t typeFlags = 0;
  std::string typeName;

  // Resets and sets the personalisation (the PIN is among the secrets): an
  // empty description with an empty PIN clears it, an empty description
  // with a PIN sets only the PIN.
  bool applyPersonalization = false;
  std::string description;

  bool replaceGroups = false;
  std::vector<GroupEntry> groups;

  // The card management key and the PIV unblocking key (among the
  // secrets), each written only when its flag is set.
  bool applyManagementKey = false;
  bool applyUnblockKey = false;

  bool applyMassStorage = false;
  bool createFlashLayout = false;  // a new layout (register and duplicate only), else modes only
  uint32_t startupSize = 0;        // in units of 1024 blocks
  uint8_t startupMode = 0;
  uint8_t encryptedMode3 = 0;
  uint8_t encryptedMode4 = 0;
  int32_t finalFlashMode = 0;  // not 0: the flash mode set as the very last step

  // Duplicate: the source token (its records are among the secrets) and its
  // Master's name. Clear: the master id to record.
  TokenId sourceId{};
  std::string sourceMasterName;  // "Not Specified" is used when empty
};

struct ProgramTokenRequest : ProgramTokenSettings {
  SecretBuffer pin;
  // PIV unblocking key (reference 81; empty resets it to none) and 3DES
  // card management key (9B, 24 bytes; empty disables PIV provisioning).
  SecretBuffer managementKey;
  SecretBuffer unblockKey;
  std::vector<SlotKeyRequest> slotKeys;  // installed in order
  // Duplicate: the source's records (kSourceRecordsUser or
  // kSourceRecordsMaster bytes) and its registration record (53 bytes,
  // when a GrandMaster duplicates a user token).
  SecretBuffer sourceKeyRecords;
  SecretBuffer sourceRegistrationRecord;

  // An explicit copy (the secrets are not copied implicitly).
  ProgramTokenRequest Clone() const;
};

// Id n (1-63) of the Master range of an identity: the five bytes counted as
// one big-endian number plus n, so that a carry out of the serial reaches
// the role byte.
TokenId MasterRangeId(const TokenId& identity, unsigned n);
inline constexpr unsigned kMasterRangeSize = 63;

inline bool IsMasterRole(uint8_t role) { return role == kRoleMaster || role == kRoleGrandMaster; }

}  // namespace Norvane
