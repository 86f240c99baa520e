/*
 * Turns a management policy into a tagged record and back, seals that record on a token, and moves
 * the sealed bytes to and from the server. Sealing writes the record, hashes it and enciphers
 * digest and record together; opening deciphers, checks the digest and only then parses. One
 * parser, ReadRecord, serves plain and deciphered records alike, and fills in group names only
 * when it is handed a token. The connection methods handle a sealed policy as plain bytes, and
 * LoadPolicy joins the fetch to the opening. The opened flag is cleared at the start of an attempt
 * and set only once the parse has succeeded.
 */
#include "core/net/management_policy.h"

#include <algorithm>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/token/card/key_records.h"
#include "core/token/card/token_result.h"
#include "core/token/codec/tlv.h"
#include "core/token/crypto/crypto.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Record fields.
constexpr uint32_t kFieldId = 4;
constexpr uint32_t kFieldName = 5;
constexpr uint32_t kFieldPassPhrase = 6;
constexpr uint32_t kFieldUsableUntil = 7;
constexpr uint32_t kFieldMaximumUses = 8;
constexpr uint32_t kFieldOperation = 9;
constexpr uint32_t kFieldTarget = 10;
constexpr uint32_t kFieldDescription = 11;
constexpr uint32_t kFieldPin = 12;
constexpr uint32_t kFieldManagementKey = 13;
constexpr uint32_t kFieldUnblockKey = 14;
constexpr uint32_t kFieldGroupId = 15;
constexpr uint32_t kFieldSourceRecords = 16;
constexpr uint32_t kFieldSourceId = 17;
constexpr uint32_t kFieldSourceRegistration = 18;
constexpr uint32_t kFieldSourceMasterName = 19;
constexpr uint32_t kFieldGroupName = 20;
constexpr uint32_t kFieldGroupFlag = 21;
constexpr uint32_t kFieldReplaceGroups = 22;
constexpr uint32_t kFieldTypeFlags = 23;
constexpr uint32_t kFieldTypeName = 24;

// MSG_GET_ITEM for a policy, and MSG_SAVE_POLICY.
constexpr uint32_t kFieldRequestId = 4;
// These tags belong to the server messages, not to the record, so numbers may repeat: 5 is
// kFieldName inside the record and kFieldSaveName inside MSG_SAVE_POLICY.
constexpr uint32_t kFieldStoredName = 33;
constexpr uint32_t kFieldStoredPolicy = 37;
constexpr uint32_t kFieldSaveName = 5;
constexpr uint32_t kFieldSaveBlocked = 6;
constexpr uint32_t kFieldSaveDuplicate = 7;
constexpr uint32_t kFieldSavePolicy = 8;
constexpr uint32_t kFieldSaveGroup = 9;
constexpr uint32_t kFieldSaveEmail = 10;
constexpr uint32_t kFieldSavePhone = 11;
constexpr uint32_t kFieldNewId = 32;
constexpr uint32_t kFetchReserve = 1024;
constexpr size_t kTokenIdSize = std::tuple_size_v<TokenId>;
constexpr size_t kManagementKeySize = 24;
constexpr size_t kUnblockKeySize = 8;
constexpr size_t kRegistrationRecordSize = 53;
constexpr uint32_t kRecordReserve = 4096;
// Headers, id and flag of one group in the record.
constexpr size_t kGroupRecordRoom = 16;

