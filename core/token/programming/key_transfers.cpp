// The key transfers of Master programming: a Master or GrandMaster (M)
// moves keys into the programmed token (T) through T's channel relayed by
// M, for registering, duplicating and clearing T, its groups, new access
// flags and a personalisation reset; and checks afterwards that M can load
// every key T holds.
//
// The Master chain: loading a record of M's own key (or of a key M can
// derive through its chain) into M with P1 1 makes the wrapped key M's
// chain key; keys transferred with P2 1 come from that chain, the others
// (P2 0) are keys M holds itself. T's relayed channel of type 3 opens only
// with the chain that gave T its key 00 00 00 00 05, which is why keyRecord3
// (fetched in the type 4 channel) is loaded before each type 3 channel.
#include <string>

#include "core/token/programming/key_transfer_steps.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "platform/settings.h"

namespace Norvane {

using namespace programming;

namespace {

constexpr uint8_t kLoadChain = 1;         // P1 of the loads and fetches
constexpr uint8_t kNewChain = 1;          // P2 of a fetch: a fresh chain key
constexpr uint8_t kFromChain = 1;         // P2 of a transfer: derive from the chain
constexpr uint8_t kHeldKey = 0;           // P2 of a transfer: a key M holds
constexpr uint8_t kDeleteGroupP1 = 0x0C;  // CHANGE REFERENCE DATA: drop a group key
constexpr uint8_t kDeleteGroupP2 = 0xA0;
constexpr uint32_t kFirmwareRekeyReset = 144;

uint64_t IdNumber(const TokenId& id) {
  uint64_t n = 0;
  for (uint8_t b : id) n = n << 8 | b;
  return n;
}

std::vector<uint8_t> IdBytes(const TokenId& id) { return {id.begin(), id.end()}; }

// The groups a token holds: its configuration's, then its first list's.
std::vector<GroupEntry> HeldGroups(const TokenConfig& config, const GroupList& first) {
  std::vector<GroupEntry> held = config.groups;
  for (const GroupEntry& g : first.entries)
    if (FindGroup(held, g.id) == nullptr) held.push_back(g);
  return held;
}

// M's side of the steps, named after what they do to T.
struct MasterSide {
  TokenCard& master;
  TokenCard& target;
  TokenId masterId;

  MasterSide(TokenCard& m, TokenCard& t) : master(m), target(t), masterId(*m.GetMasterId()) {}

