// NrUsbToken::GetTokenInfo: the token's identity, status text, description
// and questions, flash state, configuration, key records, groups and
// certificates, read in one token session.
#include <algorithm>

#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/session/token_info.h"
#include "platform/settings.h"

namespace Norvane {
namespace {

// Fills a local TokenInfo and moves it into the caller's object just before returning, so nothing
// from an earlier call survives. Flags 0 copy what the bound object already knows; other values
// open a session, and the Read helpers then add their parts to the same local. Identity is set
// first, because the description text uses the type name and master id, and the key records depend
// on the type. A missing configuration or group list clears valid but reading goes on; a failed
// description or certificate read leaves valid as it was.
constexpr char kNotFoundText[] = "USB token not found.";
constexpr char kNotProvisionedText[] = "The connected USB token is not provisioned correctly.";
constexpr char kNoDescriptionText[] = "USB token description is not available.";
constexpr char kNotPersonalizedText[] = "Not yet personalized. ";
// What personalisation writes as question 1 when no questions were given.
constexpr char kNoQuestionsMarker[] = "No questions have been configured. ";
constexpr char kDefaultVaultServerSetting[] = "vault.default_server";
constexpr uint32_t kQuestionTags[] = {kTagQuestion1, kTagQuestion2, kTagQuestion3};
constexpr uint32_t kFlashKiB = 1024;
// Firmware from which the flash state is shown.
constexpr uint32_t kFirmwareFlashInfo = 114;

// Works from the bound id alone. The null test has to come first: an all-zero id would otherwise
// fall through to the user type. The high nibble decides the rest, so role 0xF5 is reserved and
// 0x01 is a user token.
int32_t TypeWithoutCard(const TokenId& id) {
  if (IsNullTokenId(id)) return kInfoTypeNone;
  switch (id[0]) {
    case kRoleGrandMaster: return kTokenTypeGrandMaster;
    case kRoleMaster: return kTokenTypeMaster;
    case kRoleServer: return kTokenTypeServer;
    default: break;
  }
  return (id[0] & 0xF0) == 0xF0 ? kInfoTypeReserved : kTokenTypeUser;
}

// This is the number reported, not the number searched: a brand model reports 0, yet
// ReadCertificates still goes through its slots by firmware.
uint8_t CertificateSlots(bool brandModel, uint32_t firmwareVersion) {
  if (brandModel) return 0;
  return firmwareVersion < kFirmwareExtendedSlots ? kStandardSlots : kExtendedSlots;
}

// A key record begins with the TokenId it belongs to, so its leading bytes are enough to identify
// it.
TokenId RecordId(const KeyRecordBytes& record) {
  TokenId id;
  std::copy_n(record.begin(), id.size(), id.begin());
  return id;
}

bool HasGroup(const std::vector<GroupEntry>& groups, const TokenId& id) {
  return std::any_of(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.id == id; });
}

// When the description cannot be read, the function returns early: questions and time are not read
// even if asked for, and personalized stays false, for a server token too.
void ReadDescription(TokenCard& card, const NrUsbTokenImpl& s, int flags, TokenInfo& info) {
  std::string description;
  if (card.GetDataString(kTagDescription, description) != kTokenOk) {
    info.statusText = ApplyTokenWording(kNoDescriptionText);
    return;
  }
  info.description = description;
  std::string status = description;
  if (!description.empty()) info.personalized = true;
  else status = kNotPersonalizedText + FormatTokenId(info.masterId);
  // A server token shows its master id even when it has a description, as in "Server Token -
  // 80-FE-5E-10-06".
  if (card.tokenId[0] == kRoleServer) status = info.typeName + " - " + FormatTokenId(info.masterId);
  else status = info.typeName + " - " + status;
  info.statusText = std::move(status);
  if (info.type == kTokenTypeServer) info.personalized = true;

  if ((flags & kInfoQuestions) == 0) return;
  for (int n = 1; n <= 3; ++n) {
    // A blocked answer makes its question pointless to show.
    if (card.IsVerified(AnswerReference(s.firmwareVersion, n)))
      (void)card.GetDataString(kQuestionTags[n - 1], info.questions[n - 1]);  // an unreadable question stays empty
  }
  // Must run before the marker is cleared below. A token whose owner declined questions still
  // holds the marker here, so noQuestions stays false although all three texts end up empty. A
  // question skipped for a blocked answer counts as empty.
  info.noQuestions =
      info.personalized && std::all_of(info.questions.begin(), info.questions.end(),
                                       [](const std::string& q) { return q.empty(); });
  if (info.questions[0] == kNoQuestionsMarker) info.questions[0].clear();
  uint64_t time = 0;
  if (card.ReadPersonalizedTime(time) == kTokenOk) info.personalizedTime = time;
}

void ReadFlash(TokenCard& card, TokenInfo& info) {
  bool custom = false;
  const MassStorageState state = card.GetMassStorageState(&custom);
  // Integer division drops the remainder: 8388479 / 1024 gives 8191.
  info.flashSizeA = static_cast<int32_t>(state.totalBlocks / kFlashKiB);
  info.flashSizeB = static_cast<int32_t>(state.startupBlocks / kFlashKiB);
  info.flashBytes = {state.startupMode, state.encryptedMode3, state.encryptedMode4};
  info.flashModeValue = static_cast<int32_t>(state.currentMode);
  info.flashIndicator = custom ? 1 : 0;
}

// Merges three sources by group id. The first list only adds groups that have no name yet; the
// second also replaces entries already present. With A unnamed and B "Beta" in the configuration,
// A "Alpha" in the first list and B "Bravo" in the second, the result is Alpha and Bravo.
void ReadGroups(TokenCard& card, const TokenConfig& config, TokenInfo& info) {
  for (const GroupEntry& g : config.groups)
    (g.name.empty() ? info.unnamedGroups : info.groups).push_back(g);

  const GroupList first = card.ReadGroupList(false);
  if (!first.present) info.valid = false;
  for (const GroupEntry& g : first.entries)
    if (!g.name.empty() && !HasGroup(info.groups, g.id)) info.groups.push_back(g);

  const GroupList second = card.ReadGroupList(true);
  if (!second.present) info.valid = false;
  for (const GroupEntry& g : second.entries)
    if (!g.name.empty() && !UpdateGroupEntry(g, info.groups)) info.groups.push_back(g);

  // Has to follow both merges, since either list may have named a group that the configuration
  // left unnamed.
  std::erase_if(info.unnamedGroups, [&](const GroupEntry& g) { return HasGroup(info.groups, g.id); });
  SortGroupsByName(info.groups);
  info.contactEmail = second.email;
  info.contactPhone = second.phone;
}

// keyRecord3, keyRecord2 and keyRecord1 are records 84, 83 and 82. An absent configuration does
// not stop the method: a user token still returns two key records then, and the vault server still
// falls back to the setting.
void ReadConfiguration(TokenCard& card, int flags, TokenInfo& info) {
  const TokenConfig config = card.ReadTokenConfig();
  if (!config.present) info.valid = false;
  info.registered = !IsNullTokenId(RecordId(config.keyRecord3));
  info.record83Id = RecordId(config.keyRecord2);
  info.record82Id = RecordId(config.keyRecord1);
  info.masterName = config.masterName;
  info.upperMasterName = config.upperMasterName;

  if (flags & kInfoOffline) {
    info.offlineDisabled = config.offlineDisabled;
    info.vaultServer = config.vaultServer;
    if (info.vaultServer.empty())
      (void)settings::ReadPublicText(kDefaultVaultServerSetting, info.vaultServer);  // optional
    info.offlineDeadline = config.offlineDeadline;
    info.offlineMaxUses = config.maxOfflineUses;
  }

  if (flags & kInfoKeyRecords) {
    if (info.type == kTokenTypeUser || info.type == kTokenTypeMaster) {
      info.keyRecords.assign(config.keyRecord3.begin(), config.keyRecord3.end());
      info.keyRecords.insert(info.keyRecords.end(), config.keyRecord2.begin(), config.keyRecord2.end());
    }
    // The Master record is all or nothing: if it cannot be read, the two records already added are
    // dropped, so a caller never gets a partial set.
    if (info.type == kTokenTypeMaster) {
      MasterRecordBytes record;
      if (card.ReadMasterRecord(record) == kTokenOk)
        info.keyRecords.insert(info.keyRecords.end(), record.begin(), record.end());
      else
        info.keyRecords.clear();
    }
    if (!IsNullTokenId(info.record82Id))
      info.record82.assign(config.keyRecord1.begin(), config.keyRecord1.end());
  }

  if (flags & kInfoGroups) ReadGroups(card, config, info);
}

// Firmware decides both the slot count and the tag scheme, so the two must change together.
void ReadCertificates(TokenCard& card, TokenInfo& info) {
  info.hasPivObjects = card.HasPivObjects(false);
  const bool extended = card.firmwareVersion >= kFirmwareExtendedSlots;
  const uint8_t slots = extended ? kExtendedSlots : kStandardSlots;
  for (uint8_t slot = 0; slot < slots; ++slot) {
    std::vector<uint8_t> value;
    // Failed and empty reads are skipped alike. Each certificate stays at its own slot index, so
    // certificateCount is not an upper bound for indexing the array.
    if (card.GetData(SlotCertificateTag(slot, extended), value) != kTokenOk || value.empty())
      continue;
    info.certificates[slot] = std::move(value);
    ++info.certificateCount;
  }
}

}  // namespace