// The earlier layout of the source records: the source id, keyRecord2,
// keyRecord3 and the registration record; the Master form adds 63 group
// name slots and the Master record.
constexpr size_t kOldSourceUser = 164;
constexpr size_t kOldSourceMaster = 5519;
constexpr size_t kOldRecord2 = 5;
constexpr size_t kOldRecord3 = 58;
constexpr size_t kOldRegistration = 111;
constexpr size_t kOldSlots = 164;
constexpr size_t kOldSlotSize = 32;
constexpr size_t kOldMasterRecord = kOldSlots + kMasterRangeSize * kOldSlotSize;
// The old offsets leave no gaps: 5 id bytes, then 53-byte parts at 5, 58 and 111, ending at 164.
// With 63 slots of 32 bytes the Master record starts at 164 + 2016 = 2180 and is 5519 - 2180 =
// 3339 bytes long, which makes the current Master form 106 + 3339 = 3445.
static_assert(kOldRegistration + kRegistrationRecordSize == kOldSourceUser);
static_assert(kOldMasterRecord == 2180);
static_assert(kSourceRecordsUser + (kOldSourceMaster - kOldMasterRecord) == kSourceRecordsMaster);
static_assert(kOldRecord3 - kOldRecord2 == kRegistrationRecordSize && 2 * kRegistrationRecordSize == kSourceRecordsUser);

using Bytes = std::span<const uint8_t>;

// Scans from the start on each call, so fields may stand in any order and the first of several
// equal tags wins. The result is a view into the container, whose bytes must stay alive while it
// is used; an absent tag leaves value untouched.
bool Field(Bytes container, uint32_t tag, Bytes& value) {
  TlvReader r = TlvReader::Over(container);
  while (r.Next()) {
    if (r.tag != tag) continue;
    value = Bytes(r.value, static_cast<size_t>(r.valueLength));
    return true;
  }
  return false;
}

// Reads big-endian: 01 2C gives 1 * 256 + 44 = 300. An empty value gives 0, and of more than eight
// bytes only the last eight count, since the earlier ones are shifted out.
uint64_t Number(Bytes v) {
  uint64_t n = 0;
  for (uint8_t b : v) n = n << 8 | b;
  return n;
}

std::string Text(Bytes v) { return std::string(v.begin(), v.end()); }

void AddSecret(TlvWriter& w, uint32_t tag, const SecretBuffer& s) {
  w.AddBytes(tag, s.data(), static_cast<uint32_t>(s.size()));
}

void AddId(TlvWriter& w, uint32_t tag, const TokenId& id) { w.AddBytes(tag, id.data(), static_cast<uint32_t>(id.size())); }

// Sealing and opening both take the IV and parameter from here, and the two must see the same
// values, or the deciphered bytes will not match their digest. The IV is copied only after both
// reads succeeded, so a failure leaves it as it was.
bool ReadSettings(std::array<uint8_t, 16>& iv, SecretBuffer& parameter) {
  SecretBuffer ivBytes;
  if (settings::ReadBytes(kPolicySealIvSetting, iv.size(), ivBytes) != ERROR_SUCCESS ||
      settings::ReadBytes(kPolicySealParameterSetting, 32, parameter) != ERROR_SUCCESS)
    return false;
  std::copy_n(ivBytes.data(), iv.size(), iv.begin());
  return true;
}

// Ties the token session to a scope, so that each early return of the sealing code ends it.
// Copying is deleted because a copy would end the same session twice; the token must outlive the
// object.
class SessionLevel {
 public:
  explicit SessionLevel(NrUsbToken& token) : token_(token) { (void)token.BeginSession(0); }
  ~SessionLevel() { (void)token_.EndSession(); }
  SessionLevel(const SessionLevel&) = delete;
  SessionLevel& operator=(const SessionLevel&) = delete;

 private:
  NrUsbToken& token_;
};

// The groups in record order: a 5-byte field 15 starts one, 20 and 21 set
// its name and flag.
void ReadGroups(Bytes container, std::vector<GroupEntry>& groups) {
  TlvReader r = TlvReader::Over(container);
  // Guards groups.back(): a name or flag that comes before the first group id has no entry to go
  // to and is skipped.
  bool current = false;
  while (r.Next()) {
    const Bytes v(r.value, static_cast<size_t>(r.valueLength));
    if (r.tag == kFieldGroupId && v.size() == kTokenIdSize) {
      GroupEntry g;
      std::copy(v.begin(), v.end(), g.id.begin());
      groups.push_back(std::move(g));
      current = true;
    } else if (current && r.tag == kFieldGroupName) {
      groups.back().name = Text(v);
    } else if (current && r.tag == kFieldGroupFlag) {
      groups.back().flag = static_cast<uint8_t>(Number(v));
    }
  }
}

