/*
 * Keeps each account's token record as a registry key and carries its key set through a password
 * change. A load copies the values with the right name, type and size into a cleared
 * AccountRecord, then asks shadow about expiry and staleness. The pending steps load the record,
 * change it in memory and write it back whole through AccountRecordStore. No state is held between
 * calls: it lives in the hive and in the shadow fingerprint, which a commit takes and a deletion
 * forgets.
 */
#include "signin/records/account_record.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "platform/registry.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "signin/records/shadow_state.h"

namespace Norvane::signin {
namespace {

using registry::Access;
using registry::Hive;
using registry::RegKey;

constexpr char16_t kDescription[] = u"Description";
constexpr char16_t kDupId[] = u"DupID";
constexpr char16_t kGroupId[] = u"GroupID";
constexpr char16_t kMasterId[] = u"MasterID";
constexpr char16_t kGrandId[] = u"GrandID";
constexpr char16_t kHiddenCred[] = u"HiddenCred";
constexpr char16_t kTimestamp[] = u"Timestamp";
constexpr char16_t kPendingCred[] = u"PendingCred";
constexpr char16_t kLastLoggedOn[] = u"LastLoggedOnUsername";
constexpr size_t kMaxUserBytes = 32;

// At most max bytes, never cutting a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte cut off; if it continues a character, the cut moves back to that
  // character's lead byte. With max 3, "ab" plus a two-byte character ends at 2.
  size_t end = max;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// 0: no key of that name in any case; 1: the user's own; -1: another
// user's name differing only in case (the hive folds case, Linux names do
// not, so the stored name must equal the user's exactly).
int FindRecordKey(const RegKey& accounts, std::string_view user) {
  const std::u16string wanted = Utf8ToUtf16(user);
  std::u16string found;
  // Enumeration gives names as stored, while opening by name also succeeds in another case. With
  // "ann" stored, "Ann" matches nothing here, yet the open below succeeds and gives -1.
  for (uint32_t i = 0; accounts.EnumKey(i, found) == ERROR_SUCCESS; ++i)
    if (found == wanted) return 1;
  RegKey key;
  return accounts.OpenSubKey(wanted, Access::Read, key) == ERROR_SUCCESS ? -1 : 0;
}

bool OpenRecord(std::string_view user, Access access, RegKey& out) {
  if (!IsAccountName(user)) return false;
  RegKey accounts;
  if (RegKey::Open(Hive::LocalMachine, kAccountsKey, access, accounts) != ERROR_SUCCESS) return false;
  if (FindRecordKey(accounts, user) != 1) return false;
  return accounts.OpenSubKey(Utf8ToUtf16(user), access, out) == ERROR_SUCCESS;
}

void PutId(const std::vector<uint8_t>& data, TokenId& id) {
  if (data.size() == id.size()) std::copy(data.begin(), data.end(), id.begin());
}

// On false keySet is untouched, and the load takes that answer as no pending key set. The fill
// restores the trailing zeros that were not stored.
bool PutKeySet(const std::vector<uint8_t>& data, KeySet& keySet) {
  if (data.empty() || data.size() > keySet.size()) return false;
  keySet.fill(0);
  std::copy(data.begin(), data.end(), keySet.begin());
  return true;
}

// Stops at one byte because PutKeySet refuses an empty value; zeros before the last nonzero byte
// are kept.
size_t TrimmedLength(const KeySet& keySet) {
  size_t n = keySet.size();
  while (n > 1 && keySet[n - 1] == 0) --n;
  return n;
}

std::array<uint8_t, 8> TimestampBytes(int64_t seconds) {
  std::array<uint8_t, 8> b{};
  // Lowest byte first on any machine: 0x0102 gives 02 01 and six zeros.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (8 * i));
  return b;
}

bool Ok(uint32_t r) { return r == ERROR_SUCCESS; }

uint32_t SetKeySet(const RegKey& key, const char16_t* name, const KeySet& keySet) {
  return key.SetBinary(name, std::span<const uint8_t>(keySet.data(), TrimmedLength(keySet)));
}

int32_t CreateRecordKey(std::string_view user, RegKey& out) {
  if (!IsAccountName(user)) return kStoreKeyFailed;
  RegKey accounts;
  if (RegKey::Create(Hive::LocalMachine, kAccountsKey, Access::Write, accounts) != ERROR_SUCCESS)
    return kStoreKeyFailed;
  // Without this the hive would hand out the key of a user whose name differs only in case, and
  // the store would overwrite that record. 0 goes on to create the key, 1 to open it.
  if (FindRecordKey(accounts, user) < 0) return kStoreKeyFailed;
  return accounts.CreateSubKey(Utf8ToUtf16(user), Access::Write, out) == ERROR_SUCCESS ? kStoreOk : kStoreKeyFailed;
}

}  // namespace

bool IsAccountName(std::string_view user) {
  if (user.empty() || user.size() > kMaxUserBytes || user.front() == '-') return false;
  return std::all_of(user.begin(), user.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // ':' separates the fields of a shadow line, and a slash of either kind could act as a path
    // separator.
    return u > 0x20 && u != 0x7F && u < 0x80 && c != '\\' && c != '/' && c != ':';
  });
}

