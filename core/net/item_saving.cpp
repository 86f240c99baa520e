// Saving an item of the management tree back to the server: a management
// policy (sealed), a registered token, a token group or a server group.
#include <algorithm>

#include "core/net/nrv_connection.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Offsets in a token's key records: the id its keys were issued under (its
// Master) and, in a Master's records, its registration record.
constexpr size_t kRecordsMasterIdOffset = 53;
// The same offset as kRecordsMasterIdOffset, so the registration record begins with the bytes read
// there as the Master's id. It covers bytes 53 to 105.
constexpr size_t kRegistrationOffset = 53;
constexpr size_t kRegistrationSize = 53;

// Big-endian, so 81-4C-47-05-40 becomes 0x814C470540 and neighbouring ids are neighbouring
// numbers, which lets a range be tested with plain comparisons.
uint64_t IdNumber(const TokenId& id) {
  uint64_t n = 0;
  for (uint8_t b : id) n = n << 8 | b;
  return n;
}

// Turns a six-byte item id into a TokenId by dropping its first byte, so ids that differ only
// there give the same result.
TokenId LastFive(const ItemId& id) {
  TokenId out{};
  std::copy(id.begin() + 1, id.end(), out.begin());
  return out;
}

bool IsUserRecordsOwner(const TokenId& id) {
  return !IsNullTokenId(id) && ItemRoleClass(id, false) == kRoleClassUser;
}

}  // namespace

// Completes a duplication request in place: the source's key records, where needed its Master's
// registration record and name, and for a Master source the groups it made. A failure can leave
// the request partly filled.
uint32_t NrvConnection::PreparePolicyTargets(NrUsbToken& token, ManagementPolicy& policy) {
  ProgramTokenRequest& request = policy.request;
  RelayReply source;
  if (const uint32_t r = RelayTokenApdus({.recordsOf = request.sourceId}, source); r != ERROR_SUCCESS) return r;
  WipedBytes records;
  records.v = std::move(source.field32);
  // Length and role must agree, so user-sized records under a Master's id are refused. Records of
  // any other length stop here too, before the copy from offset 53.
  const bool user = records.v.size() == kSourceRecordsUser && IsUserRecordsOwner(request.sourceId);
  const bool master = records.v.size() == kSourceRecordsMaster && request.sourceId[0] == kRoleMaster;
  if (!user && !master) return ERROR_FILE_NOT_FOUND;
  request.sourceKeyRecords.Assign(records.v.data(), records.v.size());

  TokenId sourceMaster{};
  std::copy_n(records.v.begin() + kRecordsMasterIdOffset, sourceMaster.size(), sourceMaster.begin());

  TokenInfo info;
  token.GetTokenInfo(info, 0);
  // Cleared before the branch, so a request used again does not keep the record of an earlier
  // source.
  request.sourceRegistrationRecord.Clear();
  // Needed only when the token at hand has a GrandMaster as its Master and the source's own issuer
  // is not one.
  if (ItemRoleClass(info.masterId, false) == kRoleClassGrandMaster && sourceMaster[0] != kRoleGrandMaster) {
    RelayReply masterRecords;
    if (const uint32_t r = RelayTokenApdus({.recordsOf = sourceMaster}, masterRecords); r != ERROR_SUCCESS)
      return r;
    WipedBytes wiped;
    wiped.v = std::move(masterRecords.field32);
    // Checked before 53 bytes are taken from offset 53; an empty reply ends here as well.
    if (wiped.v.size() != kSourceRecordsMaster) return ERROR_ACCESS_DENIED;
    request.sourceRegistrationRecord.Assign(wiped.v.data() + kRegistrationOffset, kRegistrationSize);
    std::vector<VaultItem> items;
    if (const uint32_t r = ListItems(token, items, "", 0, nullptr); r != ERROR_SUCCESS) return r;
    // Items are matched by text. A Master missing from the list is no error; the name then stays
    // as it was.
    const std::string masterText = FormatTokenId(sourceMaster);
    for (const VaultItem& item : items)
      if (item.id == masterText) request.sourceMasterName = item.name;
  }

  if (master) {
    std::vector<VaultItem> items;
    if (const uint32_t r = ListItems(token, items, FormatTokenId(request.sourceId), 1, nullptr); r != ERROR_SUCCESS)
      return r;
    // Both ends are inclusive and the Master itself is outside: for 81-4C-47-05-40 the first group
    // number is 0x814C470541.
    const uint64_t first = IdNumber(request.sourceId) + 1;
    const uint64_t last = IdNumber(request.sourceId) + kMasterRangeSize;
    for (const VaultItem& item : items) {
      if (item.kind != kItemTokenGroup) continue;
      ItemId itemId{};
      ParseItemIdText(itemId, item.id);
      const TokenId groupId = LastFive(itemId);
      const uint64_t n = IdNumber(groupId);
      if (n < first || n > last) continue;
      // A group already in the request keeps its name and flag; only new ones are added, with the
      // listed name and flag 1.
      const bool known = std::any_of(request.groups.begin(), request.groups.end(),
                                     [&](const GroupEntry& g) { return g.id == groupId; });
      if (!known) request.groups.push_back({.id = groupId, .name = item.name, .flag = 1});
    }
  }
  return ERROR_SUCCESS;
}