// Tells the layouts apart by the length of the records field alone: 106 or 3445 bytes are the
// current form, 164 or 5519 the old one, and another length is refused. Must run after ReadGroups,
// because the old Master form writes names into entries that already exist.
uint32_t ReadSource(Bytes container, ManagementPolicy& policy) {
  ProgramTokenRequest& q = policy.request;
  Bytes records, sourceId, registration, masterName;
  const bool haveId = Field(container, kFieldSourceId, sourceId) && sourceId.size() == kTokenIdSize;
  // No records is not an error: a clear operation carries at most the source id, and the other
  // operations carry neither.
  if (!Field(container, kFieldSourceRecords, records)) {
    if (haveId) std::copy(sourceId.begin(), sourceId.end(), q.sourceId.begin());
    return ERROR_SUCCESS;
  }
  if (records.size() == kSourceRecordsUser || records.size() == kSourceRecordsMaster) {
    if (!haveId) return ERROR_INVALID_PARAMETER;
    q.sourceKeyRecords.Assign(records.data(), records.size());
    std::copy(sourceId.begin(), sourceId.end(), q.sourceId.begin());
    if (Field(container, kFieldSourceRegistration, registration))
      q.sourceRegistrationRecord.Assign(registration.data(), registration.size());
    if (Field(container, kFieldSourceMasterName, masterName)) q.sourceMasterName = Text(masterName);
    return ERROR_SUCCESS;
  }
  if (records.size() != kOldSourceUser && records.size() != kOldSourceMaster) return ERROR_INVALID_PARAMETER;

  // The old block begins with its own source id, so a separate field 17 is not needed here and is
  // not used if present.
  std::copy_n(records.begin(), kTokenIdSize, q.sourceId.begin());
  const size_t keyRecordsSize = records.size() == kOldSourceMaster ? kSourceRecordsMaster : kSourceRecordsUser;
  q.sourceKeyRecords = SecretBuffer(keyRecordsSize);
  uint8_t* out = q.sourceKeyRecords.data();
  // The current form holds the two 53-byte records in the opposite order: the one at old offset 58
  // goes first, the one at 5 second. Afterwards out stands at 106, where the Master record
  // belongs.
  out = std::copy_n(records.begin() + kOldRecord3, kRegistrationRecordSize, out);
  out = std::copy_n(records.begin() + kOldRecord2, kRegistrationRecordSize, out);
  const Bytes oldRegistration = records.subspan(kOldRegistration, kRegistrationRecordSize);
  // The old layout has a fixed place for the registration record, and all zeros there mean none.
  // Leaving the buffer empty in that case keeps WritePolicyRecord from writing field 18 for it.
  if (std::any_of(oldRegistration.begin(), oldRegistration.end(), [](uint8_t b) { return b != 0; }))
    q.sourceRegistrationRecord.Assign(oldRegistration.data(), oldRegistration.size());
  if (records.size() == kOldSourceMaster) {
    for (unsigned i = 1; i <= kMasterRangeSize; ++i) {
      // Slots count from 1: slot 1 starts at 164 and slot 63 at 164 + 62 * 32 = 2148, ending at
      // 2180. A name stops at its first zero byte, or fills all 32 bytes when there is none.
      const Bytes slot = records.subspan(kOldSlots + (i - 1) * kOldSlotSize, kOldSlotSize);
      const std::string name(slot.begin(), std::find(slot.begin(), slot.end(), uint8_t{0}));
      if (name.empty()) continue;
      // The slot number gives the group id within the source Master's range. A name is used only
      // for groups the policy lists, and it replaces the name they had.
      const TokenId id = MasterRangeId(q.sourceId, i);
      for (GroupEntry& g : q.groups)
        if (g.id == id) g.name = name;
    }
    // The remaining 3339 bytes fill the buffer exactly from offset 106 to 3445.
    std::copy(records.begin() + kOldMasterRecord, records.end(), out);
  }
  return ERROR_SUCCESS;
}

