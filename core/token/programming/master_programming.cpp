// Master programming of a token: one ProgramTokenRequest carried out on the
// target's card with the Master's card beside it, the target's commands
// relayed through the Master's secure channel.
#include <ctime>
#include <limits>

#include "core/token/programming/key_transfer_steps.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "platform/settings.h"

namespace Norvane {

using namespace programming;

namespace {

constexpr size_t kMinPinCharacters = 4;
constexpr size_t kMinUnblockKey = 4;
constexpr uint8_t kRefUnblockKey = 0x81;
constexpr uint8_t kResetToDefault = 0x03;  // CHANGE REFERENCE DATA P1 with no data
constexpr uint8_t kSetValue = 0xFF;
constexpr uint8_t kFlagPin = 0x01, kFlagServer = 0x08, kFlagOccasional = 0x10;
constexpr uint8_t kApprovalFlags = kFlagServer | kFlagOccasional;
constexpr uint32_t kFirmwareApprovalFlags = 114;
constexpr uint32_t kBlocksPerStartupUnit = 1024;

// A group's flag under the security flags F: F's approval bits in place of
// its own, and the PIN with occasional approval.
uint8_t GroupFlagUnder(uint8_t flag, uint8_t securityFlags) {
  flag = static_cast<uint8_t>((flag & ~kApprovalFlags) | (securityFlags & kApprovalFlags));
  if (flag & kFlagOccasional) flag |= kFlagPin;
  return flag;
}

uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

ProgramTokenRequest ProgramTokenRequest::Clone() const {
  ProgramTokenRequest c;
  static_cast<ProgramTokenSettings&>(c) = *this;  // every plain field
  c.pin = pin.Clone();
  c.managementKey = managementKey.Clone();
  c.unblockKey = unblockKey.Clone();
  for (const SlotKeyRequest& k : slotKeys) c.slotKeys.push_back(k.Clone());
  c.sourceKeyRecords = sourceKeyRecords.Clone();
  c.sourceRegistrationRecord = sourceRegistrationRecord.Clone();
  return c;
}
// A secret added to the request needs its line in Clone.
static_assert(sizeof(ProgramTokenRequest) == sizeof(ProgramTokenSettings) + 5 * sizeof(SecretBuffer) +
                                                  sizeof(std::vector<SlotKeyRequest>));

TokenId MasterRangeId(const TokenId& identity, unsigned n) {
  TokenId id = identity;
  unsigned carry = n;
  for (size_t i = id.size(); i-- > 0 && carry != 0;) {
    const unsigned sum = id[i] + (carry & 0xFF);
    id[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  return id;
}

namespace {

// The operation's own step: the key transfers of a registration, or the
// check of a token to modify. config is the target's configuration after
// it. `finished` is set when the run ends with this step's result.
TokenResult RunOperation(TokenCard& target, TokenCard& master, const ProgramTokenRequest& request,
                         TokenConfig& config, bool& finished) {
  auto inUse = [&] {
    return (target.IsPersonalized() && target.tokenId[0] != kRoleServer) || target.HasPivObjects(true);
  };
  TokenResult r = kTokenOk;
  switch (request.operation) {
    case kProgramRegister:
      if (inUse()) return kProgramTargetInUse;
      r = target.RegisterToMaster(master, request.securityFlags);
      break;
    case kProgramDuplicate:
      if (inUse() || IsNullTokenId(request.sourceId) ||
          TokenTypeOfRole(request.sourceId[0]) != TokenTypeOfRole(target.tokenId[0]))
        return kProgramTargetInUse;
      r = target.DuplicateFromSource(master, request, request.securityFlags);
      break;
    case kProgramModify:
    case kProgramModifyAlike: {
      config = target.ReadTokenConfig();
      const TokenId masterId = *master.GetMasterId();
      if (RecordId(config.keyRecord2) == masterId || RecordId(config.keyRecord1) == masterId)
        return kTokenOk;
      // Registered to another Master: only groups are added, and only with
      // the holder's consent (a verified security answer).
      finished = true;
      if ((target.GetAuthState() & kAuthAnswer) == 0) return kProgramNotAllowed;
      if (request.replaceGroups) return kProgramUnsupported;
      std::vector<GroupEntry> groups = request.groups;
      for (GroupEntry& g : groups) g.flag = GroupFlagUnder(g.flag, config.typeCode);
      return target.AddForeignGroups(master, groups, config);
    }
    case kProgramClear:
      if (IsNullTokenId(request.sourceId)) {
        finished = true;
        return target.ClearRegistration(master);
      }
      r = target.RegisterToMaster(master, request.securityFlags);
      break;
    default:
      return kProgramUnsupported;
  }
  if (r == kTokenOk) config = target.ReadTokenConfig();
  return r;
}

// Security flags, offline limits and vault server into the configuration;
// the offline-unlock value set, the identity keys given again when the
// flags change. Writes back the flags and limits it applied.
TokenResult ApplySecurity(TokenCard& target, TokenCard& master, ProgramTokenRequest& request,
                          TokenConfig& config) {
  if (request.offlineDisabled != 0) return kTokenWrongData;
  SecretBuffer unlock;
  if (settings::ReadBytes(kOfflineUnlockSetting, kOfflineUnlockLength, unlock) != 0) return kTokenWrongData;
  TokenResult r = target.ChangeReferenceData(OfflineReference(target.firmwareVersion), kSetValue, unlock.span());
  if (r != kTokenOk) return r;
  uint8_t& flags = request.securityFlags;
  if (flags & kFlagOccasional) {
    if (request.offlineDeadline <= Now()) {
      // Occasional approval that has run out: approval every time.
      flags = static_cast<uint8_t>((flags & ~kFlagOccasional) | kFlagServer);
      request.offlineDeadline = 0;
      request.maxOfflineUses = 0;
    } else if ((r = target.WriteOfflineUseCount(0)) != kTokenOk) {
      return r;
    }
  }
  if (flags != config.typeCode) {
    if (target.firmwareVersion < kFirmwareApprovalFlags && (flags & kApprovalFlags) != 0) return kTokenWrongData;
    if ((r = target.ReissueKeys(master, flags)) != kTokenOk) return r;
  }
  config = target.ReadTokenConfig();
  config.typeCode = flags;
  config.offlineDisabled = request.offlineDisabled;
  config.vaultServer = request.vaultServer;
  config.offlineDeadline = request.offlineDeadline;
  config.maxOfflineUses = request.maxOfflineUses;
  if ((r = target.WriteTokenConfig(config, true)) != kTokenOk) return r;
  if ((r = target.WriteTokenConfig(config, false)) != kTokenOk) return r;
  const bool newToken = request.operation == kProgramRegister || request.operation == kProgramDuplicate;
  if (newToken && !request.applyMassStorage) {
    MassStorageState state = target.GetMassStorageState();
    if (state.currentMode != 0) {
      state.encryptedMode3 = state.encryptedMode4 = flags;
      if ((r = target.UpdateMassStorageModes(state)) != kTokenOk) return r;
    }
  }
  return kTokenOk;
}

TokenResult ApplyType(TokenCard& target, const ProgramTokenRequest& request, TokenConfig& config) {
  config = target.ReadTokenConfig();
  config.typeName = request.typeName;
  config.typeFlags = request.typeFlags;
  TokenResult r = target.WriteTokenConfig(config, true);
  if (r == kTokenOk) r = target.WriteTokenConfig(config, false);
  return r;
}

TokenResult ApplyPersonalization(TokenCard& target, TokenCard& master,
                                 const ProgramTokenRequest& request, const TokenConfig& config) {
  const size_t characters = Utf8CharacterCount(request.pin.span());
  if (characters > 0 && characters < kMinPinCharacters) return kTokenWrongData;
  TokenResult r;
  if (!request.description.empty() || request.pin.empty()) {
    if ((r = target.ResetPersonalization(master, config)) != kTokenOk) return r;
  }
  if (request.description.empty() && request.pin.empty()) return kTokenOk;
  PersonalizationData data;
  data.skipQuestions = request.description.empty();
  data.newPin = request.pin.Clone();
  data.description = request.description;
  return target.WritePersonalization(data);
}

TokenResult ApplyPivKeys(TokenCard& target, const ProgramTokenRequest& request) {
  const SecretBuffer& key = request.managementKey;
  const SecretBuffer& unblock = request.unblockKey;
  if (request.applyManagementKey && !key.empty() && key.size() != kManagementKeyLength) return kTokenWrongData;
  if (request.applyUnblockKey && !unblock.empty() && (unblock.size() < kMinUnblockKey || !target.IsPersonalized()))
    return kTokenWrongData;
  if (request.applyUnblockKey) {
    const TokenResult r = target.ChangeReferenceData(
        kRefUnblockKey, unblock.empty() ? kResetToDefault : kSetValue, unblock.span());
    if (r != kTokenOk) return r;
  }
  if (!request.applyManagementKey) return kTokenOk;
  return target.ChangeReferenceData(kRefManagementKey, kPivAlg3Des, key.span());
}

// A start-up size whose block count does not fit 32 bits is more than any
// flash holds.
bool StartupSizeFits(const ProgramTokenRequest& request) {
  return !request.applyMassStorage ||
         request.startupSize <= std::numeric_limits<uint32_t>::max() / kBlocksPerStartupUnit;
}

TokenResult ApplyMassStorage(TokenCard& target, const ProgramTokenRequest& request) {
  MassStorageState state = target.GetMassStorageState();
  if (state.currentMode == 0) return kProgramNoFlash;
  if (!StartupSizeFits(request)) return kTokenNoMemory;
  state.startupBlocks = request.startupSize * kBlocksPerStartupUnit;
  state.startupMode = request.startupMode;
  state.encryptedMode3 = request.encryptedMode3;
  state.encryptedMode4 = request.encryptedMode4;
  const bool fresh = request.createFlashLayout &&
                     (request.operation == kProgramRegister || request.operation == kProgramDuplicate);
  return fresh ? target.CreateMassStorageLayout(state, kMasterReservedBlocks)
               : target.UpdateMassStorageModes(state);
}

// The request's groups under the token's security flags, "Everyone" always
// among them.
TokenResult ApplyRequestGroups(TokenCard& target, TokenCard& master, const ProgramTokenRequest& request,
                               const TokenConfig& config) {
  const uint8_t securityFlags = request.applySecurity ? request.securityFlags : config.typeCode;
  std::vector<GroupEntry> groups = request.groups;
  bool everyone = false;
  for (GroupEntry& g : groups) {
    g.flag = GroupFlagUnder(g.flag, securityFlags);
    if (g.id == kEveryoneKey) {
      g.flag = securityFlags;
      everyone = true;
    }
  }
  if (!everyone) groups.push_back({kEveryoneKey, kEveryoneName, securityFlags});
  return target.ApplyGroups(master, groups, request.replaceGroups, request.operation != kProgramRegister);
}

}  // namespace

TokenResult TokenCard::ApplyMasterSettings(TokenCard& master, ProgramTokenRequest& request) {
  // Refused before anything is written.
  if (!StartupSizeFits(request)) return kTokenNoMemory;
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  (void)master.StartKeepAlive();  // ends by itself; the run does not wait for it

  if (!request.applySecurity) request.securityFlags = 1;
  WipedConfig config;
  bool finished = false;
  TokenResult r = RunOperation(*this, master, request, config.c, finished);
  if (finished || r != kTokenOk) return r;

  // The rest runs in this token's channel relayed by master.
  if (RecordId(config.c.keyRecord1) == *master.GetMasterId() &&
      (r = master.PutGroupKey(config.c.keyRecord1, 1)) != kTokenOk)
    return r;
  if ((r = master.PutGroupKey(config.c.keyRecord3, 1)) != kTokenOk) return r;
  CardTransactionGuard relay(*this, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  if (OpenRelayedChannel(master, kRegisteredChannel) != kTokenOk) return kProgramNoRelayedChannel;
  if ((r = UpgradeMassStorageLayout()) != kTokenOk) return r;
  if (request.operation == kProgramClear &&
      (r = PutData(kTagMasterId, std::vector<uint8_t>(request.sourceId.begin(), request.sourceId.end()))) !=
          kTokenOk)
    return r;

  if (request.applySecurity && (r = ApplySecurity(*this, master, request, config.c)) != kTokenOk) return r;
  if (request.applyType && (r = ApplyType(*this, request, config.c)) != kTokenOk) return r;
  if (request.applyPersonalization && (r = ApplyPersonalization(*this, master, request, config.c)) != kTokenOk)
    return r;
  if ((request.applyManagementKey || request.applyUnblockKey) && (r = ApplyPivKeys(*this, request)) != kTokenOk)
    return r;
  for (SlotKeyRequest& slotKey : request.slotKeys)
    if ((r = InstallSlotKey(slotKey)) != kTokenOk) return r;
  if (request.applyMassStorage && (r = ApplyMassStorage(*this, request)) != kTokenOk) return r;
  if ((!request.groups.empty() || request.replaceGroups) &&
      (r = ApplyRequestGroups(*this, master, request, config.c)) != kTokenOk)
    return r;

  if (request.finalFlashMode != 0)
    return SetMassStorageMode(static_cast<uint32_t>(request.finalFlashMode));
  return kTokenOk;
}

TokenResult NrUsbToken::ProgramToken(ProgramTokenRequest& request, NrUsbToken& target) {
  NrUsbTokenImpl& master = *impl_;
  NrUsbTokenImpl& programmed = *target.impl_;
  BusyLockGuard lock(master.busyLock);
  if (master.card.ConnectToken(kTokenTypeAny, master.tokenId, false) != kTokenOk ||
      programmed.card.ConnectToken(kTokenTypeAny, programmed.tokenId, false) != kTokenOk)
    return kTokenPcscFailure;
  // The cards themselves refuse what a missing authentication does not allow.
  TokenSessionGuard masterSession(*this, kSessionPin | kSessionAlternate | kSessionOffline);
  if (!masterSession.proceed()) return masterSession.result();
  if (!IsMasterRole(master.card.tokenId[0])) return kTokenPcscFailure;
  // The target uses its cached answers, if any; a refusal shows later.
  TokenSessionGuard targetSession(target, kSessionAnswer);
  return programmed.card.ApplyMasterSettings(master.card, request);
}

TokenResult NrUsbToken::ProgramRemoteToken(
    ProgramTokenRequest& request, const TokenId& expectedId,
    std::function<TokenResult(const uint8_t*, uint32_t, uint8_t*, uint32_t*)> relay) {
  NrUsbTokenImpl& master = *impl_;
  BusyLockGuard lock(master.busyLock);
  TokenSessionGuard masterSession(*this, kSessionPin | kSessionAlternate | kSessionOffline);
  if (!masterSession.proceed()) return masterSession.result();
  if (!IsMasterRole(master.card.tokenId[0])) return kTokenPcscFailure;
  // A card with no reader: every APDU travels through the relay.
  TokenCard remote;
  CardHooks hooks;
  hooks.transport = std::move(relay);
  remote.SetHooks(std::move(hooks));
  if (const TokenResult r = remote.SelectApplet(); r != kTokenOk) return r;
  if (!IsNullTokenId(expectedId) && remote.tokenId != expectedId) return kTokenPcscFailure;
  return remote.ApplyMasterSettings(master.card, request);
}

}  // namespace Norvane
