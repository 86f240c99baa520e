// Master programming of a token: one ProgramTokenRequest carried out on the
// target's card with the Master's card beside it, the target's commands
// relayed through the Master's secure channel.
#include <ctime>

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

TokenResult TokenCard::ApplyMasterSettings(TokenCard& master, ProgramTokenRequest& request) {
  TokenCard& target = *this;
  CardTransactionGuard hold(master);
  if (hold.result() != kTokenOk) return hold.result();
  (void)master.StartKeepAlive();  // ends by itself; the run does not wait for it

  if (!request.applySecurity) request.securityFlags = 1;
  const int32_t operation = request.operation;
  const TokenId masterId = *master.GetMasterId();
  auto inUse = [&] {
    return (target.IsPersonalized() && target.tokenId[0] != kRoleServer) || target.HasPivObjects(true);
  };

  TokenResult r = kTokenOk;
  WipedConfig config;
  switch (operation) {
    case kProgramRegister:
      if (inUse()) return kProgramTargetInUse;
      r = RegisterToMaster(master, request.securityFlags);
      break;
    case kProgramDuplicate:
      if (inUse() || IsNullTokenId(request.sourceId) ||
          TokenTypeOfRole(request.sourceId[0]) != TokenTypeOfRole(target.tokenId[0]))
        return kProgramTargetInUse;
      r = DuplicateFromSource(master, request, request.securityFlags);
      break;
    case kProgramModify:
    case kProgramModifyAlike: {
      config.c = ReadTokenConfig();
      if (RecordId(config.c.keyRecord2) == masterId || RecordId(config.c.keyRecord1) == masterId) break;
      // Registered to another Master: only groups are added, and only with
      // the holder's consent (a verified security answer).
      if ((GetAuthState() & kAuthAnswer) == 0) return kProgramNotAllowed;
      if (request.replaceGroups) return kProgramUnsupported;
      std::vector<GroupEntry> groups = request.groups;
      for (GroupEntry& g : groups) g.flag = GroupFlagUnder(g.flag, config.c.typeCode);
      return AddForeignGroups(master, groups, config.c);
    }
    case kProgramClear:
      if (IsNullTokenId(request.sourceId)) return ClearRegistration(master);
      r = RegisterToMaster(master, request.securityFlags);
      break;
    default:
      return kProgramUnsupported;
  }
  const bool registration = operation == kProgramRegister || operation == kProgramDuplicate ||
                            operation == kProgramClear;
  if (registration) {
    if (r != kTokenOk) return r;
    config.c = ReadTokenConfig();
  }

  if (RecordId(config.c.keyRecord1) == masterId &&
      (r = master.PutGroupKey(config.c.keyRecord1, 1)) != kTokenOk)
    return r;
  if ((r = master.PutGroupKey(config.c.keyRecord3, 1)) != kTokenOk) return r;

  CardTransactionGuard relay(target, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  if (OpenRelayedChannel(master, kRegisteredChannel) != kTokenOk) return kProgramNoRelayedChannel;
  if ((r = UpgradeMassStorageLayout()) != kTokenOk) return r;
  if (operation == kProgramClear &&
      (r = PutData(kTagMasterId, std::vector<uint8_t>(request.sourceId.begin(), request.sourceId.end()))) !=
          kTokenOk)
    return r;

  if (request.applySecurity) {
    if (request.offlineDisabled != 0) return kTokenWrongData;
    SecretBuffer unlock;
    if (settings::ReadBytes(kOfflineUnlockSetting, kOfflineUnlockLength, unlock) != 0) return kTokenWrongData;
    if ((r = ChangeReferenceData(OfflineReference(firmwareVersion), kSetValue, unlock.span())) != kTokenOk)
      return r;
    uint8_t& flags = request.securityFlags;
    if (flags & kFlagOccasional) {
      if (request.offlineDeadline <= Now()) {
        // Occasional approval that has run out: approval every time.
        flags = static_cast<uint8_t>((flags & ~kFlagOccasional) | kFlagServer);
        request.offlineDeadline = 0;
        request.maxOfflineUses = 0;
      } else if ((r = WriteOfflineUseCount(0)) != kTokenOk) {
        return r;
      }
    }
    if (flags != config.c.typeCode) {
      if (firmwareVersion < kFirmwareApprovalFlags && (flags & kApprovalFlags) != 0) return kTokenWrongData;
      if ((r = ReissueKeys(master, flags)) != kTokenOk) return r;
    }
    config.c = ReadTokenConfig();
    config.c.typeCode = flags;
    config.c.offlineDisabled = request.offlineDisabled;
    config.c.vaultServer = request.vaultServer;
    config.c.offlineDeadline = request.offlineDeadline;
    config.c.maxOfflineUses = request.maxOfflineUses;
    if ((r = WriteTokenConfig(config.c, true)) != kTokenOk) return r;
    if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
    if ((operation == kProgramRegister || operation == kProgramDuplicate) && !request.applyMassStorage) {
      MassStorageState state = GetMassStorageState();
      if (state.currentMode != 0) {
        state.encryptedMode3 = state.encryptedMode4 = flags;
        if ((r = UpdateMassStorageModes(state)) != kTokenOk) return r;
      }
    }
  }

  if (request.applyType) {
    config.c = ReadTokenConfig();
    config.c.typeName = request.typeName;
    config.c.typeFlags = request.typeFlags;
    if ((r = WriteTokenConfig(config.c, true)) != kTokenOk) return r;
    if ((r = WriteTokenConfig(config.c, false)) != kTokenOk) return r;
  }

  if (request.applyPersonalization) {
    const size_t characters = Utf8CharacterCount(request.pin.span());
    if (characters > 0 && characters < kMinPinCharacters) return kTokenWrongData;
    if (!request.description.empty() || request.pin.empty()) {
      if ((r = ResetPersonalization(master, config.c)) != kTokenOk) return r;
    }
    if (!request.description.empty() || !request.pin.empty()) {
      PersonalizationData data;
      data.skipQuestions = request.description.empty();
      data.newPin = request.pin.Clone();
      data.description = request.description;
      if ((r = WritePersonalization(data)) != kTokenOk) return r;
    }
  }

  if (request.applyPivKeys) {
    const SecretBuffer& key = request.managementKey;
    const SecretBuffer& unblock = request.unblockKey;
    if (!key.empty() && key.size() != kManagementKeyLength) return kTokenWrongData;
    if (!unblock.empty() && (unblock.size() < kMinUnblockKey || !IsPersonalized())) return kTokenWrongData;
    if ((r = ChangeReferenceData(kRefUnblockKey, unblock.empty() ? kResetToDefault : kSetValue,
                                 unblock.span())) != kTokenOk)
      return r;
    if ((r = ChangeReferenceData(kRefManagementKey, kPivAlg3Des, key.span())) != kTokenOk) return r;
  }

  for (SlotKeyRequest& slotKey : request.slotKeys)
    if ((r = InstallSlotKey(slotKey)) != kTokenOk) return r;

  if (request.applyMassStorage) {
    MassStorageState state = GetMassStorageState();
    if (state.currentMode == 0) return kProgramNoFlash;
    state.startupBlocks = request.startupSize * kBlocksPerStartupUnit;
    state.startupMode = request.startupMode;
    state.encryptedMode3 = request.encryptedMode3;
    state.encryptedMode4 = request.encryptedMode4;
    const bool fresh = request.createFlashLayout &&
                       (operation == kProgramRegister || operation == kProgramDuplicate);
    r = fresh ? CreateMassStorageLayout(state, kMasterReservedBlocks) : UpdateMassStorageModes(state);
    if (r != kTokenOk) return r;
  }

  if (!request.groups.empty() || request.replaceGroups) {
    const uint8_t securityFlags = request.applySecurity ? request.securityFlags : config.c.typeCode;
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
    if ((r = ApplyGroups(master, groups, request.replaceGroups, operation != kProgramRegister)) != kTokenOk)
      return r;
  }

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

}  // namespace Norvane