int32_t AccountRecordLoad(std::string_view user, AccountRecord& out) {
  out = AccountRecord{};
  RegKey key;
  if (!OpenRecord(user, Access::Read, key)) return kRecordAbsent;

  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; key.EnumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
    if (type == registry::REG_SZ && name == kDescription) {
      std::u16string text;
      if (Ok(key.GetString(kDescription, text))) out.description = CutUtf8(Utf16ToUtf8(text), kDescriptionMaxBytes);
    } else if (type == registry::REG_BINARY) {
      if (name == kDupId) PutId(data, out.dupId);
      else if (name == kGroupId) PutId(data, out.groupId);
      else if (name == kMasterId) PutId(data, out.masterId);
      else if (name == kGrandId) PutId(data, out.grandId);
      else if (name == kHiddenCred) PutKeySet(data, out.hiddenCred);
      else if (name == kPendingCred) out.hasPending = PutKeySet(data, out.pendingCred);
      // "Timestamp" is kept for the record's readers; staleness is told by shadow.
    }
    // data may have held a key set, so each pass wipes it before the next value reuses it.
    SecureWipe(data);
  }

  // Asked before the early return, so a record in rotation reports expiry too; Unknown counts as
  // not expired.
  out.passwordExpired = ShadowPasswordExpired(user) == ShadowAnswer::Yes;
  // A record in the middle of a rotation is never stale: the change may
  // have landed before the commit.
  if (out.hasPending) return kRecordCurrent;
  return ShadowChangedSinceKept(user) == ShadowAnswer::Yes ? kRecordStale : kRecordCurrent;
}

int32_t AccountRecordStore(std::string_view user, const AccountRecord& record) {
  RegKey key;
  if (const int32_t r = CreateRecordKey(user, key); r != kStoreOk) return r;
  const std::array<uint8_t, 8> stamp = TimestampBytes(static_cast<int64_t>(std::time(nullptr)));
  bool ok = Ok(key.SetString(kDescription, Utf8ToUtf16(CutUtf8(record.description, kDescriptionMaxBytes))));
  // &= does not short-circuit, so a failed value does not stop the later ones from being written.
  ok &= Ok(key.SetBinary(kDupId, record.dupId));
  ok &= Ok(key.SetBinary(kGroupId, record.groupId));
  ok &= Ok(key.SetBinary(kMasterId, record.masterId));
  ok &= Ok(key.SetBinary(kGrandId, record.grandId));
  ok &= Ok(SetKeySet(key, kHiddenCred, record.hiddenCred));
  ok &= Ok(key.SetBinary(kTimestamp, stamp));
  if (record.hasPending) {
    ok &= Ok(SetKeySet(key, kPendingCred, record.pendingCred));
  } else {
    // A PendingCred left behind would make the next load report a rotation; having none to delete
    // is the usual case and counts as success.
    const uint32_t r = key.DeleteValue(kPendingCred);
    ok &= r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }
  return ok ? kStoreOk : kStoreValueFailed;
}

