// TokenCard's data objects: GET DATA / PUT DATA with the channel-time
// cache, the configuration record, the Master id, the PIN time stamp, the
// PIV presence test and the token's type name.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include <PCSC/reader.h>

#include "core/token/card/data_objects.h"
#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

// The type name needs only the first fields of the record.
constexpr uint32_t kTypeNameReply = 128;
// A record of 4090 bytes, the largest below kTokenConfigLimit, takes 4094 with a 53 header of four
// bytes, so its declared lengths end inside this window.
constexpr size_t kTypeNameWindow = 5000;
constexpr uint64_t kSecondsPerDay = 86400;

constexpr size_t kAtrLength = 14;
constexpr uint8_t kAtrNorvane[kAtrLength] = {0x3B, 0x94, 0x18, 0x81, 0xB1, 0x80, 0x7D,
                                             0x1F, 0x03, 0x4E, 0x56, 0x01, 0x50, 0x14};
constexpr uint8_t kAtrQuillor[kAtrLength] = {0x3B, 0x94, 0x18, 0x81, 0xB1, 0x80, 0x7D,
                                             0x1F, 0x03, 0x4E, 0x56, 0x01, 0x51, 0x15};

std::vector<uint8_t> ObjectTagRecord(uint32_t tag) {
  TlvWriter w;
  w.AddUint(0x5C, tag);
  return std::move(w.Finish().buffer);
}

// Moves into the first `tag` record of r's sequence.
bool DescendInto(TlvReader& r, uint32_t tag) { return r.FindFirst(tag) && r.Descend(); }

// The writer's bytes appended without its headroom.
void Append(TlvWriter& to, TlvWriter& from) {
  const std::vector<uint8_t>& b = from.Finish().buffer;
  to.buffer.insert(to.buffer.end(), b.begin(), b.end());
}

// Sign-extended to 64 bits, so that a negative value takes 8 bytes.
uint64_t SignExtended(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// The role in the first id byte wins; only tokens of other roles are told apart by model and ATR.
// An ATR left all zero matches neither constant and gives "USB token" unless model is 1.
std::string DefaultTypeName(const TokenId& id, uint8_t model, const uint8_t atr[kAtrLength]) {
  switch (TokenTypeOfRole(id[0])) {
    case kTokenTypeGrandMaster: return "GrandMaster";
    case kTokenTypeMaster: return "Master";
    case kTokenTypeServer: return "Server Token";
    default: break;
  }
  if (model == 1 || std::equal(atr, atr + kAtrLength, kAtrNorvane)) return "Norvane";
  if (std::equal(atr, atr + kAtrLength, kAtrQuillor)) return "Quillor";
  return "USB token";
}

}  // namespace

// --- helpers --------------------------------------------------------------------