// The record from step 4 on: reset, fields, groups (named from the token's
// when the first has no name), source data.
uint32_t ReadRecord(Bytes record, ManagementPolicy& policy, NrUsbToken* token) {
  policy = ManagementPolicy{};
  // The default id is that of a new policy, beginning with 03. Zeroing it makes a record without a
  // valid id field distinguishable from one that carries the new-policy id.
  policy.id = PolicyId{};
  Bytes container;
  if (!Field(record, POLICY_RECORD, container)) return ERROR_INVALID_PARAMETER;

  ProgramTokenRequest& q = policy.request;
  Bytes v;
  // An id of the wrong length is passed over, not refused, and the id stays all zero. The target
  // id below works the same way, and there all zero means any token.
  if (Field(container, kFieldId, v) && v.size() == policy.id.size()) std::copy(v.begin(), v.end(), policy.id.begin());
  if (Field(container, kFieldName, v)) policy.name = Text(v);
  if (Field(container, kFieldPassPhrase, v)) policy.passPhrase.Assign(v.data(), v.size());
  if (Field(container, kFieldUsableUntil, v)) policy.usableUntil = Number(v);
  if (Field(container, kFieldMaximumUses, v)) policy.maximumUses = static_cast<uint32_t>(Number(v));
  // Undoes the widening in WritePolicyRecord: an operation of -1 is written as a 64-bit number
  // with all bits set and narrows back to -1.
  if (Field(container, kFieldOperation, v)) q.operation = static_cast<int32_t>(static_cast<int64_t>(Number(v)));
  if (Field(container, kFieldTarget, v) && v.size() == kTokenIdSize)
    std::copy(v.begin(), v.end(), policy.targetId.begin());
  // For the optional groups of settings the presence of a field is the flag. Type flags of 0 or an
  // empty type name still set applyType, which is how a policy asks for a value to be set to
  // nothing.
  if (Field(container, kFieldTypeFlags, v)) {
    q.typeFlags = static_cast<uint32_t>(Number(v));
    q.applyType = true;
  }
  if (Field(container, kFieldTypeName, v)) {
    q.typeName = Text(v);
    q.applyType = true;
  }
  if (Field(container, kFieldDescription, v)) {
    q.description = Text(v);
    q.applyPersonalization = true;
  }
  if (Field(container, kFieldPin, v)) {
    q.pin.Assign(v.data(), v.size());
    q.applyPersonalization = true;
  }
  // Either key field turns on both flags. A value is taken only at its exact length, 24 bytes here
  // and 8 for the unblock key; the empty field that the writer emits for an unset key leaves the
  // buffer empty with the flag on.
  if (Field(container, kFieldManagementKey, v)) {
    if (v.size() == kManagementKeySize) q.managementKey.Assign(v.data(), v.size());
    q.applyManagementKey = q.applyUnblockKey = true;
  }
  if (Field(container, kFieldUnblockKey, v)) {
    if (v.size() == kUnblockKeySize) q.unblockKey.Assign(v.data(), v.size());
    q.applyManagementKey = q.applyUnblockKey = true;
  }
  // WritePolicyRecord always writes this field, so the fallback serves records made without it: a
  // modify then replaces the groups, other operations do not.
  q.replaceGroups = Field(container, kFieldReplaceGroups, v) ? Number(v) != 0 : q.operation == kProgramModify;

  ReadGroups(container, q.groups);
  // Only the first group's name decides whether the token is asked. A match then replaces the
  // whole entry, so the token's flag comes along with its name; groups the token does not know
  // stay as recorded.
  if (token != nullptr && !q.groups.empty() && q.groups.front().name.empty()) {
    TokenInfo info;
    token->GetTokenInfo(info, kInfoGroups);
    for (const auto* list : {&info.groups, &info.unnamedGroups})
      for (const GroupEntry& own : *list)
        for (GroupEntry& g : q.groups)
          if (g.id == own.id) g = own;
  }
  // Comes last so that names from an old Master form take precedence over those from the token.
  return ReadSource(container, policy);
}

}  // namespace