int32_t AccountRecordDelete(std::string_view user) {
  if (!IsAccountName(user)) return kDeleteFailed;
  RegKey accounts;
  if (RegKey::Create(Hive::LocalMachine, kAccountsKey, Access::Write, accounts) != ERROR_SUCCESS)
    return kDeleteNoAccountsKey;
  if (FindRecordKey(accounts, user) != 1) return kDeleteFailed;
  if (accounts.DeleteTree(Utf8ToUtf16(user)) != ERROR_SUCCESS) return kDeleteFailed;
  // Forgotten only once the record is gone, so a failed deletion keeps its means of telling
  // staleness.
  ForgetShadowFingerprint(user);
  return kDeleteOk;
}

bool AccountsPresent() {
  RegKey accounts;
  if (RegKey::Open(Hive::LocalMachine, kAccountsKey, Access::Read, accounts) != ERROR_SUCCESS) return false;
  std::u16string name;
  // One subkey is enough; the last-logged-on name is a value of this key and does not count.
  return accounts.EnumKey(0, name) != ERROR_NO_MORE_ITEMS;
}

int32_t SetLastLoggedOnUser(std::string_view user) {
  if (!IsAccountName(user)) return kStoreValueFailed;
  RegKey accounts;
  if (RegKey::Create(Hive::LocalMachine, kAccountsKey, Access::Write, accounts) != ERROR_SUCCESS)
    return kStoreKeyFailed;
  return Ok(accounts.SetString(kLastLoggedOn, Utf8ToUtf16(user))) ? kStoreOk : kStoreValueFailed;
}

std::string LastLoggedOnUser() {
  RegKey accounts;
  std::u16string name;
  if (RegKey::Open(Hive::LocalMachine, kAccountsKey, Access::Read, accounts) != ERROR_SUCCESS ||
      accounts.GetString(kLastLoggedOn, name) != ERROR_SUCCESS)
    return {};
  const std::string user = Utf16ToUtf8(name);
  return IsAccountName(user) ? user : std::string();
}

int32_t StorePendingKeySet(std::string_view user, const AccountRecord& record, const KeySet& pending) {
  AccountRecord stored;
  if (AccountRecordLoad(user, stored) == kRecordAbsent) {
    // A first record: the identities of the given one, no current key set.
    stored = AccountRecord{};
    stored.description = record.description;
    stored.dupId = record.dupId;
    stored.masterId = record.masterId;
    stored.grandId = record.grandId;
    stored.groupId = record.groupId;
    stored.hiddenCred = record.hiddenCred;
  }
  // An existing record keeps its own ids and current key set: only pending is taken from the
  // arguments then.
  stored.hasPending = true;
  stored.pendingCred = pending;
  return AccountRecordStore(user, stored);
}

int32_t CommitPendingKeySet(std::string_view user) {
  AccountRecord stored;
  if (AccountRecordLoad(user, stored) == kRecordAbsent) return kStoreKeyFailed;
  if (!stored.hasPending) return kStoreOk;
  stored.hiddenCred = stored.pendingCred;
  stored.hasPending = false;
  stored.pendingCred.fill(0);
  // The fingerprint follows a successful store and records the shadow entry of that moment, so the
  // password must already be changed when the commit runs.
  if (const int32_t r = AccountRecordStore(user, stored); r != kStoreOk) return r;
  // Without a fingerprint the record simply cannot go stale by itself.
  (void)KeepShadowFingerprint(user);
  return kStoreOk;
}

int32_t DropPendingKeySet(std::string_view user) {
  AccountRecord stored;
  if (AccountRecordLoad(user, stored) == kRecordAbsent) return kStoreKeyFailed;
  if (!stored.hasPending) return kStoreOk;
  stored.hasPending = false;
  stored.pendingCred.fill(0);
  return AccountRecordStore(user, stored);
}

}  // namespace Norvane::signin