std::vector<uint8_t> StringToBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> BytesFromBuffer(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

// The division drops the time of day: at 1,000,000 seconds today is day 11, so 0 days gives
// 950,400 and -1 gives 864,000. The sum and product are signed so that a negative day count works.
uint64_t MidnightAfterDays(int32_t days) {
  const int64_t today = static_cast<int64_t>(std::time(nullptr)) / static_cast<int64_t>(kSecondsPerDay);
  return static_cast<uint64_t>((today + days) * static_cast<int64_t>(kSecondsPerDay));
}

// The three type fields must stay first, because ReadTypeName sees only the start of the record.
// Each is left out at its default, which DecodeTokenConfig puts back; the other fields are written
// even when empty, and present is not stored.
std::vector<uint8_t> EncodeTokenConfig(const TokenConfig& c) {
  TlvWriter w;
  if (c.typeFlags != 0) w.AddUint(0x8C, c.typeFlags);
  if (c.typeCode != 1) w.AddUint(0x8D, c.typeCode);
  if (!c.typeName.empty()) w.AddText(0x8E, c.typeName);
  w.AddUint(0x80, c.pinComplexity ? 1 : 0);
  w.AddUint(0x81, c.pinDateOffsetDays);
  w.AddBytes(0x82, c.keyRecord1.data(), kKeyRecordSize);
  w.AddBytes(0x83, c.keyRecord2.data(), kKeyRecordSize);
  w.AddBytes(0x84, c.keyRecord3.data(), kKeyRecordSize);
  w.AddText(0x87, c.upperMasterName);
  w.AddText(0x88, c.masterName);
  w.AddUint(0x89, c.configOption ? 1 : 0);
  w.AddUint(0x8F, SignExtended(c.offlineDisabled));
  w.AddText(0x90, c.vaultServer);
  w.AddUint(0x91, c.offlineDeadline);
  w.AddUint(0x92, SignExtended(c.maxOfflineUses));

  // The groups need a writer of their own, since Wrap encloses all that a writer holds. Inside 7C
  // the tag 89 is a group id, while directly under 79 it is configOption.
  TlvWriter groups;
  for (const GroupEntry& g : c.groups) {
    groups.AddBytes(0x89, g.id.data(), static_cast<uint32_t>(g.id.size()));
    groups.AddText(0x8A, g.name);
    if (g.flag != 1) groups.AddUint(0x8B, g.flag);
  }
  groups.Wrap(0x7C);
  Append(w, groups);
  w.Wrap(0x79);
  return std::move(w.Finish().buffer);
}

TokenConfig DecodeTokenConfig(const uint8_t* value, size_t length) {
  TokenConfig c;
  c.present = 1;
  TlvReader r = TlvReader::Over(value, length);
  if (!DescendInto(r, 0x79)) return c;

  // The cast narrows to the field's own type, which is how a negative int32_t comes back: eight FF
  // bytes become -1.
  auto uintOf = [&r](uint32_t tag, auto& field) {
    if (r.FindFirst(tag)) field = static_cast<std::remove_reference_t<decltype(field)>>(r.ValueAsUint());
  };
  auto boolOf = [&r](uint32_t tag, bool& field) {
    if (r.FindFirst(tag))
      field = std::any_of(r.value, r.value + r.valueLength, [](uint8_t b) { return b != 0; });
  };
  auto textOf = [&r](uint32_t tag, std::string& field) {
    if (r.FindFirst(tag)) field = r.ValueAsString();
  };
  auto recordOf = [&r](uint32_t tag, KeyRecordBytes& field) {
    if (r.FindFirst(tag) && r.valueLength == static_cast<int32_t>(kKeyRecordSize))
      std::copy_n(r.value, kKeyRecordSize, field.begin());
  };
  // The lookups may come in any order, since FindFirst searches from the start of the sequence: 82
  // is sought after 92 although the encoder writes it earlier.
  uintOf(0x8C, c.typeFlags);
  uintOf(0x8D, c.typeCode);
  textOf(0x8E, c.typeName);
  boolOf(0x80, c.pinComplexity);
  uintOf(0x81, c.pinDateOffsetDays);
  boolOf(0x89, c.configOption);
  uintOf(0x8F, c.offlineDisabled);
  textOf(0x90, c.vaultServer);
  uintOf(0x91, c.offlineDeadline);
  uintOf(0x92, c.maxOfflineUses);
  recordOf(0x82, c.keyRecord1);
  recordOf(0x83, c.keyRecord2);
  recordOf(0x84, c.keyRecord3);
  textOf(0x87, c.upperMasterName);
  textOf(0x88, c.masterName);

  // This has to follow the lookups above: inside 7C the reader no longer sees the fields of 79,
  // and 89 finds a group id.
  if (!DescendInto(r, 0x7C)) return c;
  bool found = r.FindFirst(0x89);
  // Each round starts with the reader on an id record. The inner loop collects that group's name
  // and flag up to the next 89, which it leaves for the following round; at the end of the list
  // found stays false. With ids A and B, the first round stores A and stops on B. An id of the
  // wrong length ends the list, and the groups before it are kept.
  while (found && r.valueLength == static_cast<int32_t>(GroupEntry{}.id.size())) {
    GroupEntry g;
    std::copy_n(r.value, g.id.size(), g.id.begin());
    found = false;
    while (r.Next()) {
      if (r.tag == 0x89) {
        found = true;
        break;
      }
      if (r.tag == 0x8A) g.name = r.ValueAsString();
      if (r.tag == 0x8B) g.flag = static_cast<uint8_t>(r.ValueAsUint());
    }
    c.groups.push_back(std::move(g));
  }
  return c;
}

// --- TokenCard ----------------------------------------------------------------

bool TokenCard::CacheDataObject(uint32_t tag, const std::vector<uint8_t>& value) {
  if (channelMode == 0 || tag == kTagIdentity) return false;
  auto it = dataObjectCache.find(tag);
  if (it != dataObjectCache.end() && it->second == value) return true;
  if (it != dataObjectCache.end()) SecureWipe(it->second);
  dataObjectCache[tag] = value;
  return false;
}

// On failure value is left as it was. Failures are not cached, so an object the card lacks is
// asked for again on each call.
TokenResult TokenCard::GetData(uint32_t tag, std::vector<uint8_t>& value) {
  if (channelMode != 0 && tag != kTagIdentity) {
    auto it = dataObjectCache.find(tag);
    if (it != dataObjectCache.end()) {
      value = it->second;
      return kTokenOk;
    }
  }
  std::vector<uint8_t> data = ObjectTagRecord(tag);
  const TokenResult r = SendCommand(kInsGetData, 0x3F, 0xFF, data, kMaxReply);
  if (r != kTokenOk) return r;
  TlvReader reader = TlvReader::Over(data);
  if (!reader.FindFirst(0x53)) return kTokenStatusWord;
  reader.ValueAsBytes(value);
  CacheDataObject(tag, value);
  return kTokenOk;
}

TokenResult TokenCard::PutData(uint32_t tag, const std::vector<uint8_t>& value) {
  // The cache takes the new value before the card has it, so the failure path below must drop the
  // entry again.
  if (CacheDataObject(tag, value)) return kTokenOk;
  // masterId is the answer LoadMasterId keeps, and it goes stale with this write; it is reset even
  // if the command then fails.
  if (tag == kTagMasterId) masterId.fill(0xFF);

  TlvWriter w(static_cast<uint32_t>(value.size() + 16));
  w.AddUint(0x5C, tag);
  w.AddBytes(0x53, value.data(), static_cast<uint32_t>(value.size()));
  std::vector<uint8_t> data = std::move(w.Finish().buffer);
  const TokenResult r = SendCommand(kInsPutData, 0x3F, 0xFF, data, kMaxReply);
  SecureWipe(data);
  if (r != kTokenOk) {
    // Left in place, the entry would make GetData return a value the card may not hold, and a
    // repeated PutData return kTokenOk without sending.
    if (auto it = dataObjectCache.find(tag); it != dataObjectCache.end()) {
      SecureWipe(it->second);
      dataObjectCache.erase(it);
    }
    return r;
  }
  if (tag == kTagIdentity) return SelectApplet();
  return kTokenOk;
}

TokenResult TokenCard::GetDataString(uint32_t tag, std::string& text) {
  std::vector<uint8_t> value;
  const TokenResult r = GetData(tag, value);
  if (r == kTokenOk) text.assign(value.begin(), value.end());
  return r;
}

TokenResult TokenCard::PutDataString(uint32_t tag, const std::string& text) {
  return PutData(tag, StringToBytes(text));
}

TokenConfig TokenCard::ReadTokenConfig() {
  std::vector<uint8_t> value;
  if (GetData(kTagTokenConfig, value) != kTokenOk) return TokenConfig{};
  return DecodeTokenConfig(value.data(), value.size());
}

// A token without the object is no error: kTokenOk with the defaults and present = 0. Other
// failures are returned, whereas ReadTokenConfig gives the same defaults for both.
TokenResult TokenCard::LoadTokenConfig(TokenConfig& config) {
  config = TokenConfig{};
  std::vector<uint8_t> value;
  const TokenResult r = GetData(kTagTokenConfig, value);
  if (r == kTokenNotFound) return kTokenOk;
  if (r != kTokenOk) return r;
  config = DecodeTokenConfig(value.data(), value.size());
  SecureWipe(value);
  return kTokenOk;
}

TokenResult TokenCard::WriteTokenConfig(const TokenConfig& config, bool checkOnly) {
  const std::vector<uint8_t> record = EncodeTokenConfig(config);
  if (checkOnly) return record.size() < kTokenConfigLimit ? kTokenOk : 8;
  return PutData(kTagTokenConfig, record);
}

// The defaults and the derived name are set first, so every early return leaves usable outputs.
// The cache is neither used nor filled, since the reply may be cut.
void TokenCard::ReadTypeName(uint32_t& typeFlags, uint8_t& typeCode, std::string& name) {
  typeFlags = 0;
  typeCode = 1;
  uint8_t atr[kAtrLength] = {};
  DWORD atrLength = kAtrLength;
  if (card != 0) pcsc_.GetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLength);
  name = DefaultTypeName(tokenId, model, atr);

  // Straight from the card: a cut reply (1) still holds the first fields.
  std::vector<uint8_t> data = ObjectTagRecord(kTagTokenConfig);
  const TokenResult r = SendCommand(kInsGetData, 0x3F, 0xFF, data, kTypeNameReply);
  if (r != kTokenOk && r != kTokenStatusWord) return;
  // Records whose declared lengths run past the cut must still parse.
  data.resize(kTypeNameWindow, 0);
  TlvReader reader = TlvReader::Over(data);
  if (!DescendInto(reader, 0x53) || !DescendInto(reader, 0x79)) return;
  if (reader.FindFirst(0x8C)) typeFlags = static_cast<uint32_t>(reader.ValueAsUint());
  if (reader.FindFirst(0x8D)) typeCode = static_cast<uint8_t>(reader.ValueAsUint());
  if (reader.FindFirst(0x8E)) name = reader.ValueAsString();
  if (name == "Ambrel ID Card") name = "Norvane";
}