// Copies field by field because the secret buffers need their own Clone. A field added to the
// struct must be added here too, or the clone silently keeps its default.
ManagementPolicy ManagementPolicy::Clone() const {
  ManagementPolicy c;
  c.opened = opened;
  c.id = id;
  c.name = name;
  c.passPhrase = passPhrase.Clone();
  c.usableUntil = usableUntil;
  c.maximumUses = maximumUses;
  c.targetId = targetId;
  c.request = request.Clone();
  return c;
}

void WritePolicyRecord(const ManagementPolicy& policy, WipedBytes& out) {
  const ProgramTokenRequest& q = policy.request;
  // Room for everything up front: a buffer that grows would leave copies
  // of the secrets behind.
  size_t reserve = kRecordReserve + policy.name.size() + policy.passPhrase.size() + q.typeName.size() +
                   q.description.size() + q.pin.size() + q.managementKey.size() + q.unblockKey.size() +
                   q.sourceKeyRecords.size() + q.sourceRegistrationRecord.size() + q.sourceMasterName.size();
  for (const GroupEntry& g : q.groups) reserve += g.name.size() + kGroupRecordRoom;
  TlvWriter w(static_cast<uint32_t>(reserve));
  w.AddBytes(kFieldId, policy.id.data(), static_cast<uint32_t>(policy.id.size()));
  // Fields at their default are left out. ReadRecord resets to the same defaults first, so a
  // maximumUses of 0 is not written and still reads back as 0.
  if (!policy.name.empty()) w.AddText(kFieldName, policy.name);
  if (!policy.passPhrase.empty()) AddSecret(w, kFieldPassPhrase, policy.passPhrase);
  if (policy.usableUntil != 0) w.AddUint(kFieldUsableUntil, policy.usableUntil);
  if (policy.maximumUses != 0) w.AddUint(kFieldMaximumUses, policy.maximumUses);
  w.AddUint(kFieldOperation, static_cast<uint64_t>(static_cast<int64_t>(q.operation)));
  if (!IsNullTokenId(policy.targetId)) AddId(w, kFieldTarget, policy.targetId);
  // Both fields are written even when zero or empty, because their presence is what sets applyType
  // again on reading. The personalization fields below follow the same rule.
  if (q.applyType) {
    w.AddUint(kFieldTypeFlags, q.typeFlags);
    w.AddText(kFieldTypeName, q.typeName);
  }
  if (q.applyPersonalization) {
    w.AddText(kFieldDescription, q.description);
    AddSecret(w, kFieldPin, q.pin);
  }
  // A policy carries both keys or neither.
  if (q.applyManagementKey || q.applyUnblockKey) {
    AddSecret(w, kFieldManagementKey, q.managementKey);
    AddSecret(w, kFieldUnblockKey, q.unblockKey);
  }
  w.AddUint(kFieldReplaceGroups, q.replaceGroups ? 1 : 0);
  // The order matters: ReadGroups attaches a name and a flag to the last id it has seen, so the id
  // has to come first.
  for (const GroupEntry& g : q.groups) {
    AddId(w, kFieldGroupId, g.id);
    w.AddText(kFieldGroupName, g.name);
    w.AddUint(kFieldGroupFlag, g.flag);
  }
  // Source data goes out for a duplicate, and a clear adds just the source id when there is one.
  // For a duplicate the key records must have a length that ReadSource accepts, or the finished
  // record cannot be read back.
  const bool duplicate = q.operation == kProgramDuplicate;
  if (duplicate) AddSecret(w, kFieldSourceRecords, q.sourceKeyRecords);
  if (duplicate || (q.operation == kProgramClear && !IsNullTokenId(q.sourceId))) AddId(w, kFieldSourceId, q.sourceId);
  if (duplicate && !q.sourceRegistrationRecord.empty())
    AddSecret(w, kFieldSourceRegistration, q.sourceRegistrationRecord);
  if (duplicate && !q.sourceMasterName.empty()) w.AddText(kFieldSourceMasterName, q.sourceMasterName);
  w.Wrap(POLICY_RECORD);
  w.Finish();
  // The record is swapped out, not copied, so its secrets stay in one buffer. The old content of
  // out is wiped before it moves into the writer.
  SecureWipe(out.v);
  out.v.swap(w.buffer);
  SecureWipe(w.buffer);
}