  TokenResult Fetch(KeyRecordBytes& record) {
    return master.GetGroupKey(masterId, record, kLoadChain, kNewChain);
  }
  TokenResult FetchAndDrop() {
    SecretValue<KeyRecordBytes> dropped;
    return Fetch(dropped.get());
  }
  TokenResult Load(const KeyRecordBytes& record) { return master.PutGroupKey(record, kLoadChain); }
  // Loads keyRecord1 when it is one of M's own, then keyRecord2.
  TokenResult LoadChain(const TokenConfig& config) {
    if (RecordId(config.keyRecord1) == masterId) {
      const TokenResult r = Load(config.keyRecord1);
      if (r != kTokenOk) return r;
    }
    return Load(config.keyRecord2);
  }
  TokenResult Transfer(const TokenId& key, uint8_t p1, uint8_t p2) {
    return master.TransferKeyToPeer(target, key, p1, p2);
  }
  // Identity, session channel, second channel and "Everyone" keys.
  TokenResult TransferIdentity(const TokenId& identity, uint8_t flags) {
    const struct {
      const TokenId& key;
      uint8_t p1, p2;
    } steps[] = {{identity, flags, kFromChain},
                 {kSessionChannelKey, 0, kHeldKey},
                 {kSecondChannelKey, flags, kHeldKey},
                 {kEveryoneKey, 1, kHeldKey}};
    for (const auto& s : steps) {
      const TokenResult r = Transfer(s.key, s.p1, s.p2);
      if (r != kTokenOk) return r;
    }
    return kTokenOk;
  }
  // The Master range of identity from the records of its Master record.
  TokenResult TransferRange(const TokenId& identity, const MasterRecordBytes& records, uint8_t flags) {
    for (unsigned n = 1; n <= kMasterRangeSize; ++n) {
      SecretValue<KeyRecordBytes> record;
      std::copy_n(records.begin() + (n - 1) * kKeyRecordSize, kKeyRecordSize, record.get().begin());
      TokenResult r = Load(record.get());
      if (r == kTokenOk) r = Transfer(MasterRangeId(identity, n), flags, kFromChain);
      if (r != kTokenOk) return r;
    }
    return kTokenOk;
  }
};

}  // namespace

namespace programming {

bool InMasterRange(const TokenId& identity, const TokenId& id) {
  const uint64_t base = IdNumber(identity), n = IdNumber(id);
  return n > base && n - base <= kMasterRangeSize;
}

void FreshConfig(TokenCard& target, uint8_t everyoneFlag, TokenConfig& config) {
  config = TokenConfig{};
  target.ReadTypeName(config.typeFlags, config.typeCode, config.typeName);
  config.groups = {{kEveryoneKey, kEveryoneName, everyoneFlag}};
}

TokenResult SetBuiltInManagementKey(TokenCard& target) {
  SecretBuffer key;
  if (settings::ReadBytes(kManagementKeySetting, kManagementKeyLength, key) != 0) return kTokenWrongData;
  return target.ChangeReferenceData(kRefManagementKey, kPivAlg3Des, key.span());
}

}  // namespace programming

TokenResult TokenCard::OpenRelayedChannel(TokenCard& master, int channelType) {
  CloseSecureChannel();
  (void)master.OpenSecureChannel(nullptr, kSessionChannel);  // the channel modes below tell whether both opened
  (void)OpenSecureChannel(&master, channelType);
  return channelMode == 2 && master.channelMode == 1 ? kTokenOk : kProgramNoRelayedChannel;
}

TokenResult TokenCard::RegisterToMaster(TokenCard& master, uint8_t flags) {
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  MasterSide m(master, *this);
  WipedConfig config;
  FreshConfig(*this, flags, config.c);
  TokenResult r = master.GetDataString(kTagDescription, config.c.masterName);
  if (r != kTokenOk) return r;
  {
    const WipedConfig own(master.ReadTokenConfig());
    config.c.keyRecord1 = own.c.keyRecord2;
    config.c.upperMasterName = own.c.masterName;
  }
  {
    CardTransactionGuard relay(*this, &master, true);
    if (relay.result() != kTokenOk) return relay.result();
    if (OpenRelayedChannel(master, kFactoryChannel) != kTokenOk) return kProgramNoRelayedChannel;
    if ((r = m.Fetch(config.c.keyRecord3)) != kTokenOk) return r;
    if ((r = m.Transfer(kRelayedChannelKey, 0, kFromChain)) != kTokenOk) return r;
  }
  CardTransactionGuard relay(*this, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  if (OpenRelayedChannel(master, kRegisteredChannel) != kTokenOk) return kProgramNoRelayedChannel;
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if ((r = m.Fetch(config.c.keyRecord2)) != kTokenOk) return r;
  if ((r = m.TransferIdentity(tokenId, flags)) != kTokenOk) return r;

  if (tokenId[0] == kRoleMaster) {
    SecretValue<MasterRecordBytes> records;
    for (unsigned n = 1; n <= kMasterRangeSize; ++n) {
      SecretValue<KeyRecordBytes> record;
      if ((r = m.Fetch(record.get())) != kTokenOk) return r;
      std::copy(record.get().begin(), record.get().end(), records.get().begin() + (n - 1) * kKeyRecordSize);
      const TokenId id = MasterRangeId(tokenId, n);
      if ((r = m.Transfer(id, flags, kFromChain)) != kTokenOk) return r;
      config.c.groups.push_back({id, "", 1});
    }
    if ((r = WriteMasterRecord(records.get())) != kTokenOk) return r;
  }
  if ((r = PutData(kTagMasterId, IdBytes(tokenId))) != kTokenOk) return r;
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if ((r = SetBuiltInManagementKey(*this)) != kTokenOk) return r;
  return VerifyProgrammedKeys(master);
}

TokenResult TokenCard::DuplicateFromSource(TokenCard& master, const ProgramTokenRequest& request,
                                           uint8_t flags) {
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  const TokenId& source = request.sourceId;
  const bool sourceIsMaster = IsMasterRole(source[0]);
  if (request.sourceKeyRecords.size() != (sourceIsMaster ? kSourceRecordsMaster : kSourceRecordsUser))
    return kTokenWrongData;

  MasterSide m(master, *this);
  WipedConfig config;
  FreshConfig(*this, flags, config.c);
  const uint8_t* records = request.sourceKeyRecords.data();
  std::copy_n(records, kKeyRecordSize, config.c.keyRecord3.begin());
  std::copy_n(records + kKeyRecordSize, kKeyRecordSize, config.c.keyRecord2.begin());

  TokenResult r;
  if (master.tokenId[0] != kRoleGrandMaster || tokenId[0] == kRoleMaster) {
    if (RecordId(config.c.keyRecord2) == m.masterId) {
      if ((r = master.GetDataString(kTagDescription, config.c.masterName)) != kTokenOk) return r;
      const WipedConfig own(master.ReadTokenConfig());
      config.c.keyRecord1 = own.c.keyRecord2;
      config.c.upperMasterName = own.c.masterName;
    }
  } else {
    // A GrandMaster copies a user token of one of its Masters: the chain
    // runs through that Master's registration record.
    if (request.sourceRegistrationRecord.size() != kKeyRecordSize) return kTokenWrongData;
    if ((r = master.GetDataString(kTagDescription, config.c.upperMasterName)) != kTokenOk) return r;
    std::copy_n(request.sourceRegistrationRecord.data(), kKeyRecordSize, config.c.keyRecord1.begin());
    config.c.masterName = request.sourceMasterName.empty() ? "Not Specified" : request.sourceMasterName;
  }
  const bool ownFirstRecord = RecordId(config.c.keyRecord1) == m.masterId;
  {
    CardTransactionGuard relay(*this, &master, true);
    if (relay.result() != kTokenOk) return relay.result();
    if (OpenRelayedChannel(master, kFactoryChannel) != kTokenOk) return kProgramNoRelayedChannel;
    if (ownFirstRecord && (r = m.Load(config.c.keyRecord1)) != kTokenOk) return r;
    if ((r = m.Load(config.c.keyRecord3)) != kTokenOk) return r;
    if ((r = m.Transfer(kRelayedChannelKey, 0, kFromChain)) != kTokenOk) return r;
  }
  CardTransactionGuard relay(*this, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  if (OpenRelayedChannel(master, kRegisteredChannel) != kTokenOk) return kProgramNoRelayedChannel;
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if (ownFirstRecord && (r = m.Load(config.c.keyRecord1)) != kTokenOk) return r;
  if ((r = m.Load(config.c.keyRecord2)) != kTokenOk) return r;
  if ((r = m.TransferIdentity(source, flags)) != kTokenOk) return r;

  if (sourceIsMaster) {
    SecretValue<MasterRecordBytes> sourceRecords;
    std::copy_n(records + kSourceRecordsUser, kMasterRecordSize, sourceRecords.get().begin());
    if ((r = m.TransferRange(source, sourceRecords.get(), flags)) != kTokenOk) return r;
    for (unsigned n = 1; n <= kMasterRangeSize; ++n)
      config.c.groups.push_back({MasterRangeId(source, n), "", 1});
    if ((r = WriteMasterRecord(sourceRecords.get())) != kTokenOk) return r;
  }
  if ((r = PutData(kTagMasterId, IdBytes(source))) != kTokenOk) return r;
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if ((r = WriteGroupList(GroupList{}, false, false)) != kTokenOk) return r;
  if ((r = SetBuiltInManagementKey(*this)) != kTokenOk) return r;
  return VerifyProgrammedKeys(master);
}

TokenResult TokenCard::ClearRegistration(TokenCard& master) {
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  MasterSide m(master, *this);
  WipedConfig config;
  FreshConfig(*this, 1, config.c);
  if (config.c.typeFlags == 0) {
    const WipedConfig current(ReadTokenConfig());
    if (current.c.typeFlags != 0) {
      config.c.typeFlags = current.c.typeFlags;
      config.c.vaultServer = current.c.vaultServer;
    }
  }
  TokenResult r;
  {
    CardTransactionGuard relay(*this, &master, true);
    if (relay.result() != kTokenOk) return relay.result();
    if (OpenRelayedChannel(master, kFactoryChannel) != kTokenOk) return kProgramNoRelayedChannel;
    if ((r = m.FetchAndDrop()) != kTokenOk) return r;
    if ((r = m.Transfer(kRelayedChannelKey, 0, kFromChain)) != kTokenOk) return r;
  }
  CardTransactionGuard relay(*this, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  if (OpenRelayedChannel(master, kRegisteredChannel) != kTokenOk) return kProgramNoRelayedChannel;
  // Without key records the token counts as not registered.
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if ((r = m.FetchAndDrop()) != kTokenOk) return r;
  if ((r = m.TransferIdentity(tokenId, 1)) != kTokenOk) return r;
  for (const GroupEntry& g : config.c.groups)
    if ((r = m.Transfer(g.id, 1, kHeldKey)) != kTokenOk) return r;
  if (tokenId[0] == kRoleMaster) {
    for (unsigned n = 1; n <= kMasterRangeSize; ++n) {
      const TokenId id = MasterRangeId(tokenId, n);
      if ((r = m.FetchAndDrop()) != kTokenOk) return r;
      if ((r = m.Transfer(id, 1, kFromChain)) != kTokenOk) return r;
      config.c.groups.push_back({id, "", 1});
    }
  }
  if ((r = PutData(kTagMasterId, IdBytes(tokenId))) != kTokenOk) return r;
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if ((r = SetBuiltInManagementKey(*this)) != kTokenOk) return r;
  return UpgradeMassStorageLayout();
}

TokenResult TokenCard::ApplyGroups(TokenCard& master, const std::vector<GroupEntry>& groups,
                                   bool replaceGroups, bool notRegistration) {
  std::vector<GroupEntry> masterGroups;
  master.CollectGroups(masterGroups, true, false);
  WipedConfig config(ReadTokenConfig());
  GroupList first = ReadGroupList(false);
  if (!config.c.present || !first.present) return kTokenPcscFailure;
  const std::vector<GroupEntry> held = HeldGroups(config.c, first);

  // A Master's own range stays whatever the request lists.
  std::vector<GroupEntry> listed = groups;
  size_t kept = 0;
  if (IsMasterRole(tokenId[0])) {
    const TokenId identity = *GetMasterId();
    for (const GroupEntry& g : held) {
      if (!InMasterRange(identity, g.id) || FindGroup(listed, g.id) != nullptr) continue;
      listed.push_back(g);
      ++kept;
    }
  }

  TokenResult r;
  if (replaceGroups) {
    // Both limits before anything is deleted: a refusal after the deletes
    // would leave the configuration naming keys the token no longer holds.
    if (groups.size() > kMaxTokenGroups || kept + groups.size() > kMaxTokenGroups)
      return kTokenNoMemory;
    for (const GroupEntry& g : held) {
      if (FindGroup(listed, g.id) != nullptr) continue;
      r = ChangeReferenceData(kDeleteGroupP2, kDeleteGroupP1, g.id);
      if (r != kTokenOk && r != kTokenDataNotFound) return r;
    }
  }

  std::vector<GroupEntry> result;
  bool failed = false;
  for (const GroupEntry& g : listed) {
    if (FindGroup(result, g.id) != nullptr) continue;
    if (FindGroup(held, g.id) != nullptr) {
      result.push_back(g);
    } else if (FindGroup(masterGroups, g.id) != nullptr) {
      if (master.TransferKeyToPeer(*this, g.id, g.flag, kHeldKey) == kTokenOk) result.push_back(g);
      else failed = true;
    } else if (!notRegistration) {
      failed = true;
    }
  }

  config.c.groups = result;
  first.entries = std::move(result);
  if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  if ((r = WriteGroupList(first, false, false)) != kTokenOk) return r;
  if ((r = VerifyProgrammedKeys(master)) != kTokenOk) return r;
  return failed ? kTokenDataNotFound : kTokenOk;
}

TokenResult TokenCard::AddForeignGroups(TokenCard& master, const std::vector<GroupEntry>& groups,
                                        const TokenConfig& config) {
  if (groups.empty()) return kTokenOk;
  if (groups.size() > kMaxTokenGroups) return kTokenNoMemory;
  if (!config.present) return kTokenPcscFailure;
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  GroupList list = ReadGroupList(false);
  GroupList merged = list;
  for (const GroupEntry& g : groups)
    if (!UpdateGroupEntry(g, merged.entries)) merged.entries.push_back(g);
  TokenResult r = WriteGroupList(merged, false, true);
  if (r != kTokenOk) return r;

  CardTransactionGuard relay(*this, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  if (OpenRelayedChannel(master, kFactoryChannel) != kTokenOk) return kProgramNoRelayedChannel;
  for (const GroupEntry& g : groups) {
    if (FindGroup(list.entries, g.id) != nullptr) continue;
    if ((r = master.TransferKeyToPeer(*this, g.id, g.flag, kHeldKey)) != kTokenOk) return r;
    list.entries.push_back(g);
  }
  return WriteGroupList(list, false, false);
}

TokenResult TokenCard::ReissueKeys(TokenCard& master, uint8_t flags) {
  const WipedConfig config(ReadTokenConfig());
  const GroupList first = ReadGroupList(false);
  if (!config.c.present || !first.present) return kTokenPcscFailure;
  MasterSide m(master, *this);
  TokenResult r = m.LoadChain(config.c);
  if (r != kTokenOk) return r;
  const TokenId identity = *GetMasterId();
  if ((r = m.Transfer(identity, flags, kFromChain)) != kTokenOk) return r;
  if ((r = m.Transfer(kSecondChannelKey, flags, kHeldKey)) != kTokenOk) return r;
  if (IsMasterRole(identity[0])) {
    SecretValue<MasterRecordBytes> records;
    if ((r = ReadMasterRecord(records.get())) != kTokenOk) return r;
    if ((r = m.TransferRange(identity, records.get(), flags)) != kTokenOk) return r;
    return VerifyProgrammedKeys(master);
  }
  return firmwareVersion < kFirmwareNewReferences ? VerifyProgrammedKeys(master) : kTokenOk;
}

TokenResult TokenCard::ResetPersonalization(TokenCard& master, const TokenConfig& configuration) {
  GroupList second = ReadGroupList(true);
  if (!second.present) return kTokenPcscFailure;
  second.email.clear();
  second.phone.clear();

  TokenResult r = ChangeReferenceData(kRefUserPin, 0xFF, {});
  if (r == kTokenSecurityStatus && firmwareVersion >= kFirmwareRekeyReset) {
    // The token lets go of its PIN only once its keys were issued anew.
    // Only what was read is written back.
    WipedConfig config(configuration);
    if (!configuration.present && (r = LoadTokenConfig(config.c)) != kTokenOk) return r;
    GroupList first;
    if ((r = LoadGroupList(false, first)) != kTokenOk) return r;
    MasterSide m(master, *this);
    if ((r = m.LoadChain(config.c)) != kTokenOk) return r;
    const TokenId identity = *GetMasterId();
    if ((r = m.TransferIdentity(identity, config.c.typeCode)) != kTokenOk) return r;
    const bool masterIdentity = IsMasterRole(identity[0]);
    if (masterIdentity) {
      SecretValue<MasterRecordBytes> records;
      if ((r = ReadMasterRecord(records.get())) != kTokenOk) return r;
      if ((r = m.TransferRange(identity, records.get(), config.c.typeCode)) != kTokenOk) return r;
    }
    for (const GroupEntry& g : HeldGroups(config.c, first)) {
      if (masterIdentity && InMasterRange(identity, g.id)) continue;  // given above
      if ((r = m.Transfer(g.id, g.flag, kHeldKey)) != kTokenOk) return r;
    }
    if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
    if ((r = WriteGroupList(first, false, false)) != kTokenOk) return r;
    r = ChangeReferenceData(kRefUserPin, 0xFF, {});
  }
  if (r != kTokenOk) return r;

  if ((r = WriteGroupList(second, true, false)) != kTokenOk) return r;
  if ((r = PutDataString(kTagDescription, "")) != kTokenOk) return r;
  const uint32_t questions[] = {kTagQuestion1, kTagQuestion2, kTagQuestion3};
  for (int n = 1; n <= 3; ++n) {
    if ((r = PutDataString(questions[n - 1], "")) != kTokenOk) return r;
    if ((r = ChangeReferenceData(AnswerReference(firmwareVersion, n), 0xFF, {})) != kTokenOk) return r;
  }
  return kTokenOk;
}

TokenResult TokenCard::VerifyProgrammedKeys(TokenCard& master) {
  if (firmwareVersion >= kFirmwareRekeyReset && (GetAuthState() & kAuthPin) == 0) return kTokenOk;
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  const WipedConfig config(ReadTokenConfig());
  if (!config.c.present) return kTokenPcscFailure;
  MasterSide m(master, *this);
  TokenResult r = m.LoadChain(config.c);
  if (r != kTokenOk) return r;

  // Reading a key from the token wraps it for M's present chain key or
  // for a key M holds; loading it into M proves M can open it.
  auto check = [&](const TokenId& id) {
    SecretValue<KeyRecordBytes> record;
    TokenResult result = GetGroupKey(id, record.get(), kLoadChain, kNewChain);
    if (result == kTokenOk) result = m.Load(record.get());
    return result;
  };
  const TokenId identity = *GetMasterId();
  std::vector<TokenId> keys = {identity, kSessionChannelKey, kEveryoneKey, kSecondChannelKey};
  // Every group T holds, named or not, that M holds too; a Master's own
  // range is checked below, once its records are loaded. A group of
  // another Master's range (a GrandMaster at a token of its Master) or one
  // another Master added opens only with that Master's records, which M
  // does not have: M cannot vouch for it, and it was not written here.
  std::vector<GroupEntry> held, masterHeld;
  CollectGroups(held, true, false);
  master.CollectGroups(masterHeld, true, false);
  for (const GroupEntry& g : held) {
    if (identity[0] == kRoleMaster && InMasterRange(identity, g.id)) continue;
    if (FindGroup(masterHeld, g.id) != nullptr) keys.push_back(g.id);
  }
  for (const TokenId& id : keys)
    if ((r = check(id)) != kTokenOk) return r;

  if (identity[0] == kRoleMaster) {
    SecretValue<MasterRecordBytes> records;
    if ((r = ReadMasterRecord(records.get())) != kTokenOk) return r;
    for (unsigned n = 1; n <= kMasterRangeSize; ++n) {
      SecretValue<KeyRecordBytes> record;
      std::copy_n(records.get().begin() + (n - 1) * kKeyRecordSize, kKeyRecordSize, record.get().begin());
      if ((r = m.Load(record.get())) != kTokenOk) return r;
      if ((r = check(MasterRangeId(identity, n))) != kTokenOk) return r;
    }
  }
  return kTokenOk;
}

}  // namespace Norvane