TokenResult TokenCard::LoadMasterId(TokenId& id) {
  if (IsNullTokenId(masterId)) {
    std::vector<uint8_t> value;
    const TokenResult r = GetData(kTagMasterId, value);
    // A failed read is not cached: the next call asks the token again.
    if (r != kTokenOk && r != kTokenNotFound) {
      id = tokenId;
      return r;
    }
    // When the object is missing or has another size, the token's own id stands in, and that
    // answer is kept too.
    if (r == kTokenOk && value.size() == masterId.size())
      std::copy(value.begin(), value.end(), masterId.begin());
    else
      masterId = tokenId;
  }
  id = masterId;
  return kTokenOk;
}

// Never null. The pointer leads into this object, so it lives no longer than the TokenCard, and
// PutData on kTagMasterId changes the id behind it.
const TokenId* TokenCard::GetMasterId() {
  TokenId id;
  if (LoadMasterId(id) != kTokenOk) return &tokenId;
  return &masterId;
}

bool TokenCard::IsPersonalized() {
  if (tokenId[0] == kRoleServer) return true;
  std::string description;
  return GetDataString(kTagDescription, description) == kTokenOk && !description.empty();
}

// Big-endian with the trailing zero bytes cut; the leading ones stay, because ReadPersonalizedTime
// pads at the end. 0x65000000 is stored as 00 00 00 00 65, and 0 as an empty value.
TokenResult TokenCard::WritePersonalizedTime(uint64_t time) {
  std::vector<uint8_t> bytes(8);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(time >> (56 - 8 * i));
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  return PutData(kTagPinTime, bytes);
}