// Leaves opened false even on success, since the reset clears it and only OpenManagementPolicy
// sets it.
uint32_t ReadPolicyRecord(std::span<const uint8_t> record, ManagementPolicy& policy) {
  return ReadRecord(record, policy, nullptr);
}

// The result is 89 key-set bytes in the clear, then 32 digest bytes and the record, both
// enciphered: a 200-byte record gives 321 bytes. The output is wiped first and receives the sealed
// bytes only when every step has succeeded.
uint32_t SealManagementPolicy(NrUsbToken& token, const ManagementPolicy& policy, std::vector<uint8_t>& out) {
  SecureWipe(out);
  WipedBytes record;
  WritePolicyRecord(policy, record);
  std::array<uint8_t, kSealedDigestSize> digest{};
  std::array<uint8_t, 16> iv{};
  SecretBuffer parameter;
  if (Sha256(record.v.data(), static_cast<uint32_t>(record.v.size()), digest.data()) != 0 ||
      !ReadSettings(iv, parameter))
    return ERROR_GEN_FAILURE;

  SessionLevel session(token);
  KeySet keySet{};
  if (token.CreateKeySet(keySet, nullptr) != kTokenOk) return ERROR_GEN_FAILURE;
  WipedBytes sealed;
  // Reserving the full size before the record goes in keeps the inserts from reallocating and
  // leaving plain copies in freed memory.
  sealed.v.reserve(kSealedRecordOffset + record.v.size());
  // Only the head of the key set is kept. It stays unenciphered because the opener needs it to
  // present the key set to the token.
  sealed.v.assign(keySet.begin(), keySet.begin() + kSealedKeySetHead);
  sealed.v.insert(sealed.v.end(), digest.begin(), digest.end());
  sealed.v.insert(sealed.v.end(), record.v.begin(), record.v.end());
  // Taken after the last insert, since the pointer would not survive a reallocation. The cipher
  // then works in place, so no second plain buffer exists.
  uint8_t* body = sealed.v.data() + kSealedKeySetHead;
  const auto bodyLength = static_cast<uint32_t>(sealed.v.size() - kSealedKeySetHead);
  if (token.CipherWithKeySet(keySet, true, body, body, bodyLength, &iv, &parameter) != kTokenOk)
    return ERROR_GEN_FAILURE;
  out.swap(sealed.v);
  return ERROR_SUCCESS;
}

