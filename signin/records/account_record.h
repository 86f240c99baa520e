// The account records of token sign-in: one key per account under the
// machine hive's "Software\Norvane\Accounts", naming the tokens that may
// sign the account in and holding the token-wrapped key set from which the
// token makes the account's password. Only root can write the hive; every
// user can read it (a screen locker reads its user's record).
//
// Values of a record, written in this order: "Description" (REG_SZ, at most
// 255 bytes of UTF-8), "DupID", "GroupID", "MasterID", "GrandID" (5 bytes
// each), "HiddenCred" (the key set without its trailing zero bytes, at
// least one byte), "Timestamp" (8 bytes, signed seconds since 1970,
// little-endian); and while a password change is under way "PendingCred",
// the key set of the password being set.
//
// Rotation order: StorePendingKeySet, change the password, then
// CommitPendingKeySet. Until the commit the sign-in tries the pending key set
// when the current one's password is refused, so a failure between the
// change and the commit never leaves a password that exists nowhere.
//
// Staleness: a record is stale when the account's shadow entry changed
// since the record was committed, told by a fingerprint of the shadow hash
// kept beside the hive in a root-only folder. A caller that cannot read
// shadow (or a record without a fingerprint) sees the record as current;
// pam_unix stays the authority over the password either way.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/token/card/key_records.h"
#include "core/token/codec/token_id.h"
#include "signin/records/account_result.h"

namespace Norvane::signin {

inline constexpr char16_t kAccountsKey[] = u"Software\\Norvane\\Accounts";
inline constexpr size_t kDescriptionMaxBytes = 255;

struct AccountRecord {
  std::string description;  // the securing token's status text
  TokenId dupId{};          // the securing token's own id
  TokenId masterId{};
  TokenId grandId{};
  TokenId groupId{};        // zero when no group was chosen
  KeySet hiddenCred{};      // zero-padded
  bool hasPending = false;
  KeySet pendingCred{};
  bool passwordExpired = false;  // shadow says the password must change (not stored)
};

// Names that may key a record: a Linux user name (no '\', '/', control
// characters or spaces, not empty, at most 32 bytes, not starting with '-').
bool IsAccountName(std::string_view user);

// kRecordAbsent, kRecordCurrent or kRecordStale. Keys compare exactly: a
// record created for "Ann" is not "ann"'s.
[[nodiscard]] int32_t AccountRecordLoad(std::string_view user, AccountRecord& out);
// Writes every value (each attempted); kStoreOk, kStoreKeyFailed when the
// key cannot be created or opened, kStoreValueFailed when a value could not
// be written. PendingCred is written when hasPending, else removed.
[[nodiscard]] int32_t AccountRecordStore(std::string_view user, const AccountRecord& record);
// Deletes the record and its fingerprint.
[[nodiscard]] int32_t AccountRecordDelete(std::string_view user);
bool AccountsPresent();

// "LastLoggedOnUsername" beside the records: the account last signed in
// with the token (not through a credential prompt). Setting it needs root;
// failures are ignored by the callers. Empty when none or unreadable.
[[nodiscard]] int32_t SetLastLoggedOnUser(std::string_view user);
std::string LastLoggedOnUser();

// Rotation steps on the stored record. StorePendingKeySet adds the key set
// of the password about to be set (a record without a current key set may
// be created this way: its HiddenCred stays empty). CommitPendingKeySet
// makes it current, stamps the record and takes the shadow fingerprint;
// DropPendingKeySet forgets it after a refused change. kStoreOk,
// kStoreKeyFailed (no such record), kStoreValueFailed.
[[nodiscard]] int32_t StorePendingKeySet(std::string_view user, const AccountRecord& record, const KeySet& pending);
[[nodiscard]] int32_t CommitPendingKeySet(std::string_view user);
[[nodiscard]] int32_t DropPendingKeySet(std::string_view user);

}  // namespace Norvane::signin
