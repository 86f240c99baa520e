// The flash commands (INS EF): show the default startup disk or a
// partition, report the status, name a partition's device.
#include "testing/token-sim/mass_storage.h"

#include "testing/token-sim/ber.h"
#include "testing/token-sim/commands.h"

namespace Norvane::TokenSim {
namespace {

constexpr uint8_t kShowDefault = 0x00;
constexpr uint8_t kShowPartition = 0x01;
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kNameDevice = 0x05;
constexpr uint8_t kLastPartition = 4;
constexpr size_t kMaxDeviceName = 14;
// Device names exist from this firmware on.
constexpr uint8_t kFirmwareDeviceNames = 119;

bool ValidPartition(uint8_t p) { return p >= 1 && p <= kLastPartition; }

}  // namespace

std::string FlashDeviceName(uint8_t partition) {
  return "flash.name." + std::to_string(partition);
}

void GiveFlash(TokenState& state, uint32_t blocks) {
  // The most significant byte comes first: 0x800000 blocks are stored as 00 80 00 00, the order
  // FlashBlocks reads back.
  state.values[kFlashBlocks] = {static_cast<uint8_t>(blocks >> 24), static_cast<uint8_t>(blocks >> 16),
                                static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks)};
  state.values[kFlashShown] = {0};
}

std::optional<uint32_t> FlashBlocks(const TokenState& state) {
  auto it = state.values.find(kFlashBlocks);
  // An entry that is not four bytes long counts as no disk, so the shifts below never read past
  // its end.
  if (it == state.values.end() || it->second.size() != 4) return std::nullopt;
  const Bytes& b = it->second;
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint8_t FlashShown(const TokenState& state) {
  auto it = state.values.find(kFlashShown);
  return it == state.values.end() || it->second.size() != 1 ? 0 : it->second[0];
}

Reply MassStorage(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  const std::optional<uint32_t> blocks = FlashBlocks(s);
  // Without a disk the whole command is unsupported, whatever its parameters.
  if (!blocks) return Status(sw::kInsNotSupported);

  switch (cmd.p1) {
    case kShowDefault:
    case kShowPartition: {
      const bool partition = cmd.p1 == kShowPartition;
      // P2 names the partition, 1 to 4, when one is to be shown, and must be 0 for the default
      // disk. P1 01 with P2 00 is therefore an error and not a way back to the default.
      if (partition ? !ValidPartition(cmd.p2) : cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
      if (!cmd.data.empty()) return Status(sw::kWrongData);
      s.values[kFlashShown] = {partition ? cmd.p2 : uint8_t{0}};
      return Status(sw::kOk);
    }
    case kStatus: {
      if (cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
      if (!cmd.data.empty()) return Status(sw::kWrongData);
      Bytes inner;
      const uint8_t shown = FlashShown(s);
      const uint8_t reserved = 0;
      AppendTlv(inner, 0x80, std::span(&shown, 1));
      AppendTlv(inner, 0x84, std::span(&reserved, 1));
      // The entry is known to exist, since the size was read above; otherwise this access would
      // add an empty one.
      AppendTlv(inner, 0x85, s.values[kFlashBlocks]);
      Reply r;
      AppendTlv(r.data, 0x65, inner);
      return r;
    }
    case kNameDevice: {
      // Older firmware answers as for a bad partition, so the host sees the same status for both.
      if (s.profile.firmware < kFirmwareDeviceNames || !ValidPartition(cmd.p2))
        return Status(sw::kIncorrectP1P2);
      // A name has 1 to 14 bytes, so one that was set can be replaced here but not cleared.
      if (cmd.data.empty() || cmd.data.size() > kMaxDeviceName) return Status(sw::kWrongData);
      s.values[FlashDeviceName(cmd.p2)] = cmd.data;
      return Status(sw::kOk);
    }
    default:
      return Status(sw::kIncorrectP1P2);
  }
}

}  // namespace Norvane::TokenSim