uint32_t OpenManagementPolicy(NrUsbToken& token, std::span<const uint8_t> bytes, ManagementPolicy& policy,
                              bool sealedOnly) {
  // Cleared before the checks, so every early return reports a policy that is not open. The other
  // fields keep their old values until ReadRecord resets them.
  policy.opened = false;
  if (!sealedOnly) {
    if (bytes.empty()) return ERROR_INVALID_PARAMETER;
    TlvReader check = TlvReader::Over(bytes);
    // Bytes that validate as a TLV sequence are settled here: a failure of ReadRecord is returned
    // as it is and not retried as a sealed form.
    if (check.Validate()) {
      const uint32_t r = ReadRecord(bytes, policy, &token);
      policy.opened = r == ERROR_SUCCESS;
      return r;
    }
  }
  // Exactly 121 bytes would be a head and digest with no record, hence the <=. Past this point at
  // least 33 bytes are deciphered, so the split after the digest is in range.
  if (bytes.size() <= kSealedRecordOffset) return ERROR_INVALID_PARAMETER;

  std::array<uint8_t, 16> iv{};
  SecretBuffer parameter;
  if (!ReadSettings(iv, parameter)) return ERROR_GEN_FAILURE;
  KeySet keySet{};
  // Only the 89 stored bytes are filled in; the rest of the key set stays zero.
  std::copy_n(bytes.begin(), kSealedKeySetHead, keySet.begin());
  WipedBytes plain;
  // A copy, because the cipher works in place and the input is read-only. WipedBytes clears the
  // plain text on every return.
  plain.v.assign(bytes.begin() + kSealedKeySetHead, bytes.end());
  const TokenResult r = token.CipherWithKeySet(keySet, false, plain.v.data(), plain.v.data(),
                                               static_cast<uint32_t>(plain.v.size()), &iv, &parameter);
  if (r == kTokenPcscFailure) return ERROR_NOT_CONNECTED;
  if (r != kTokenOk) return ERROR_GEN_FAILURE;

  const Bytes record = Bytes(plain.v).subspan(kSealedDigestSize);
  std::array<uint8_t, kSealedDigestSize> digest{};
  // A changed byte or a wrong decipherment shows up here, before ReadRecord touches the policy, so
  // a mismatch leaves its fields as they were apart from opened.
  if (Sha256(record.data(), static_cast<uint32_t>(record.size()), digest.data()) != 0 ||
      !std::equal(digest.begin(), digest.end(), plain.v.begin()))
    return ERROR_INVALID_PARAMETER;
  TlvReader check = TlvReader::Over(record);
  if (!check.Validate()) return ERROR_INVALID_PARAMETER;
  const uint32_t result = ReadRecord(record, policy, &token);
  policy.opened = result == ERROR_SUCCESS;
  return result;
}

// Putting the id in front makes the same phrase hash differently for each token id. With the 11
// characters of "river stone" the input is 5 + 11 = 16 bytes.
void HashPolicyPassPhrase(std::array<uint8_t, 32>& out, std::string_view passPhrase, const TokenId& id) {
  std::vector<uint8_t> input(id.begin(), id.end());
  input.insert(input.end(), passPhrase.begin(), passPhrase.end());
  // There is no return code, so a failed hash is reported as all zeros instead of leaving old
  // bytes in out.
  if (Sha256(input.data(), static_cast<uint32_t>(input.size()), out.data()) != 0) out.fill(0);
  SecureWipe(input);
}