TokenResult TokenCard::ReadPersonalizedTime(uint64_t& time) {
  std::vector<uint8_t> value;
  const TokenResult r = GetData(kTagPinTime, value);
  if (r != kTokenOk) return r;
  // Restores the cut zeros: 00 00 00 00 65 grows to eight bytes and reads as 0x65000000. A longer
  // value is reduced to its first eight bytes.
  value.resize(8, 0);
  time = 0;
  for (size_t i = 0; i < 8; ++i) time = time << 8 | value[i];
  return kTokenOk;
}

bool TokenCard::HasPivObjects(bool deep) {
  std::vector<uint8_t> chuid;
  if (GetData(kTagChuid, chuid) == kTokenOk) {
    TlvReader r = TlvReader::Over(chuid);
    // Either sign is enough: a non-empty 3E, or a 35 with a character other than '0'. A 35 that is
    // empty or "00000000" does not count.
    if (r.FindFirst(0x3E) && r.valueLength > 0) return true;
    if (r.FindFirst(0x35) &&
        std::any_of(r.value, r.value + r.valueLength, [](uint8_t c) { return c != '0'; }))
      return true;
  }
  if (!deep) return false;
  for (uint32_t tag : kPivCertificateProbe) {
    std::vector<uint8_t> value;
    if (GetData(tag, value) == kTokenOk && !value.empty()) return true;
  }
  return false;
}

}  // namespace Norvane