std::string TokenNotFoundText() { return ApplyTokenWording(kNotFoundText); }

TokenInfo& NrUsbToken::GetTokenInfo(TokenInfo& out, int flags) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenInfo info;

  auto copySessionIdentity = [&] {
    info.authFlags = s.authFlags;
    info.firmwareVersion = s.firmwareVersion;
    info.brandModel = s.brandModel;
    info.certificateSlots = CertificateSlots(s.brandModel, s.firmwareVersion);
    info.typeCode = s.typeCode;
    info.typeFlags = s.typeFlags;
    if (!s.typeName.empty()) info.typeName = s.typeName;
  };

  // No command is sent here, so valid and connected stay false and the status text keeps its
  // initial wording, even for a bound token.
  if (flags == 0) {
    copySessionIdentity();
    info.type = TypeWithoutCard(s.tokenId);
    info.tokenId = s.tokenId;
    info.masterId = s.masterId;
    out = std::move(info);
    return out;
  }

  TokenSessionGuard session(*this, 0);
  info.valid = session.result() == kTokenOk;
  info.connected = info.valid;
  if (!info.valid) {
    // Other failures keep the "not found" text. In each failure case the identity fields stay at
    // their defaults, with type 0.
    if (session.result() == kTokenDataNotFound) info.statusText = ApplyTokenWording(kNotProvisionedText);
    out = std::move(info);
    return out;
  }

  TokenCard& card = s.card;
  copySessionIdentity();
  info.type = static_cast<int32_t>(TokenTypeOfRole(card.tokenId[0]));
  info.tokenId = card.tokenId;
  info.masterId = *card.GetMasterId();

  if (flags & (kInfoDescription | kInfoQuestions)) ReadDescription(card, s, flags, info);
  // Older firmware leaves the flash fields at zero without clearing valid.
  if ((flags & kInfoFlash) && s.firmwareVersion >= kFirmwareFlashInfo) ReadFlash(card, info);
  if (flags & (kInfoRegistration | kInfoKeyRecords | kInfoGroups | kInfoOffline))
    ReadConfiguration(card, flags, info);
  if (flags & kInfoCertificates) ReadCertificates(card, info);

  out = std::move(info);
  return out;
}

}  // namespace Norvane
