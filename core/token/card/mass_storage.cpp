// The flash disk: mode and partition commands (INS EF), the status, the
// layout object 5FC50B, the state shown to the user, new layouts from that
// state, and the partitions' device names.
#include "core/token/card/mass_storage.h"

#include <algorithm>

#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"

namespace Norvane {
namespace {

constexpr uint8_t kShowDefault = 0x00;
constexpr uint8_t kShowPartition = 0x01;
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kNameDevice = 0x05;
// The status counts this many blocks of the token's own beyond the disk.
constexpr uint32_t kStatusOverhead = 129;
// Both areas are cut to multiples of this many blocks, and an area smaller than one unit gets no
// partitions.
constexpr uint32_t kSizeUnit = 1024;
constexpr uint32_t kFirmwareDeviceNames = 119;

constexpr uint32_t kTagLayout = 0x65;
constexpr uint32_t kTagNumber = 0x80;
constexpr uint32_t kTagMode = 0x81;
constexpr uint32_t kTagSize = 0x82;
constexpr uint32_t kTagStart = 0x83;
constexpr uint32_t kTagOwnDevice = 0x84;
constexpr uint32_t kTagTotal = 0x85;
constexpr uint32_t kTagOption = 0x86;
// The records of one layout entry, in the only order that is read.
constexpr uint32_t kEntryOrder[] = {kTagNumber, kTagMode, kTagOwnDevice, kTagSize, kTagStart, kTagOption};

// The integer division drops the remainder: 2500 blocks become 2048, and anything below 1024
// becomes 0.
uint32_t RoundDown(uint32_t blocks) { return blocks / kSizeUnit * kSizeUnit; }

struct Record {
  uint32_t tag;
  uint64_t value;
};

}  // namespace

// --- free functions ---------------------------------------------------------

const std::vector<uint8_t>& OlderDefaultLayout() {
  // UpgradeMassStorageLayout compares a token's object with these bytes exactly. Changing a single
  // one would stop tokens that carry this layout from being recognised.
  static const std::vector<uint8_t> layout = {
      0x65, 0x48,
      0x80, 0x01, 0x01, 0x81, 0x00, 0x84, 0x00, 0x82, 0x02, 0xF8, 0x00, 0x83, 0x00, 0x86, 0x00,
      0x80, 0x01, 0x02, 0x81, 0x01, 0x05, 0x84, 0x01, 0x01, 0x82, 0x02, 0xF8, 0x00, 0x83, 0x00, 0x86, 0x00,
      0x80, 0x01, 0x03, 0x81, 0x00, 0x84, 0x00, 0x82, 0x03, 0x75, 0xC4, 0x00, 0x83, 0x02, 0xF8, 0x00,
      0x86, 0x01, 0xA8,
      0x80, 0x01, 0x04, 0x81, 0x01, 0x01, 0x84, 0x01, 0x01, 0x82, 0x03, 0x75, 0xC4, 0x00, 0x83, 0x02,
      0xF8, 0x00, 0x86, 0x01, 0xA8};
  return layout;
}

// As the older one, with partition 3 writable (mode 1).
const std::vector<uint8_t>& CurrentDefaultLayout() {
  static const std::vector<uint8_t> layout = {
      0x65, 0x49,
      0x80, 0x01, 0x01, 0x81, 0x00, 0x84, 0x00, 0x82, 0x02, 0xF8, 0x00, 0x83, 0x00, 0x86, 0x00,
      0x80, 0x01, 0x02, 0x81, 0x01, 0x05, 0x84, 0x01, 0x01, 0x82, 0x02, 0xF8, 0x00, 0x83, 0x00, 0x86, 0x00,
      0x80, 0x01, 0x03, 0x81, 0x01, 0x01, 0x84, 0x00, 0x82, 0x03, 0x75, 0xC4, 0x00, 0x83, 0x02, 0xF8,
      0x00, 0x86, 0x01, 0xA8,
      0x80, 0x01, 0x04, 0x81, 0x01, 0x01, 0x84, 0x01, 0x01, 0x82, 0x03, 0x75, 0xC4, 0x00, 0x83, 0x02,
      0xF8, 0x00, 0x86, 0x01, 0xA8};
  return layout;
}

// Writes the six records of each partition in the order of kEntryOrder. DecodeMassStorageLayout
// accepts no other order, so the two have to change together.
std::vector<uint8_t> EncodeMassStorageLayout(const std::vector<MassStoragePartition>& partitions) {
  TlvWriter w;
  for (const MassStoragePartition& p : partitions) {
    w.AddUint(kTagNumber, p.number);
    w.AddUint(kTagMode, p.mode);
    w.AddUint(kTagOwnDevice, p.flag84 ? 1 : 0);
    w.AddUint(kTagSize, p.size);
    w.AddUint(kTagStart, p.start);
    w.AddUint(kTagOption, p.option86);
  }
  w.Wrap(kTagLayout);
  return std::move(w.Finish().buffer);
}

// Flattens the template into a list of records and then looks for runs of six whose tags match
// kEntryOrder. Data without the outer 65 template gives an empty list.
std::vector<MassStoragePartition> DecodeMassStorageLayout(const uint8_t* value, size_t length) {
  std::vector<MassStoragePartition> out;
  TlvReader r = TlvReader::Over(value, length);
  if (!r.FindFirst(kTagLayout) || !r.Descend()) return out;
  std::vector<Record> records;
  while (r.Next()) records.push_back({r.tag, r.ValueAsUint()});

  constexpr size_t kFields = std::size(kEntryOrder);
  for (size_t i = 0; i < records.size();) {
    // The count is checked before the tags so that the comparison never reads past the last
    // record. On a mismatch the scan moves on by one record, so a damaged entry is dropped while a
    // complete one after it is still found.
    bool complete = records.size() - i >= kFields;
    for (size_t k = 0; complete && k < kFields; ++k) complete = records[i + k].tag == kEntryOrder[k];
    if (!complete) {
      ++i;  // on to the next 80
      continue;
    }
    MassStoragePartition p;
    p.number = static_cast<uint8_t>(records[i].value);
    p.mode = static_cast<uint8_t>(records[i + 1].value);
    p.flag84 = records[i + 2].value != 0;
    p.size = static_cast<uint32_t>(records[i + 3].value);
    p.start = static_cast<uint32_t>(records[i + 4].value);
    p.option86 = static_cast<uint8_t>(records[i + 5].value);
    out.push_back(p);
    i += kFields;
  }
  return out;
}

// A name that is too long first loses its suffix, and if the bare type name is too long as well, a
// generic name takes its place.
void MassStorageDeviceNames(const std::string& typeName, std::string& name, std::string& flashName) {
  name = typeName == "Norvane" ? typeName + " Token" : typeName;
  flashName = typeName + " Flash";
  if (name.size() > kMaxDeviceName) name = typeName.size() > kMaxDeviceName ? "USB Token" : typeName;
  if (flashName.size() > kMaxDeviceName)
    flashName = typeName.size() > kMaxDeviceName ? "Token Flash" : typeName;
}

// --- TokenCard ----------------------------------------------------------------

TokenResult TokenCard::SetMassStorageMode(uint32_t mode) {
  if (mode == 1) {
    std::vector<uint8_t> data;
    return SendCommand(kInsMassStorage, kShowDefault, 0x00, data, kMaxReply);
  }
  if (mode >= 2 && mode <= 5) return SetMassStoragePartition(static_cast<uint8_t>(mode - 1));
  return kTokenNotFound;
}

TokenResult TokenCard::SetMassStoragePartition(uint8_t partition) {
  std::vector<uint8_t> data;
  return SendCommand(kInsMassStorage, kShowPartition, partition, data, kMaxReply);
}

// Either output may be null, and both are written only once the whole reply has been read. Of
// `total` only totalBlocks is set, so CreateMassStorageLayout can pass in a state whose other
// fields hold the wanted layout.
TokenResult TokenCard::GetMassStorageStatus(uint8_t* current, MassStorageState* total) {
  std::vector<uint8_t> data;
  const TokenResult r = SendCommand(kInsMassStorage, kStatus, 0x00, data, kMaxReply);
  if (r != kTokenOk) return r;
  TlvReader reader = TlvReader::Over(data);
  if (!reader.FindFirst(kTagLayout) || !reader.Descend()) return kTokenWrongData;
  if (!reader.FindFirst(kTagNumber)) return kTokenWrongData;
  const auto shown = static_cast<uint8_t>(reader.ValueAsUint());
  if (!reader.FindFirst(kTagOwnDevice) || !reader.FindFirst(kTagTotal)) return kTokenWrongData;
  auto blocks = static_cast<uint32_t>(reader.ValueAsUint());
  // A reported 1129 blocks become 1000. The comparison keeps a small count from wrapping round in
  // the unsigned subtraction.
  if (blocks > kStatusOverhead) blocks -= kStatusOverhead;
  if (current != nullptr) *current = shown;
  if (total != nullptr) total->totalBlocks = blocks;
  return kTokenOk;
}

// A failed read and an object without usable entries both give an empty list, so callers cannot
// tell the two apart.
std::vector<MassStoragePartition> TokenCard::ReadMassStorageLayout() {
  std::vector<uint8_t> value;
  if (GetData(kTagFlashLayout, value) != kTokenOk) return {};
  return DecodeMassStorageLayout(value.data(), value.size());
}

// With `encoded` set, this only returns the bytes and sends nothing to the token. Otherwise it
// stores the layout and then names the devices; once the layout is stored the result is kTokenOk,
// whatever becomes of the names.
TokenResult TokenCard::WriteMassStorageLayout(const std::vector<MassStoragePartition>& partitions,
                                              std::vector<uint8_t>* encoded) {
  std::vector<uint8_t> layout = EncodeMassStorageLayout(partitions);
  if (encoded != nullptr) {
    *encoded = std::move(layout);
    return kTokenOk;
  }
  const TokenResult r = PutData(kTagFlashLayout, layout);
  if (r != kTokenOk) return r;

  uint32_t typeFlags = 0;
  uint8_t typeCode = 1;
  std::string typeName, name, flashName;
  ReadTypeName(typeFlags, typeCode, typeName);
  MassStorageDeviceNames(typeName, name, flashName);

  // Partitions that share an area share a device: each area is named once.
  uint32_t lastNamedStart = 0;
  for (const MassStoragePartition& p : partitions) {
    // Only entries with flag84 set are named. The comparison is with the area named last, which
    // works because partitions of one area stand next to each other in the layouts built here.
    if (!p.flag84 || p.start == lastNamedStart) continue;
    lastNamedStart = p.start;
    if (firmwareVersion < kFirmwareDeviceNames) continue;
    const std::string& device = p.number == 3 || p.number == 4 ? flashName : name;
    std::vector<uint8_t> data(device.begin(), device.begin() + std::min(device.size(), kMaxDeviceName));
    (void)SendCommand(kInsMassStorage, kNameDevice, p.number, data, kMaxReply);  // naming is best effort
  }
  return kTokenOk;
}

// Combines the status, which tells what is shown now, with the stored layout, which tells what
// exists. When the status cannot be read, the caller gets a default state and `custom` stays
// false.
MassStorageState TokenCard::GetMassStorageState(bool* custom) {
  MassStorageState state;
  uint8_t current = 0;
  if (custom != nullptr) *custom = false;
  if (GetMassStorageStatus(&current, &state) != kTokenOk) return MassStorageState{};

  state.startupBlocks = 0;
  state.startupMode = state.encryptedMode3 = state.encryptedMode4 = kNoPartitionMode;
  // 6 stands for a partition that the layout does not list. It is replaced below once the shown
  // number turns up there: partition 3 gives mode 4. A status of 0 means the default view, mode 1.
  state.currentMode = current != 0 ? 6 : 1;
  for (const MassStoragePartition& p : ReadMassStorageLayout()) {
    switch (p.number) {
      case 1:
        state.startupBlocks = p.size;
        // Partition 1 stores no startup mode of its own; its flag84 stands for mode 0, which is
        // how CreateMassStorageLayout writes it. An entry for partition 2 that follows overrides
        // this with its stored mode.
        if (p.flag84) state.startupMode = 0;
        if (p.start != 0 && custom != nullptr) *custom = true;
        break;
      case 2:
        state.startupBlocks = p.size;
        state.startupMode = p.mode;
        break;
      case 3: state.encryptedMode3 = p.mode; break;
      case 4: state.encryptedMode4 = p.mode; break;
      // Leaves the switch and goes on with the next entry, so an unknown partition number cannot
      // set currentMode below.
      default: continue;
    }
    if (current == p.number) state.currentMode = p.number + 1u;
  }
  return state;
}

// Builds up to two areas after the reserved blocks: partitions 1 and 2 share the startup area, 3
// and 4 the encrypted one. With 10000 blocks in total, 1024 reserved and 2500 wanted, the startup
// area has 2048 blocks from 1024 and the encrypted one 6144 from 3072. `state` is updated with the
// token's total and the rounded startup size.
TokenResult TokenCard::CreateMassStorageLayout(MassStorageState& state, uint32_t reservedBlocks) {
  const TokenResult r = GetMassStorageStatus(nullptr, &state);
  if (r != kTokenOk) return r;
  const uint32_t available = state.totalBlocks > reservedBlocks ? state.totalBlocks - reservedBlocks : 0;
  const uint32_t wanted = state.startupBlocks;
  // This check also keeps `available - wanted` below from wrapping round.
  if (available < wanted) return kTokenNoMemory;
  state.startupBlocks = RoundDown(wanted);

  std::vector<MassStoragePartition> partitions;
  if (wanted >= kSizeUnit) {
    partitions.push_back({state.startupBlocks, reservedBlocks, 1, 0, 0, state.startupMode == 0});
    // kNoPartitionMode leaves a partition out of the layout; it is not stored as a mode.
    if (state.startupMode != kNoPartitionMode)
      partitions.push_back({state.startupBlocks, reservedBlocks, 2, state.startupMode, 0, true});
  }
  if (available - wanted >= kSizeUnit) {
    const uint32_t rest = RoundDown(available - wanted);
    const uint32_t start = reservedBlocks + state.startupBlocks;
    if (state.encryptedMode3 != kNoPartitionMode)
      partitions.push_back({rest, start, 3, state.encryptedMode3, kEncryptedDiskOption, false});
    if (state.encryptedMode4 != kNoPartitionMode)
      partitions.push_back({rest, start, 4, state.encryptedMode4, kEncryptedDiskOption, true});
  }
  return WriteMassStorageLayout(partitions, nullptr);
}

// Changes the modes and keeps sizes and positions. The object is written directly, so the devices
// are not named again, and a token without a readable layout gets kTokenNotFound.
TokenResult TokenCard::UpdateMassStorageModes(const MassStorageState& state) {
  std::vector<MassStoragePartition> layout = ReadMassStorageLayout();
  if (layout.empty()) return kTokenNotFound;
  for (MassStoragePartition& p : layout) {
    if (p.number == 2) p.mode = state.startupMode;
    if (p.number == 3) p.mode = state.encryptedMode3;
    if (p.number == 4) p.mode = state.encryptedMode4;
  }
  std::vector<uint8_t> encoded;
  (void)WriteMassStorageLayout(layout, &encoded);  // only encodes
  return PutData(kTagFlashLayout, encoded);
}

TokenResult TokenCard::UpgradeMassStorageLayout() {
  std::vector<uint8_t> value;
  const TokenResult r = GetData(kTagFlashLayout, value);
  if (r == kTokenNotFound) return kTokenOk;  // no layout: nothing to upgrade
  if (r != kTokenOk) return r;
  // Only an exact match with the older default is replaced, which leaves customised layouts alone.
  // A second run finds the new bytes and changes nothing.
  if (value != OlderDefaultLayout()) return kTokenOk;
  return PutData(kTagFlashLayout, CurrentDefaultLayout());
}

}  // namespace Norvane