// Seals the policy if one is given, then sends the fields that belong to the item's kind. The item
// itself changes only when a policy is saved and an id comes back.
uint32_t NrvConnection::SaveItem(NrUsbToken& token, VaultItem& item, ManagementPolicy* policy,
                                 const std::vector<TokenId>* groupIds) {
  // Held to the end, so a group's failed save, registration and second save stay under one lock.
  // PreparePolicyTargets takes none itself.
  BusyLockGuard hold(*sessionLock);
  if (item.name.empty()) return ERROR_INVALID_PARAMETER;
  ItemId id{};
  ParseItemIdText(id, item.id);

  // No value means that no policy was given, which differs from an empty one.
  std::optional<std::vector<uint8_t>> sealed;
  if (policy != nullptr) {
    // Has to run before sealing, or the fetched records and groups would be missing from the
    // sealed bytes.
    if (policy->request.operation == kProgramDuplicate)
      if (const uint32_t r = PreparePolicyTargets(token, *policy); r != ERROR_SUCCESS) return r;
    sealed.emplace();
    if (const uint32_t r = SealManagementPolicy(token, *policy, *sealed); r != ERROR_SUCCESS) return r;
  }

  switch (item.kind) {
    case kItemPolicy: {
      if (item.id.empty()) id = kNewPolicyId;
      ItemId newId{};
      const uint32_t r = SavePolicy(id, {.name = item.name, .sealedPolicy = sealed}, &newId);
      // newId starts as zeros, so a success that fills in no policy id leaves item.id alone.
      if (r == ERROR_SUCCESS && newId[0] == kItemIdPolicy) item.id = FormatItemId(newId);
      return r;
    }
    case kItemToken: {
      PolicySaveFields fields{.name = item.name, .blocked = item.blocked, .duplicates = item.duplicates,
                              .sealedPolicy = sealed, .email = item.email, .telephone = item.telephone};
      // Null and an empty list act alike: the groups field is left unset.
      if (groupIds != nullptr && !groupIds->empty()) fields.groups = *groupIds;
      return SavePolicy(id, fields, nullptr);
    }
    case kItemTokenGroup: {
      const PolicySaveFields fields{.name = item.name, .blocked = item.blocked};
      uint32_t r = SavePolicy(id, fields, nullptr);
      // Only this result leads to registration, and the save is repeated once. If registration
      // fails, its code is what the caller gets.
      if (r == ERROR_FILE_NOT_FOUND) {
        // The server does not know the group yet.
        r = RegisterToken(token, LastFive(id));
        if (r == ERROR_SUCCESS) r = SavePolicy(id, fields, nullptr);
      }
      return r;
    }
    case kItemServerGroup:
      return UpdateTokenItem(LastFive(id), "", 0, "", item.name, false, false, nullptr);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace Norvane
