// GET DATA and PUT DATA of the token's data objects.
#include <string>

#include "testing/token-sim/ber.h"
#include "testing/token-sim/commands.h"
#include "testing/token-sim/key_references.h"

namespace Norvane::TokenSim {
namespace {

// The largest object value the token stores; the group lists get more room.
constexpr size_t kMaxObjectValue = 4090;
constexpr size_t kMaxGroupListValue = 4480;
constexpr uint32_t kOfflineCounter = 0x5FC109;
constexpr uint32_t kFlashLayout = 0x5FC50B;

size_t MaxValueOf(uint32_t tag) {
  return tag == 0x5FC507 || tag == 0x5FC508 ? kMaxGroupListValue : kMaxObjectValue;
}

enum class ObjectKind { Unknown, Token, Protected };

// The token's own objects (5FC501-5FC50B) are written under the PIN, an
// answer or the management key; the offline-use counter, the identity
// object and the PIV objects only under the management key.
ObjectKind KindOfObject(uint32_t tag) {
  if (tag >= 0x5FC501 && tag <= 0x5FC50B) return ObjectKind::Token;
  if (tag == 0x5FC520 || tag == kOfflineCounter) return ObjectKind::Protected;
  switch (tag) {
    case 0x5FC101: case 0x5FC102: case 0x5FC105: case 0x5FC107: case 0x5FC10A: case 0x5FC10B:
      return ObjectKind::Protected;
    default:
      break;
  }
  if (tag >= 0x5FC10D && tag <= 0x5FC120) return ObjectKind::Protected;
  return ObjectKind::Unknown;
}

std::string ObjectName(uint32_t tag) {
  static const char kDigits[] = "0123456789abcdef";
  std::string name = "do.";
  for (int shift = 20; shift >= 0; shift -= 4) name += kDigits[(tag >> shift) & 0xF];
  return name;
}

// Reads the 5C record naming the object at pos: exactly three tag bytes.
bool ReadObjectTag(std::span<const uint8_t> data, size_t& pos, uint32_t& tag) {
  Tlv t;
  if (!ReadTlv(data, pos, t) || t.tag != 0x5C || t.value.size() != 3) return false;
  tag = uint32_t{t.value[0]} << 16 | uint32_t{t.value[1]} << 8 | t.value[2];
  return true;
}

}  // namespace

Reply GetData(CommandContext& ctx, const Command& cmd) {
  if (cmd.p1 != 0x3F || cmd.p2 != 0xFF) return Status(sw::kIncorrectP1P2);
  size_t pos = 0;
  uint32_t tag = 0;
  if (!ReadObjectTag(cmd.data, pos, tag) || pos != cmd.data.size()) return Status(sw::kWrongData);
  if (KindOfObject(tag) == ObjectKind::Unknown) return Status(sw::kNotFound);
  Reply r;
  auto it = ctx.state.values.find(ObjectName(tag));
  if (it != ctx.state.values.end()) {
    AppendTlv(r.data, 0x53, it->second);
  } else if ((tag == kOfflineCounter || tag == kFlashLayout) && ctx.state.profile.emptyIssuedObjects) {
    AppendTlv(r.data, 0x53, {});  // issued empty, never absent
  } else {
    return Status(sw::kNotFound);
  }
  return r;
}

Reply PutData(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  if (cmd.p1 != 0x3F || cmd.p2 != 0xFF) return Status(sw::kIncorrectP1P2);
  size_t pos = 0;
  uint32_t tag = 0;
  Tlv content;
  if (!ReadObjectTag(cmd.data, pos, tag)) return Status(sw::kWrongData);
  if (!ReadTlv(cmd.data, pos, content) || content.tag != 0x53 || pos != cmd.data.size())
    return Status(sw::kWrongData);
  const ObjectKind kind = KindOfObject(tag);
  if (kind == ObjectKind::Unknown) return Status(sw::kWrongData);
  const bool key = HasManagementAuthority(s);
  const bool allowed = kind == ObjectKind::Protected
                           ? key
                           : key || IsVerified(s, kRefPin) || AnyAnswerVerified(s);
  if (!allowed) return Status(sw::kSecurityStatus);
  if (content.value.size() > MaxValueOf(tag)) return Status(sw::kNoMemory);
  s.values[ObjectName(tag)].assign(content.value.begin(), content.value.end());
  return Status(sw::kOk);
}

}  // namespace Norvane::TokenSim