// Either output may be null when the caller does not want it. It takes no lock itself; LoadPolicy
// holds sessionLock around the call.
uint32_t NrvConnection::FetchPolicy(const PolicyId& id, std::string* name, std::vector<uint8_t>* sealed) {
  if (name != nullptr) name->clear();
  if (sealed != nullptr) sealed->clear();
  TlvWriter writer(kFetchReserve);
  writer.AddBytes(kFieldRequestId, id.data(), static_cast<uint32_t>(id.size()));
  writer.Wrap(MSG_GET_ITEM);
  const uint32_t status = SendRequest(writer, ReplyTimeoutFor(MSG_GET_ITEM));
  if (status != ERROR_SUCCESS) return status;
  // SendRequest leaves the reply in the writer's buffer, so the request is gone by now. A reply
  // without a name or policy still succeeds, with that output empty.
  TlvReader reader = TlvReader::Over(writer.buffer);
  if (!reader.FindFirst(MSG_GET_ITEM) || !reader.Descend()) return ERROR_INVALID_PARAMETER;
  if (name != nullptr && reader.FindFirst(kFieldStoredName)) *name = reader.ValueAsString();
  if (sealed != nullptr && reader.FindFirst(kFieldStoredPolicy)) reader.ValueAsBytes(*sealed);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::LoadPolicy(NrUsbToken& token, std::string_view idText, std::string& name,
                                   ManagementPolicy& policy) {
  BusyLockGuard hold(*sessionLock);
  // Repeated here because a failed fetch returns before OpenManagementPolicy could clear it.
  policy.opened = false;
  PolicyId id{};
  ParseItemIdText(id, idText);
  std::vector<uint8_t> sealed;
  const uint32_t r = FetchPolicy(id, &name, &sealed);
  if (r != ERROR_SUCCESS) return r;
  // Passing true means bytes from the server are never accepted as a plain record. An item without
  // a stored policy arrives as empty bytes and fails the length check.
  return OpenManagementPolicy(token, sealed, policy, true);
}

uint32_t NrvConnection::SavePolicy(const ItemId& id, const PolicySaveFields& fields, ItemId* newId) {
  // All zero tells the caller that the reply carried no new id; this alone does not make the save
  // fail.
  if (newId != nullptr) newId->fill(0);
  TlvWriter writer(kRecordReserve);
  // Token items go without their leading type byte: 00 01 4C 47 00 55 is sent as 01 4C 47 00 55.
  // Other items keep all six bytes.
  if (id[0] == kItemIdToken)
    writer.AddBytes(kFieldRequestId, id.data() + 1, static_cast<uint32_t>(id.size() - 1));
  else
    writer.AddBytes(kFieldRequestId, id.data(), static_cast<uint32_t>(id.size()));
  if (fields.name) writer.AddText(kFieldSaveName, *fields.name);
  if (fields.blocked) writer.AddUint(kFieldSaveBlocked, *fields.blocked ? 1 : 0);
  if (fields.duplicates) {
    // The loop writes nothing for an empty list, which would look the same as a list that was not
    // set. One empty element marks it as given but empty; the groups below do the same.
    if (fields.duplicates->empty()) writer.AddBytes(kFieldSaveDuplicate, nullptr, 0);
    for (const TokenDuplicate& d : *fields.duplicates) {
      // The five id bytes come first and the blocked byte follows at index 5.
      std::array<uint8_t, kDuplicateEntrySize> entry{};
      std::copy(d.id.begin(), d.id.end(), entry.begin());
      entry[kTokenIdSize] = d.blocked ? 1 : 0;
      writer.AddBytes(kFieldSaveDuplicate, entry.data(), static_cast<uint32_t>(entry.size()));
    }
  }
  if (fields.sealedPolicy)
    writer.AddBytes(kFieldSavePolicy, fields.sealedPolicy->data(), static_cast<uint32_t>(fields.sealedPolicy->size()));
  if (fields.groups) {
    if (fields.groups->empty()) writer.AddBytes(kFieldSaveGroup, nullptr, 0);
    for (const TokenId& g : *fields.groups) AddId(writer, kFieldSaveGroup, g);
  }
  if (fields.email) writer.AddText(kFieldSaveEmail, *fields.email);
  if (fields.telephone) writer.AddText(kFieldSavePhone, *fields.telephone);
  writer.Wrap(MSG_SAVE_POLICY);
  const uint32_t status = SendRequest(writer, ReplyTimeoutFor(MSG_SAVE_POLICY));
  if (status != ERROR_SUCCESS) return status;
  TlvReader reader = TlvReader::Over(writer.buffer);
  if (!reader.FindFirst(MSG_SAVE_POLICY) || !reader.Descend()) return ERROR_INVALID_PARAMETER;
  // The length is checked before the copy, so an id of another size is ignored and newId stays
  // zero.
  if (newId != nullptr && reader.FindFirst(kFieldNewId) && reader.valueLength == static_cast<int32_t>(newId->size()))
    std::copy_n(reader.value, newId->size(), newId->begin());
  return ERROR_SUCCESS;
}

}  // namespace Norvane
